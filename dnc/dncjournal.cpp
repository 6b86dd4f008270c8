/*
 * Writes journal entries on a background thread, so callers never wait on the file or the shop
 * server. add queues an entry and wakes the thread; run takes entries one at a time and writes
 * each with the lock released; flush waits until the queue is empty and no entry is in hand. The
 * journal, the shop connection and the PC identity are set up on the first write and then reused
 * by the same thread.
 */
#include "dnc/dncjournal.h"

#include "core/settings.h"
#include "core/startupsettings.h"
#include "shop/shopconnection.h"
#include "shop/shoppush.h"

namespace kv::dnc {

DncJournal::DncJournal(std::string journalPath, std::string settingsPath, std::function<void(const std::string&)> say)
    : journalPath_(std::move(journalPath)), settingsPath_(std::move(settingsPath)), say_(std::move(say))
{
    thread_ = std::thread([this] { run(); });
}

DncJournal::~DncJournal()
{
    {
        std::lock_guard guard(lock_);
        ending_ = true;
    }
    // stopPush_ is the same flag handed to the shop push in write, so it is set before the join.
    stopPush_ = true;
    changed_.notify_all();
    thread_.join();
}

void DncJournal::add(JournalEntry entry)
{
    {
        std::lock_guard guard(lock_);
        queued_.push_back(std::move(entry));
    }
    changed_.notify_all();
}

void DncJournal::flush()
{
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return queued_.empty() && !writing_; });
}

void DncJournal::run()
{
    std::unique_lock guard(lock_);
    for (;;) {
        changed_.wait(guard, [this] { return ending_ || !queued_.empty(); });
        // Ending only stops the loop once the queue is empty, so entries added before destruction
        // are still written.
        if (queued_.empty()) return;
        JournalEntry entry = std::move(queued_.front());
        queued_.pop_front();
        // writing_ covers the gap between popping an entry and finishing it, so flush does not
        // return while one is still being written.
        writing_ = true;
        guard.unlock();
        write(entry);
        guard.lock();
        writing_ = false;
        changed_.notify_all();
    }
}

void DncJournal::write(JournalEntry& entry)
{
    if (!journal_) {
        // The settings once, at the first entry: the limit, the shop's server, this PC.
        std::optional<TIniFile> ini;
        if (!settingsPath_.empty()) ini.emplace(settingsPath_);
        // Without a settings path, the default limit is used and no shop push is set up.
        journal_ = std::make_unique<Journal>(journalPath_, ini ? journalLimitBytes(*ini) : Journal::DefaultLimitBytes);
        if (!journal_->notice().empty() && say_) say_("журнал передач: " + journal_->notice());
        if (ini) shop_ = ShopConnection::read(*ini);
        if (!shop_.empty()) pc_ = pcIdentity(*ini);
    }
    if (!journal_->ok()) return;
    // The second argument says whether a shop push follows; on failure, the journal's notice is
    // reported.
    if (!journal_->record(entry, pc_.has_value())) {
        if (say_) say_("журнал передач: " + journal_->notice());
        return;
    }
    // pc_ is set only when a shop connection is configured, so without one, entries are only
    // recorded locally.
    if (!pc_ || stopPush_) return;
    std::string said;
    pushAfterTransfer(*journal_, shop_, *pc_, said, 60, 3000, &stopPush_);
    if (!said.empty() && say_) say_("сервер цеха: " + said);
}

}  // namespace kv::dnc
