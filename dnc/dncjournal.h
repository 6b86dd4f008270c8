// The DNC server's journal entries, written on a thread of their own in the
// same journal as every transfer (and sent on to the shop's server when one
// is set): a line hands its entry over and goes on at once, so a slow disk
// or an absent server never holds a line.
#pragma once

#include "core/journal.h"
#include "shop/shopconnection.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kv::dnc {

class DncJournal {
public:
    // `settingsPath` gives the journal's limit and the shop's server;
    // `say` hears of a journal that cannot be written.
    DncJournal(std::string journalPath, std::string settingsPath, std::function<void(const std::string&)> say);
    // Writes what is queued, then ends.
    ~DncJournal();
    DncJournal(const DncJournal&) = delete;
    DncJournal& operator=(const DncJournal&) = delete;

    void add(JournalEntry entry);
    // Returns once every entry added so far is written.
    void flush();
    // A push to the shop's server under way ends at once, and no other
    // begins: what waits goes at the next start.
    void stopPushing() { stopPush_ = true; }

private:
    void run();
    void write(JournalEntry& entry);

    std::string journalPath_;
    std::string settingsPath_;
    std::function<void(const std::string&)> say_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<JournalEntry> queued_;
    bool writing_ = false;
    bool ending_ = false;
    std::atomic<bool> stopPush_{false};
    // The writer thread's alone.
    std::unique_ptr<Journal> journal_;
    ShopConnection shop_;
    std::optional<PcIdentity> pc_;
    std::thread thread_;
};

}  // namespace kv::dnc
