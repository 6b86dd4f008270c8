// The journal's waiting entries sent to the shop's server on a thread of
// their own, so that the window never waits for the network: when kicked
// (an entry was written) and every minute. The thread has its own
// connection to the journal; kick() and the end are all that cross threads.
#pragma once

#include "shop/shoppush.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kv {

class ShopPusher {
public:
    // `said` is called on the pusher's thread with a refusal's words, once
    // for each refusal.
    // After each push the shop's machine list is read too; a list that
    // differs from the copy kept on this PC replaces it and `machinesChanged`
    // is called (on the pusher's thread).
    ShopPusher(std::string journalPath, ShopConnection connection, PcIdentity pc, std::function<void(const std::string&)> said,
               std::chrono::milliseconds every = std::chrono::minutes(1), std::function<void()> machinesChanged = nullptr);
    // A push under way ends within its own bounds first.
    ~ShopPusher();
    ShopPusher(const ShopPusher&) = delete;
    ShopPusher& operator=(const ShopPusher&) = delete;

    // Asks for a push soon.
    void kick();
    // Waits until every push asked for before the call has run; the last
    // one's outcome.
    PushOutcome settle();

private:
    void run();
    void refreshMachines();

    const std::string journalPath_;
    const ShopConnection connection_;
    const PcIdentity pc_;
    const std::function<void(const std::string&)> said_;
    const std::chrono::milliseconds every_;
    const std::function<void()> machinesChanged_;

    std::mutex lock_;
    std::condition_variable changed_;
    // Pushes asked for and pushes run, counted; guarded by lock_.
    std::uint64_t asked_ = 0;
    std::uint64_t ran_ = 0;
    bool ending_ = false;
    std::atomic<bool> stopping_{false};
    PushOutcome last_;
    std::thread thread_;
};

}  // namespace kv
