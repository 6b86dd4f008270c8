#include "shop/shoppusher.h"

#include "shop/shopmachines.h"

#include <algorithm>
#include <utility>

namespace kv {

ShopPusher::ShopPusher(std::string journalPath, ShopConnection connection, PcIdentity pc,
                       std::function<void(const std::string&)> said, std::chrono::milliseconds every,
                       std::function<void()> machinesChanged)
    : journalPath_(std::move(journalPath)), connection_(std::move(connection)), pc_(std::move(pc)), said_(std::move(said)),
      every_(every), machinesChanged_(std::move(machinesChanged)), thread_([this] { run(); })
{
}

ShopPusher::~ShopPusher()
{
    {
        std::lock_guard guard(lock_);
        ending_ = true;
    }
    // A push under way stops waiting for the server; its entries wait.
    stopping_ = true;
    changed_.notify_all();
    thread_.join();
}

void ShopPusher::kick()
{
    {
        std::lock_guard guard(lock_);
        ++asked_;
    }
    changed_.notify_all();
}

PushOutcome ShopPusher::settle()
{
    std::unique_lock guard(lock_);
    const std::uint64_t wanted = ++asked_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return ran_ >= wanted || ending_; });
    return last_;
}

void ShopPusher::run()
{
    // Its own connection to the journal, opened on this thread.
    Journal journal(journalPath_);
    std::unique_lock guard(lock_);
    for (;;) {
        changed_.wait_for(guard, every_, [this] { return ending_ || asked_ > ran_; });
        if (ending_) return;
        const std::uint64_t covering = asked_;
        guard.unlock();
        std::string said;
        // On its own thread the push may take a statement's full limit.
        PushOutcome outcome =
            journal.ok() ? pushAfterTransfer(journal, connection_, pc_, said, 60, ShopServer::StatementTimeoutMs, &stopping_) : PushOutcome{};
        if (!said.empty() && said_) said_(said);
        // A server that is away or refuses is not asked again for the list.
        if (outcome.error.empty() && machinesChanged_) refreshMachines();
        guard.lock();
        last_ = std::move(outcome);
        ran_ = std::max(ran_, covering);
        changed_.notify_all();
    }
}

void ShopPusher::refreshMachines()
{
    ShopServer server(connection_);
    server.stopWhen(&stopping_);
    if (!server.open()) return;
    const std::optional<std::vector<Machine>> shop = server.machines();
    if (!shop || *shop == readShopMachinesCopy()) return;
    if (writeShopMachinesCopy(*shop)) machinesChanged_();
}

}  // namespace kv
