// The transfer journal: every transfer and device command, kept in an SQLite
// database in the user's data folder. Each entry is written in one
// transaction of a write-ahead-logged database, so a crash or a kill keeps
// every entry written before it. A journal that cannot be used never stops
// the work it records: it says why once, and records nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;

namespace kv {

struct JournalEntry {
    std::int64_t id = 0;
    // UTC, "2026-12-13T01:02:03Z", and the local offset then, in minutes.
    std::string timeUtc;
    int utcOffsetMinutes = 0;
    std::string channel;    // "FTP", "RS232", "command"
    std::string direction;  // "to machine", "from machine", "removed on machine"
    // The address, or the port with its line settings.
    std::string machine;
    std::string localPath;
    std::string remoteName;
    std::int64_t bytes = 0;
    std::int64_t expectedBytes = -1;  // -1: not known
    std::string sha256;
    std::string mode;    // "УП", "Обновления"
    std::string access;  // "user", "administrator"
    std::string result;  // "done", "failed", "stopped"
    std::string message;
    std::int64_t durationMs = 0;
};

namespace journal {
inline constexpr const char* Done = "done";
inline constexpr const char* Failed = "failed";
inline constexpr const char* Stopped = "stopped";
inline constexpr const char* ToMachine = "to machine";
inline constexpr const char* FromMachine = "from machine";
// A file removed on the controller (a synchronise with removals). A reader
// that knows only the two transfers shows the words as they stand.
inline constexpr const char* RemovedOnMachine = "removed on machine";
}  // namespace journal

struct JournalFilter {
    // Found in the machine, local path, remote name, message or digest.
    std::string text;
    std::string machine;  // part of the machine
    std::string channel;  // exactly; empty: any
    std::string result;   // exactly; "not done": failed or stopped; empty: any
    // Dates "YYYY-MM-DD" as each entry shows them (its local time),
    // inclusive; empty: open.
    std::string since;
    std::string until;
};

class Journal {
public:
    static constexpr std::int64_t DefaultLimitBytes = 100LL * 1024 * 1024;

    // $XDG_DATA_HOME/kvloader/journal.sqlite3, else in ~/.local/share; empty
    // when the user has no home folder.
    static std::string defaultPath();

    // What the journal is opened for. A journal opened to be read is read
    // even where it could not be written (a full disk).
    enum class Use { ReadWrite, Read };

    // Opens (or creates) the journal at `path`. A file that is no database,
    // holds another program's table or is damaged is set aside under a new
    // name and a new journal begun. The folder may be reached through links;
    // the journal file and its -wal and -shm files must not be links.
    explicit Journal(std::string path, std::int64_t limitBytes = DefaultLimitBytes, Use use = Use::ReadWrite);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    bool ok() const { return db_ != nullptr; }
    // Why the journal cannot be used, or what was done to it at opening (a
    // damaged file set aside); empty when nothing is to be said.
    const std::string& notice() const { return notice_; }

    void setLimitBytes(std::int64_t limit) { limitBytes_ = limit; }
    // Writes one entry (its id and, when empty, its time are filled in);
    // texts from outside are kept up to a few KB, marked where cut. The
    // oldest entries go while the journal is over its limit. False
    // when it could not be written; notice() then says why. An entry `forShop`
    // waits in the journal, kept from trimming, until marked sent.
    bool record(JournalEntry& entry, bool forShop = false);

    // The entries that wait for the shop's server, oldest first.
    std::vector<JournalEntry> waitingForShop(std::int64_t limit) const;
    std::int64_t waitingForShopCount() const;
    // Every entry of the journal waits for the server, those written before
    // a server was set too (the server keeps each once); how many were
    // added, -1 when the journal could not be written.
    std::int64_t queueAllForShop();
    // The server holds these entries: they wait no more.
    bool markSentToShop(const std::vector<std::int64_t>& ids);
    // This journal file's own name on the shop's server (its entries are
    // known there by it and their ids): made the first time it is asked
    // for and kept inside the file, so a journal begun anew, or another
    // PC's, never meets it. Empty when it could not be kept.
    std::string identity();
    // A new one, for a journal that met a copy of itself on the server.
    std::string renewIdentity();
    // What the journal keeps of its dealings with the server, by key.
    std::string shopState(const std::string& key) const;
    bool setShopState(const std::string& key, const std::string& value);

    // Entries matching the filter, newest first: `limit` of them (all when
    // negative) after the first `offset`.
    std::vector<JournalEntry> entries(const JournalFilter& filter = {}, std::int64_t offset = 0, std::int64_t limit = -1) const;
    // The same, one at a time, for as long as `take` returns true; false
    // when the journal could not be read to the end.
    bool forEachEntry(const JournalFilter& filter, std::int64_t offset, std::int64_t limit,
                      const std::function<bool(const JournalEntry&)>& take) const;
    // How many entries match the filter.
    std::int64_t count(const JournalFilter& filter = {}) const;
    // The time of the oldest entry kept, or empty.
    std::string oldestTime() const;
    // The machines named in the journal, sorted.
    std::vector<std::string> machines() const;

private:
    enum class Opening { Ready, Damaged, Unusable };
    class KeptStatements;
    void closeDatabase();
    std::string strangeFileRefusal() const;
    bool open();
    bool hasOwnColumns() const;
    Opening prepareSchema();
    void openForReadingOnly();
    // A bounded check at every open: the table's first and last pages read.
    bool endsReadable() const;
    // The whole-file check is due once a day; it notes when it last passed.
    bool integrityCheckDue() const;
    bool integrityHolds();
    // One entry in one transaction; its SQLite error is kept in writeError_.
    bool write(JournalEntry& entry, bool forShop);
    // Renames a damaged file to a name of its own (setAsideAs_); false when
    // it stays.
    bool setAside();
    // The entries a set-aside journal still owed the shop's server, written
    // into this one, which sends them.
    void carryWaitingFrom(const std::string& aside);
    void trimToLimit();
    std::string lastError() const;

    std::string path_;
    std::int64_t limitBytes_;
    sqlite3* db_ = nullptr;
    // The statements of an entry's write, finalized before the connection closes.
    std::unique_ptr<KeptStatements> kept_;
    std::string notice_;
    std::string setAsideAs_;
    int writeError_ = 0;
};

// One operation as it goes into the journal: stamped when it starts, timed
// to its end.
class JournalRecord {
public:
    JournalRecord(std::string channel, std::string direction, std::string machine);
    JournalEntry entry;
    // Sets the result, the message and the duration; the entry is then ready
    // to be recorded.
    JournalEntry& finish(const char* result, std::string message);

private:
    std::chrono::steady_clock::time_point started_;
};

// The entries as CSV (RFC 4180, a header line, UTF-8); cells that a
// spreadsheet would take for a formula are kept as text.
std::string journalCsv(const std::vector<JournalEntry>& entries);
// The same a line at a time, for a journal written out as it is read.
std::string journalCsvHeader();
std::string journalCsvLine(const JournalEntry& entry);
// One text cell as those lines hold theirs.
std::string journalCsvCell(const std::string& text);

}  // namespace kv
