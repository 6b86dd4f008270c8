/*
 * Runs a background thread, started by the constructor and joined by the destructor, that keeps
 * the DNC lines in step with the shop's server. Each step it reconnects when the server is away,
 * takes each listed line there, and writes a line's state when it changes or its heartbeat is due.
 * It then lets go of lines no longer listed, writes finished sends' outcomes and takes new sends
 * for lines that are free. Lines report outcomes through their callbacks into outcomes_ under
 * lock_, and wake() cuts the step's wait short. inFlight_ maps each machine to its one running
 * send, and on the way out the thread marks this server's lines stale.
 */
#include "dnc/shoplines.h"

#include "shop/shopdnclines.h"
#include "shop/shopserver.h"
#include "core/journal.h"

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

// Leaves out port, since and queued, so a change to those alone is written only when the heartbeat
// is due.
bool sameShown(const LineStatus& a, const LineStatus& b)
{
    return a.state == b.state && a.text == b.text && a.program == b.program && a.percent == b.percent && a.bytes == b.bytes &&
           a.lastResult == b.lastResult;
}

}  // namespace

ShopLines::ShopLines(ShopConnection connection, std::string pc, Lines lines, Say say)
    : connection_(std::move(connection)), pc_(std::move(pc)), lines_(std::move(lines)), say_(std::move(say))
{
    // Started in the body, once every member is set, because run reads them at once.
    thread_ = std::thread([this] { run(); });
}

ShopLines::~ShopLines()
{
    // Set before waking so that both the slice loop and the condition wait see it; join returns
    // only after run has marked the lines stale.
    ending_ = true;
    wake();
    thread_.join();
}

void ShopLines::wake()
{
    {
        std::lock_guard guard(lock_);
        // Set under lock_ so that run's wait_for cannot miss it between testing its predicate and
        // sleeping.
        wake_ = true;
    }
    woken_.notify_all();
}

bool ShopLines::writeOutcomes(ShopServer& server)
{
    std::vector<Outcome> outcomes;
    {
        std::lock_guard guard(lock_);
        // The whole batch is taken out so that line callbacks can go on adding outcomes while the
        // server calls run unlocked.
        outcomes.swap(outcomes_);
    }
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const Outcome& o = outcomes[i];
        // Any result other than Done or Stopped is written as "failed".
        const std::string state = o.state == journal::Done ? "done" : o.state == journal::Stopped ? "stopped" : "failed";
        if (!finishDncSend(server, o.id, state, o.message)) {
            // Written when the server is back: none is lost.
            std::lock_guard guard(lock_);
            // If four outcomes are held and the third fails (i = 2), the third and fourth go back
            // to the front, ahead of any that arrived meanwhile, so their order is kept.
            outcomes_.insert(outcomes_.begin(), outcomes.begin() + static_cast<std::ptrdiff_t>(i), outcomes.end());
            return false;
        }
    }
    return true;
}

