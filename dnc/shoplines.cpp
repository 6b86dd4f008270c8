#include "dnc/shoplines.h"

#include "shop/shopdnclines.h"
#include "shop/shopserver.h"

#include <chrono>
#include <set>

namespace kv::dnc {
namespace {

using Clock = std::chrono::steady_clock;

// What was last written of a line, and when.
struct Written {
    LineStatus status;
    Clock::time_point at;
};

bool sameShown(const LineStatus& a, const LineStatus& b)
{
    return a.state == b.state && a.text == b.text && a.program == b.program && a.percent == b.percent && a.bytes == b.bytes &&
           a.lastResult == b.lastResult;
}

}  // namespace

ShopLines::ShopLines(ShopConnection connection, std::string pc, Lines lines, Say say)
    : connection_(std::move(connection)), pc_(std::move(pc)), lines_(std::move(lines)), say_(std::move(say))
{
    thread_ = std::thread([this] { run(); });
}

ShopLines::~ShopLines()
{
    ending_ = true;
    wake();
    thread_.join();
}

void ShopLines::wake()
{
    {
        std::lock_guard guard(lock_);
        wake_ = true;
    }
    woken_.notify_all();
}

void ShopLines::run()
{
    std::unique_ptr<ShopServer> server;
    std::set<std::string> owned;
    // Lines another server holds, as far as the shop's server said.
    std::set<std::string> heldByOthers;
    std::map<std::string, Written> written;
    std::string lastTrouble;
    auto nextTry = Clock::now();
    const auto trouble = [&](const std::string& what) {
        if (what != lastTrouble && say_) say_(what);
        lastTrouble = what;
    };
    while (!ending_) {
        const auto lines = lines_();
        if ((!server || !server->reachable()) && Clock::now() >= nextTry) {
            owned.clear();
            written.clear();
            server = std::make_unique<ShopServer>(connection_, 3000);
            server->stopWhen(&ending_);
            if (!server->open() || !prepareDncTables(*server)) {
                trouble("сервер цеха недоступен, линии обслуживаются как были: " + server->error());
                // Without the server, every line not known to be another's is served here.
                for (const auto& line : lines)
                    if (!heldByOthers.count(line->machine().name)) line->Serve();
                server.reset();
                nextTry = Clock::now() + std::chrono::milliseconds(RetryMs);
            } else {
                trouble("сервер цеха на связи");
            }
        }
        if (server && server->reachable()) {
            std::set<std::string> present;
            for (const auto& line : lines) {
                const std::string& machine = line->machine().name;
                present.insert(machine);
                if (!owned.count(machine)) {
                    const auto taken = takeDncLine(*server, machine);
                    if (!taken) break;
                    if (*taken) {
                        owned.insert(machine);
                        heldByOthers.erase(machine);
                        line->Serve();
                        if (say_) say_("«" + machine + "»: линия взята на сервере цеха");
                    } else {
                        const std::string holder = dncLineHolder(*server, machine);
                        line->HoldElsewhere(holder.empty() ? std::string("другой сервер DNC") : "сервер DNC на " + holder);
                        heldByOthers.insert(machine);
                        continue;
                    }
                }
                const LineStatus status = line->Status();
                const auto last = written.find(machine);
                const auto now = Clock::now();
                if (last != written.end() && sameShown(last->second.status, status) &&
                    now - last->second.at < std::chrono::seconds(shopdnc::HeartbeatSeconds))
                    continue;
                if (last != written.end() && now - last->second.at < std::chrono::milliseconds(StepMs)) continue;
                ShopLineState state;
                state.machine = machine;
                state.pc = pc_;
                state.port = status.port;
                state.state = status.state;
                state.text = status.text;
                state.program = status.program;
                state.percent = status.percent;
                state.bytes = status.bytes;
                state.since = static_cast<std::int64_t>(status.since);
                state.lastResult = status.lastResult;
                if (!writeDncLineState(*server, state)) break;
                written[machine] = {status, now};
            }
            // Lines this server no longer serves are let go.
            for (auto it = owned.begin(); it != owned.end();) {
                if (present.count(*it) || !server->reachable()) {
                    ++it;
                    continue;
                }
                releaseDncLine(*server, *it);
                written.erase(*it);
                it = owned.erase(it);
            }
            if (!server->reachable()) {
                trouble("связь с сервером цеха потеряна, линии обслуживаются как были: " + server->error());
                nextTry = Clock::now() + std::chrono::milliseconds(RetryMs);
            }
        }
        std::unique_lock guard(lock_);
        woken_.wait_for(guard, std::chrono::milliseconds(StepMs), [this] { return wake_ || ending_.load(); });
        wake_ = false;
    }
    if (server && server->reachable()) {
        // The last statement may run: its own time limit bounds it.
        server->stopWhen(nullptr);
        markDncLinesStale(*server, pc_);
    }
}

}  // namespace kv::dnc
