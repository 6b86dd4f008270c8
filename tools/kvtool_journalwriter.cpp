// kvtool's journal entries, written on a thread of their own: a transfer's
// entry is committed while the session goes on (the next file of mput, the
// goodbye), and the line that reports it is printed only once it is
// committed, so no reported entry is ever missing after a crash or a kill.
#include "tools/kvtool.h"

#include "core/machines.h"

#include "core/journal.h"
#include "core/settings.h"
#include "core/startupsettings.h"
#include "shop/shopconnection.h"
#include "shop/shoppush.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace {

class JournalWriter {
public:
    ~JournalWriter() { finish(); }

    void add(kv::JournalEntry entry, std::string line)
    {
        {
            std::lock_guard guard(lock_);
            queued_.emplace_back(std::move(entry), std::move(line));
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        changed_.notify_all();
    }

    // Returns once every entry added is written and its line said.
    void flush()
    {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return queued_.empty() && !writing_; });
    }

    // Every entry written; then what waits for the shop's server is sent.
    void finish()
    {
        flush();
        {
            std::lock_guard guard(lock_);
            ending_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        pushToShop();
    }

private:
    void run()
    {
        std::unique_lock guard(lock_);
        for (;;) {
            changed_.wait(guard, [this] { return ending_ || !queued_.empty(); });
            if (queued_.empty()) return;
            auto [entry, line] = std::move(queued_.front());
            queued_.pop_front();
            writing_ = true;
            guard.unlock();
            write(entry);
            if (!line.empty()) sayLine(line);
            guard.lock();
            writing_ = false;
            changed_.notify_all();
        }
    }

    // Opened at the first entry and kept for the run, with the size limit
    // the window sets for it.
    void write(kv::JournalEntry& entry)
    {
        if (!journal_) {
            const std::string settings = settingsFilePath();
            const std::int64_t limit =
                settings.empty() ? kv::Journal::DefaultLimitBytes : kv::journalLimitBytes(kv::TIniFile(settings));
            journal_ = std::make_unique<kv::Journal>(kv::Journal::defaultPath(), limit);
            if (!journal_->notice().empty()) sayLine("kvtool: журнал передач: " + journal_->notice());
            if (!settings.empty()) {
                kv::TIniFile ini(settings);
                shop_ = kv::ShopConnection::read(ini);
                if (!shop_.empty()) pc_ = kv::pcIdentity(ini);
            }
        }
        if (journal_->ok() && !journal_->record(entry, pc_.has_value()))
            sayLine("kvtool: журнал передач: " + journal_->notice());
    }

    // Once the entries are written: nothing waits for the server on the way.
    void pushToShop()
    {
        // A stopped run ends at once.
        if (!journal_ || !journal_->ok() || !pc_ || stopSignal != 0) return;
        std::string said;
        kv::pushAfterTransfer(*journal_, shop_, *pc_, said);
        if (!said.empty()) sayLine("kvtool: сервер цеха: " + said);
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::pair<kv::JournalEntry, std::string>> queued_;
    bool writing_ = false;
    bool ending_ = false;
    std::thread thread_;
    // The writer thread's alone, until it has ended.
    std::unique_ptr<kv::Journal> journal_;
    kv::ShopConnection shop_;
    // This PC to the shop's server; none without one.
    std::optional<kv::PcIdentity> pc_;
};

JournalWriter& writer()
{
    static JournalWriter journalWriter;
    return journalWriter;
}

}  // namespace

void recordInJournalThenSay(const kv::JournalEntry& entry, const std::string& line)
{
    if (!journalWanted) {
        if (!line.empty()) sayLine(line);
        return;
    }
    kv::JournalEntry recorded = entry;
    recorded.access = "kvtool";
    recorded.machine = kv::machineInJournal(chosenMachine, recorded.machine);
    writer().add(std::move(recorded), line);
}

void recordInJournal(kv::JournalEntry& entry)
{
    recordInJournalThenSay(entry, {});
    writer().flush();
}

void finishJournal() { writer().finish(); }