bool ShopLines::takeSends(ShopServer& server, const std::vector<std::shared_ptr<DncLine>>& lines, const std::set<std::string>& owned,
                          std::set<std::string>& lookAt)
{
    for (const auto& line : lines) {
        const Machine& machine = line->machine();
        if (!lookAt.count(machine.name)) continue;
        // A machine whose line is not held here, or is already doing a shop send, is dropped until
        // an outcome, a notification or a poll names it again.
        if (!owned.count(machine.name) || inFlight_.count(machine.name)) {
            lookAt.erase(machine.name);
            continue;
        }
        const LineStatus status = line->Status();
        // One at a time, on a line with nothing else to send: a busy line is
        // looked at again at the next step.
        if (status.queued > 0 || status.state == "waiting" || status.state == "sending" || status.state == "held") continue;
        // Erased before asking, so a line with nothing waiting is not asked again at every step.
        lookAt.erase(machine.name);
        std::optional<ShopSend> send;
        if (!takeDncSend(server, machine.name, pc_, send)) return false;
        if (!send) continue;
        // A send too large for the line is failed on the server, and the machine stays in lookAt
        // so that its next send is tried at the next step.
        if (static_cast<std::int64_t>(send->bytes.size()) > line->receiveLimitBytes()) {
            if (!finishDncSend(server, send->id, "failed",
                               send->name + ": больше " + std::to_string(line->receiveLimitBytes()) + " байт, предела сервера DNC; не отправлена"))
                return false;
            lookAt.insert(machine.name);
            continue;
        }
        if (!markDncSendSending(server, send->id)) return false;
        Outgoing out;
        out.name = send->name;
        out.bytes = std::move(send->bytes);
        out.drip = send->drip;
        out.origin = "сервер цеха: " + send->who;
        // As a requested program: the operator switches the control to input meanwhile.
        out.delayMs = static_cast<std::int64_t>(machine.dnc.requestDelaySeconds) * 1000;
        const std::int64_t id = send->id;
        // Runs on the line's side: it only records the outcome and wakes run, which writes it to
        // the server.
        out.onFinished = [this, id](const std::string& result, const std::string& message) {
            {
                std::lock_guard guard(lock_);
                outcomes_.push_back({id, result, message});
            }
            wake();
        };
        std::string error;
        // A send the line will not queue is failed with the line's error text and never enters
        // inFlight_.
        if (line->Queue(std::move(out), error) < 0) {
            if (!finishDncSend(server, id, "failed", error)) return false;
            continue;
        }
        // Until its outcome comes back, this entry keeps the line from taking another send.
        inFlight_[machine.name] = id;
    }
    return true;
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
    auto nextSendPoll = Clock::now();
    // Machines whose sends are to be looked for: those notified, those a
    // finished send freed; all of them at each poll.
    std::set<std::string> lookAt;
    std::set<std::string> fresh;
    // Reports a message only when it differs from the last one, so a server that stays away is
    // reported once.
    const auto trouble = [&](const std::string& what) {
        if (what != lastTrouble && say_) say_(what);
        lastTrouble = what;
    };
    while (!ending_) {
        const auto lines = lines_();
        if ((!server || !server->reachable()) && Clock::now() >= nextTry) {
            // After a reconnect, every line is taken again and its state written afresh.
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
            } else if (!listenForDncSends(*server)) {
                server.reset();
                nextTry = Clock::now() + std::chrono::milliseconds(RetryMs);
            } else {
                trouble("сервер цеха на связи");
                // Sends still running from before the loss are adopted by the new connection.
                for (const auto& [machine, id] : inFlight_) adoptDncSend(*server, id);
                nextSendPoll = Clock::now();
            }
        }
        if (server && server->reachable()) {
            std::set<std::string> present;
            for (const auto& line : lines) {
                const std::string& machine = line->machine().name;
                present.insert(machine);
                if (!owned.count(machine)) {
                    const auto taken = takeDncLine(*server, machine);
                    // With no answer from the server the pass ends; the reachable check below then
                    // handles a lost connection.
                    if (!taken) break;
                    if (*taken) {
                        owned.insert(machine);
                        fresh.insert(machine);
                        heldByOthers.erase(machine);
                        line->Serve();
                        if (say_) say_("«" + machine + "»: линия взята на сервере цеха");
                    } else {
                        const std::string holder = dncLineHolder(*server, machine);
                        // This server's own session before a lost connection, not yet ended
                        // on the server: the line goes on here and is taken again shortly.
                        if (holder == pc_ && !heldByOthers.count(machine)) continue;
                        line->HoldElsewhere(holder.empty() ? std::string("другой сервер DNC") : "сервер DNC на " + holder);
                        heldByOthers.insert(machine);
                        continue;
                    }
                }
                const LineStatus status = line->Status();
                const auto last = written.find(machine);
                const auto now = Clock::now();
                // An unchanged state is rewritten only once HeartbeatSeconds have passed since the
                // last write.
                if (last != written.end() && sameShown(last->second.status, status) &&
                    now - last->second.at < std::chrono::seconds(shopdnc::HeartbeatSeconds))
                    continue;
                // A changed state still waits StepMs after the last write: a change 200 ms after a
                // write waits until 500 ms have passed.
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
                // A failed write ends the pass, and the remaining lines are looked at next step.
                if (!writeDncLineState(*server, state)) break;
                written[machine] = {status, now};
            }
            // Lines this server no longer serves are let go.
            for (auto it = owned.begin(); it != owned.end();) {
                // While the server is unreachable, lines are kept in owned rather than released.
                if (present.count(*it) || !server->reachable()) {
                    ++it;
                    continue;
                }
                releaseDncLine(*server, *it);
                // Forgotten so that a line taken again later has its state written fresh.
                written.erase(*it);
                it = owned.erase(it);
            }
            // Outcomes first: a line they free may take the next send at once.
            {
                std::lock_guard guard(lock_);
                // Each outcome frees the machine it belongs to, so that machine's next send can be
                // taken in this same step; this runs under lock_ because outcomes_ is shared with
                // the callbacks.
                for (const Outcome& o : outcomes_)
                    for (auto it = inFlight_.begin(); it != inFlight_.end(); ++it)
                        if (it->second == o.id) {
                            lookAt.insert(it->first);
                            inFlight_.erase(it);
                            break;
                        }
            }
            if (server->reachable() && writeOutcomes(*server)) {
                if (Clock::now() >= nextSendPoll) {
                    recoverDncSends(*server);
                    nextSendPoll = Clock::now() + std::chrono::milliseconds(PollSendsMs);
                    // At each poll every held machine is looked at, not only those that were
                    // notified.
                    for (const std::string& machine : owned) lookAt.insert(machine);
                }
                // A line just taken, or freed of another send, may have sends waiting.
                for (const std::string& machine : fresh) lookAt.insert(machine);
                // The result is not checked here; the reachable test below catches a lost server.
                if (server->reachable() && !lookAt.empty()) takeSends(*server, lines, owned, lookAt);
                // Cleared only when outcomes were written, so fresh lines are kept for the next
                // step otherwise.
                fresh.clear();
            }
            if (!server->reachable()) {
                trouble("связь с сервером цеха потеряна, линии обслуживаются как были: " + server->error());
                nextTry = Clock::now() + std::chrono::milliseconds(RetryMs);
            }
        }
        if (server && server->reachable()) {
            // Woken by a notification, a line's outcome, or the step's end.
            for (int slice = 0; slice < StepMs / 100 && !wake_ && !ending_; ++slice) {
                const std::vector<std::string> machines = server->awaitNotifications(100);
                if (machines.empty()) continue;
                lookAt.insert(machines.begin(), machines.end());
                break;
            }
        } else {
            std::unique_lock guard(lock_);
            // Without a server, a plain wait of up to StepMs that wake() or the destructor can
            // end.
            woken_.wait_for(guard, std::chrono::milliseconds(StepMs), [this] { return wake_ || ending_.load(); });
        }
        // Cleared after the wait, so a wake() made during the step ends the next wait at once.
        wake_ = false;
    }
    if (server && server->reachable()) {
        // The last statement may run: its own time limit bounds it.
        server->stopWhen(nullptr);
        markDncLinesStale(*server, pc_);
    }
}

}  // namespace kv::dnc
