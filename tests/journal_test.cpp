// The transfer journal's store: filters, a kill in the middle of a write, a
// folder it cannot write and a damaged file, and its size limit.
#include "core/journal.h"
#include "ordinaryuser.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <sched.h>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Builds a ToMachine entry of 10 bytes whose local path is the remote name under /home/op/; only a
// result equal to kv::journal::Done gets an empty message, and every other result gets a read-only
// error text that the text filter below searches for.
kv::JournalEntry entry(const std::string& channel, const std::string& machine, const std::string& result,
                       const std::string& remote, const std::string& time = "")
{
    kv::JournalEntry e;
    e.timeUtc = time;
    e.channel = channel;
    e.direction = kv::journal::ToMachine;
    e.machine = machine;
    e.localPath = "/home/op/" + remote;
    e.remoteName = remote;
    e.bytes = 10;
    e.result = result;
    // The filter text "read-only" is lower case while this message says "Read-only", so the "text
    // in the message" case below also shows that the search ignores letter case.
    e.message = result == kv::journal::Done ? "" : "550 Read-only file system";
    return e;
}

// Starts from a default filter, which matches every entry as the "all" case shows, and lets the
// lambda set only the fields a case is about.
template <typename Set>
kv::JournalFilter filter(Set set)
{
    kv::JournalFilter f;
    set(f);
    return f;
}

// Keeps the order of the entries, so comparing the result checks the order as well as the names.
std::vector<std::string> remoteNames(const std::vector<kv::JournalEntry>& entries)
{
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.remoteName);
    return names;
}

TEST(Journal, EntriesComeNewestFirstThroughEachFilter)
{
    TempDir dir;
    kv::Journal journal(dir.file("journal.sqlite3"));
    ASSERT_TRUE(journal.ok()) << journal.notice();
    std::vector<kv::JournalEntry> written = {
        entry("FTP", "10.0.0.5:21", "done", "O1000.nc", "2026-12-01T08:00:00Z"),
        entry("RS232", "/dev/ttyUSB0 57600 8N1 XON/XOFF", "failed", "O2000.nc", "2026-12-05T09:00:00Z"),
        entry("FTP", "10.0.0.6", "stopped", "50%_off.nc", "2026-12-10T10:00:00Z"),
        entry("command", "10.0.0.5", "done", "sync", "2026-12-12T11:00:00Z"),
    };
    // record fills in e.id, which is why the entries are taken by reference here.
    for (auto& e : written) ASSERT_TRUE(journal.record(e)) << journal.notice();
    // Ids grow with the order of recording: the fourth entry gets a larger id than the first.
    EXPECT_GT(written[3].id, written[0].id);

    // Expected names are listed newest time first. The "%_" case holds because a percent sign and
    // an underscore would be wildcards in an SQL LIKE pattern, and only "50%_off.nc" holds them
    // literally. The machine case also takes the entry whose machine string adds a port to the
    // same host, and "not done" takes both the failed and the stopped entry.
    const struct {
        const char* what;
        kv::JournalFilter filter;
        std::vector<std::string> expected;
    } cases[] = {
        {"all", filter([](auto&) {}), {"sync", "50%_off.nc", "O2000.nc", "O1000.nc"}},
        {"text in the message", filter([](auto& f) { f.text = "read-only"; }), {"50%_off.nc", "O2000.nc"}},
        {"a percent sign taken literally", filter([](auto& f) { f.text = "%_"; }), {"50%_off.nc"}},
        {"machine", filter([](auto& f) { f.machine = "10.0.0.5"; }), {"sync", "O1000.nc"}},
        {"channel", filter([](auto& f) { f.channel = "RS232"; }), {"O2000.nc"}},
        {"not done", filter([](auto& f) { f.result = "not done"; }), {"50%_off.nc", "O2000.nc"}},
        {"dates, both ends included", filter([](auto& f) { f.since = "2026-12-05", f.until = "2026-12-10"; }),
         {"50%_off.nc", "O2000.nc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(remoteNames(journal.entries(c.filter)), c.expected);
    }
    // oldestTime gives the earliest stored time string, here the first entry's.
    EXPECT_EQ(journal.oldestTime(), "2026-12-01T08:00:00Z");
    // Four distinct machine strings were stored; the host written with a port counts apart from
    // the same host written without one.
    EXPECT_EQ(journal.machines().size(), 4u);
}

TEST(Journal, CsvQuotesWhatNeedsIt)
{
    kv::JournalEntry e = entry("FTP", "host", "failed", "a,b.nc", "2026-12-01T08:00:00Z");
    e.message = "line one\n\"quoted\"";
    const std::string csv = kv::journalCsv({e});
    // The header line ends in CRLF and starts with the time_utc column.
    EXPECT_EQ(csv.substr(0, csv.find("\r\n")).substr(0, 9), "time_utc,");
    // A field holding a comma is put in double quotes.
    EXPECT_NE(csv.find(",\"a,b.nc\","), std::string::npos) << csv;
    // A message with a newline and double quotes is quoted whole, each inner quote doubled and the
    // newline kept as it is.
    EXPECT_NE(csv.find(",\"line one\n\"\"quoted\"\"\","), std::string::npos) << csv;
}

// A cell a spreadsheet would take for a formula is written as text; the
// journal's own numbers stay numbers, a negative one too.
TEST(Journal, CsvCellsThatLookLikeFormulasStayText)
{
    // A remote name starting with =, +, -, @ or a tab gets an apostrophe in front. The HYPERLINK
    // name also holds quotes and a comma, so the apostrophe goes inside the surrounding quotes and
    // the inner quotes are doubled. An ordinary name is written unchanged.
    const struct {
        const char* remote;
        const char* cell;
    } cases[] = {
        {"=HYPERLINK(\"http://x\",\"y\")", ",\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\","},
        {"+1+1", ",'+1+1,"},
        {"-2+3", ",'-2+3,"},
        {"@SUM(A1)", ",'@SUM(A1),"},
        {"\t=cmd", ",'\t=cmd,"},
        {"O1000.nc", ",O1000.nc,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        kv::JournalEntry e = entry("FTP", "host", "done", c.remote, "2026-12-01T08:00:00Z");
        // Negative values in the numeric columns must come out without an apostrophe, as checked
        // below.
        e.expectedBytes = -1;
        e.utcOffsetMinutes = -300;
        const std::string csv = kv::journalCsv({e});
        EXPECT_NE(csv.find(c.cell), std::string::npos) << csv;
        // The offset column follows the time column and holds -300 as a bare number.
        EXPECT_NE(csv.find("2026-12-01T08:00:00Z,-300,"), std::string::npos) << csv;
        // Bytes (10, from entry()) and expected bytes (-1) sit side by side, again without an
        // apostrophe.
        EXPECT_NE(csv.find(",10,-1,"), std::string::npos) << csv;
    }
}

// The dates of a filter are those the entry shows: its own local time.
TEST(Journal, DatesAreTheOnesAnEntryShows)
{
    TempDir dir;
    kv::Journal journal(dir.file("journal.sqlite3"));
    kv::JournalEntry e = entry("FTP", "host", "done", "late.nc", "2026-12-12T21:30:00Z");
    e.utcOffsetMinutes = 300;  // shown as 2026-12-13 02:30
    ASSERT_TRUE(journal.record(e));
    // Counts the entries found by a filter whose start and end are the same day.
    const auto on = [&](const char* day) {
        return journal.entries(filter([day](auto& f) { f.since = day, f.until = day; })).size();
    };
    // 21:30 UTC plus 300 minutes is 02:30 on the next day, so only the later day finds the entry
    // and the UTC day does not.
    EXPECT_EQ(on("2026-12-13"), 1u);
    EXPECT_EQ(on("2026-12-12"), 0u);
}

// A writer killed at any moment leaves a journal that opens, with every entry
// it had finished.
TEST(Journal, AWriterKilledMidWriteLosesNoFinishedEntry)
{
    // Three rounds kill the writer after 40, 60 and 80 reported ids, each time at a different
    // point of its writes.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        TempDir dir;
        const std::string path = dir.file("journal.sqlite3");
        // The child writes an entry's id into this pipe only after record has returned true, so
        // every id read here belongs to a finished entry.
        int finished[2];
        ASSERT_EQ(::pipe(finished), 0);
        const pid_t writer = ::fork();
        // The child loops until it is killed; on any failure it leaves with _exit(1), without
        // running the parent's test machinery.
        if (writer == 0) {
            ::close(finished[0]);
            kv::Journal journal(path);
            for (;;) {
                kv::JournalEntry e = entry("FTP", "host", "done", std::string(300, 'x'));
                if (!journal.record(e)) ::_exit(1);
                if (::write(finished[1], &e.id, sizeof e.id) != sizeof e.id) ::_exit(1);
            }
        }
        ::close(finished[1]);
        std::set<std::int64_t> reported;
        std::int64_t id = 0;
        // Reads ids until this round's count is reached or the pipe ends; the kill then comes
        // while the writer is still recording, and the ids it had already written are drained
        // afterwards.
        while (reported.size() < 40u + 20u * static_cast<unsigned>(round) && ::read(finished[0], &id, sizeof id) == sizeof id)
            reported.insert(id);
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
        while (::read(finished[0], &id, sizeof id) == sizeof id) reported.insert(id);
        ::close(finished[0]);

        // Reopening after SIGKILL must find a usable journal.
        kv::Journal reopened(path);
        ASSERT_TRUE(reopened.ok()) << reopened.notice();
        // An empty notice means the file was not judged damaged and nothing was set aside.
        EXPECT_EQ(reopened.notice(), "") << "nothing was set aside";
        std::set<std::int64_t> kept;
        for (const auto& e : reopened.entries()) kept.insert(e.id);
        // Each reported id must survive. Entries the writer finished but could not report before
        // the kill may also be present, and they are not checked.
        for (std::int64_t done : reported) EXPECT_TRUE(kept.count(done)) << "entry " << done << " lost";
    }
}

TEST(Journal, ADamagedFileIsSetAsideAndANewJournalBegun)
{
    const struct {
        const char* what;
        // Each case damages the file at the given path before the journal opens it.
        std::function<void(const std::string& path)> damage;
    } cases[] = {
        {"not a database at all", [](const std::string& path) { writeFile(path, std::string(4096, 'z')); }},
        {"a journal with its pages overwritten",
         [](const std::string& path) {
             {
                 // A real journal with 50 entries of 500-character names, closed at the end of
                 // this block before its bytes are changed.
                 kv::Journal journal(path);
                 for (int i = 0; i < 50; ++i) {
                     kv::JournalEntry e = entry("FTP", "host", "done", std::string(500, 'y'));
                     journal.record(e);
                 }
             }
             // The journal keeps its write-ahead log when closed: folded into
             // the file first, so that the pages below are the entries'.
             sqlite3* db = nullptr;
             ::sqlite3_open(path.c_str(), &db);
             ::sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
             ::sqlite3_close(db);
             std::string bytes = readFile(path);
             // Every byte from offset 4096 on is replaced by a value taken from its offset,
             // leaving the first 4096 bytes as the journal wrote them.
             for (std::size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
             writeFile(path, bytes);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.file("journal.sqlite3");
        c.damage(path);
        // Copied before opening, so the set-aside file can be compared byte for byte with what was
        // damaged.
        const std::string damaged = readFile(path);
        kv::Journal journal(path);
        ASSERT_TRUE(journal.ok()) << journal.notice();
        // The notice tells where the damaged file was saved.
        EXPECT_NE(journal.notice().find("сохранён как"), std::string::npos) << journal.notice();
        bool keptAside = false;
        // Looks for the set-aside file by its name prefix, skipping its -wal and -shm companions;
        // keptAside holds the comparison for the last such name.
        for (const auto& name : dir.names())
            if (name.rfind("journal.sqlite3.damaged-", 0) == 0 && name.find("-wal") == std::string::npos &&
                name.find("-shm") == std::string::npos)
                keptAside = readFile(dir.file(name)) == damaged;
        EXPECT_TRUE(keptAside) << "the damaged file is kept as it was";
        // The new journal accepts an entry and holds only that one.
        kv::JournalEntry e = entry("FTP", "host", "done", "after.nc");
        EXPECT_TRUE(journal.record(e));
        EXPECT_EQ(remoteNames(journal.entries()), std::vector<std::string>{"after.nc"});
    }
}

// A journal found damaged where its entries can still be read: the entries
// it still owed the shop's server go into the new journal, which sends them.
TEST(Journal, ADamagedJournalsWaitingEntriesAreCarriedIntoTheNewOne)
{
    TempDir dir;
    const std::string path = dir.file("journal.sqlite3");
    {
        kv::Journal journal(path);
        for (int i = 0; i < 3; ++i) {
            kv::JournalEntry sent = entry("FTP", "host", "done", "sent-" + std::to_string(i) + ".nc");
            // With true as the second argument, the entry waits for the shop's server;
            // markSentToShop below then clears the first three by id.
            ASSERT_TRUE(journal.record(sent, true));
        }
        // Ids 1, 2 and 3 are the three entries just recorded in this new file.
        ASSERT_TRUE(journal.markSentToShop({1, 2, 3}));
        for (int i = 0; i < 2; ++i) {
            kv::JournalEntry waiting = entry("FTP", "host", "done", "waiting-" + std::to_string(i) + ".nc");
            ASSERT_TRUE(journal.record(waiting, true));
        }
    }
    // Damage in pages of the file that are not the entries': the daily
    // check finds it, the entries still read.
    sqlite3* db = nullptr;
    ::sqlite3_open(path.c_str(), &db);
    ::sqlite3_exec(db, "CREATE TABLE junk (x BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                       "INSERT INTO junk SELECT randomblob(900) FROM n; DELETE FROM integrity_checks; PRAGMA wal_checkpoint(TRUNCATE)",
                   nullptr, nullptr, nullptr);
    ::sqlite3_close(db);
    std::string bytes = readFile(path);
    // The junk table's 200 blobs of 900 bytes take about 180000 bytes, about 44 pages of 4096
    // bytes written after the entries. Overwriting the last 40 pages (163840 bytes) therefore hits
    // junk, and the entries still read.
    for (std::size_t i = bytes.size() - 40 * 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
    writeFile(path, bytes);

    kv::Journal journal(path);
    ASSERT_TRUE(journal.ok()) << journal.notice();
    // The notice reports both waiting entries as carried over.
    EXPECT_NE(journal.notice().find("перенесено в новый журнал: 2 из 2"), std::string::npos) << journal.notice();
    // Only the two unsent entries wait for the shop, in the order they were recorded; 10 is just a
    // limit above their count.
    EXPECT_EQ(remoteNames(journal.waitingForShop(10)), (std::vector<std::string>{"waiting-0.nc", "waiting-1.nc"}));
}

TEST(Journal, AFolderItCannotWriteIsSaidAndRecordsNothing)
{
    TempDir dir;
    const std::string folder = dir.file("data");
    ::mkdir(folder.c_str(), 0500);
    handToOrdinaryUser(dir.path().string());
    handToOrdinaryUser(folder);
    // The lambda runs under asOrdinaryUser and must return true: the journal does not open,
    // refuses the entry, and its notice contains "не открывается". A 0500 folder lets its owner
    // read and enter it but not create the journal file.
    EXPECT_TRUE(asOrdinaryUser([&] {
        kv::Journal journal(folder + "/journal.sqlite3");
        kv::JournalEntry e = entry("FTP", "host", "done", "a.nc");
        return !journal.ok() && !journal.record(e) && journal.notice().find("не открывается") != std::string::npos;
    }));
}

TEST(Journal, TheOldestEntriesGoWhenTheLimitIsReached)
{
    TempDir dir;
    // 256 KiB, the size the journal may reach before it drops entries.
    const std::int64_t limit = 256 * 1024;
    kv::Journal journal(dir.file("journal.sqlite3"), limit);
    // The only entry with an earlier time, so its loss shows in oldestTime.
    kv::JournalEntry first = entry("FTP", "host", "done", "first.nc", "2026-01-01T00:00:00Z");
    ASSERT_TRUE(journal.record(first));
    kv::JournalEntry last;
    // 2000 entries with 400-byte messages hold about 800 KB of messages, well over the limit.
    for (int i = 0; i < 2000; ++i) {
        last = entry("FTP", "host", "done", "n" + std::to_string(i) + ".nc", "2026-06-01T00:00:00Z");
        last.message = std::string(400, 'm');
        ASSERT_TRUE(journal.record(last));
    }
    const auto kept = journal.entries();
    // Fewer than the 2001 recorded entries are kept.
    EXPECT_LT(kept.size(), 2001u);
    // entries() comes newest first, so its front is the last entry recorded.
    EXPECT_EQ(kept.front().id, last.id) << "the newest entry stays";
    EXPECT_EQ(journal.oldestTime(), "2026-06-01T00:00:00Z") << "the oldest went first";
    struct stat info {};
    ::stat(dir.file("journal.sqlite3").c_str(), &info);
    // The file must stay under the limit plus a quarter, which is 327680 bytes here.
    EXPECT_LT(info.st_size, limit + limit / 4);
}

// Links above the journal's folder are followed; the journal's own files
// must be files. What is wrong is said in words.
TEST(Journal, ItsPathAndFiles)
{
    // Each case prepares the folder and returns the journal's path; usable is the expected ok(),
    // and notice is a text the journal's notice must contain.
    const struct {
        const char* what;
        std::function<std::string(TempDir& dir)> prepare;  // the journal's path
        bool usable;
        const char* notice;
    } cases[] = {
        {"the data folder reached through a link",
         [](TempDir& dir) {
             std::filesystem::create_directories(dir.file("disk/data"));
             std::filesystem::create_directory_symlink(dir.file("disk/data"), dir.file("data"));
             // The kvloader folder under the link does not exist yet, and the case still expects a
             // usable journal at this path.
             return dir.file("data/kvloader/journal.sqlite3");
         },
         true, ""},
        {"a link at the journal file",
         [](TempDir& dir) {
             writeFile(dir.file("elsewhere"), "");
             std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("journal.sqlite3"));
             // The journal file itself is a link to an empty file.
             return dir.file("journal.sqlite3");
         },
         false, "journal.sqlite3 — символическая ссылка"},
        {"a link at its write-ahead log",
         [](TempDir& dir) {
             // The link at the -wal name points to a file that this case's folder does not hold.
             std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("journal.sqlite3-wal"));
             return dir.file("journal.sqlite3");
         },
         false, "journal.sqlite3-wal — символическая ссылка"},
        {"a FIFO at its shared memory file",
         [](TempDir& dir) {
             ::mkfifo(dir.file("journal.sqlite3-shm").c_str(), 0600);
             return dir.file("journal.sqlite3");
         },
         false, "journal.sqlite3-shm — не обычный файл"},
        {"another program's table of the same name",
         [](TempDir& dir) {
             // A database with its own table named entries: the journal still opens, with a notice
             // about the other table.
             const std::string path = dir.file("journal.sqlite3");
             sqlite3* db = nullptr;
             ::sqlite3_open(path.c_str(), &db);
             ::sqlite3_exec(db, "CREATE TABLE entries (x); INSERT INTO entries VALUES (1);", nullptr, nullptr, nullptr);
             ::sqlite3_close(db);
             return path;
         },
         true, "в файле другая таблица entries"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = c.prepare(dir);
        kv::Journal journal(path);
        EXPECT_EQ(journal.ok(), c.usable) << journal.notice();
        // An empty expected notice is found at position 0 of any string, so the first case checks
        // only ok().
        EXPECT_NE(journal.notice().find(c.notice), std::string::npos) << journal.notice();
        if (!c.usable) continue;
        kv::JournalEntry e = entry("FTP", "host", "done", "a.nc");
        EXPECT_TRUE(journal.record(e)) << journal.notice();
        // A second Journal on the same path sees the entry, so the entry was written to the file.
        EXPECT_EQ(kv::Journal(path).entries().size(), 1u);
    }
}

// A journal on a full disk cannot take entries, but it can still be read.
TEST(Journal, AFullDiskStillLetsItBeRead)
{
    TempDir dir;
    const std::string disk = dir.file("disk");
    std::filesystem::create_directory(disk);
    // The mount namespace and the tmpfs exist only in the child, so the test process and the
    // host's mounts are untouched. The child's exit code tells the parent what happened: 77 means
    // the disk could not be made, 2 a failed record, 3 a failed read.
    const pid_t child = ::fork();
    if (child == 0) {
        // A small disk of its own, in a mount namespace of its own.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
            ::_exit(77);
        // The journal lives on the 1 MiB tmpfs.
        const std::string path = disk + "/journal.sqlite3";
        {
            kv::Journal journal(path);
            for (int i = 0; i < 20; ++i) {
                kv::JournalEntry e = entry("FTP", "host", "done", "n" + std::to_string(i) + ".nc");
                if (!journal.record(e)) ::_exit(2);
            }
        }
        // 2 MiB of filler is more than the 1 MiB disk holds, so the disk is full before reading.
        writeFile(disk + "/filler", std::string(2 << 20, 'f'));
        // Use::Read opens the journal for reading only; all 20 entries must come back.
        const kv::Journal reading(path, kv::Journal::DefaultLimitBytes, kv::Journal::Use::Read);
        ::_exit(reading.ok() && reading.entries().size() == 20 ? 0 : 3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit code 77 from the child means no mount namespace could be made, which skips the test
    // rather than failing it.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here: a full disk cannot be made";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A peer that fails on purpose with huge replies flushes its own entries,
// never the history of what was done.
TEST(Journal, AFloodOfFailuresKeepsTheHistory)
{
    TempDir dir;
    // Under a 256 KiB limit, the 300 messages of 1 MiB each below would exceed it many times over
    // if they were stored whole.
    kv::Journal journal(dir.file("journal.sqlite3"), 256 * 1024);
    for (int i = 0; i < 100; ++i) {
        kv::JournalEntry e = entry("FTP", "host", "done", "done" + std::to_string(i) + ".nc");
        ASSERT_TRUE(journal.record(e));
    }
    for (int i = 0; i < 300; ++i) {
        kv::JournalEntry e = entry("FTP", "host", "failed", "failed.nc");
        e.message = "550 " + std::string(1 << 20, 'x');
        ASSERT_TRUE(journal.record(e)) << journal.notice();
    }
    const auto done = journal.entries(filter([](auto& f) { f.result = "done"; }));
    // All 100 done entries survive the trimming.
    EXPECT_EQ(done.size(), 100u);
    const auto failed = journal.entries(filter([](auto& f) { f.result = "failed"; }));
    ASSERT_FALSE(failed.empty());
    // A stored failure message is cut to under 4200 bytes and carries a marker about how much was
    // cut.
    EXPECT_LT(failed.front().message.size(), 4200u);
    EXPECT_NE(failed.front().message.find("[обрезано: ещё"), std::string::npos);
}

}  // namespace

namespace {

// Fills a journal made by kv::Journal with `count` entries in one statement.
void fillJournal(const std::string& path, int count, int messageBytes)
{
    { kv::Journal made(path); }
    // Opened once with kv::Journal, so the entries table and its schema exist before the raw
    // insert.
    sqlite3* db = nullptr;
    ::sqlite3_open(path.c_str(), &db);
    // One recursive INSERT makes `count` rows, one minute apart, spread over seven machine
    // strings. hex(zeroblob(n)) gives 2n characters, so a messageBytes of 400 becomes 200 zero
    // bytes written as 400 characters.
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
        ") INSERT INTO entries (time_utc, utc_offset_minutes, channel, direction, machine, local_path, remote_name, bytes, "
        "expected_bytes, sha256, mode, access, result, message, duration_ms) SELECT "
        "strftime('%Y-%m-%dT%H:%M:%SZ', 1700000000 + i * 60, 'unixepoch'), 0, 'FTP', 'to machine', '10.0.0.' || (i % 7), "
        "'/home/op/O' || i || '.nc', 'O' || i || '.nc', i, i, '', 'УП', 'user', 'done', hex(zeroblob(" +
        std::to_string(messageBytes / 2) + ")), 10 FROM n;";
    ::sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr);
    ::sqlite3_close(db);
}

// Bytes this process has read through read(2) and its kin.
std::int64_t bytesReadSoFar()
{
    // rchar in /proc/self/io counts the bytes passed through read-like system calls, whether they
    // came from the disk or from its cache.
    const std::string io = readFile("/proc/self/io");
    const auto at = io.find("rchar: ");
    // Takes the number after "rchar: " (7 characters), or 0 if that line is missing.
    return at == std::string::npos ? 0 : std::stoll(io.substr(at + 7));
}

}  // namespace

// Opening a large journal reads a few pages, not the file; the whole-file
// check comes once a day and still finds what it must.
TEST(Journal, OpeningALargeJournalReadsNotTheWholeFile)
{
    TempDir dir;
    const std::string path = dir.file("journal.sqlite3");
    // 60000 rows with 400-character messages.
    fillJournal(path, 60000, 400);
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
    // Over 20 MiB, so a twentieth of it is still more than a megabyte.
    ASSERT_GT(size, 20LL << 20);

    const std::int64_t before = bytesReadSoFar();
    {
        kv::Journal journal(path);
        ASSERT_TRUE(journal.ok()) << journal.notice();
        kv::JournalEntry e = entry("FTP", "host", "done", "new.nc");
        ASSERT_TRUE(journal.record(e));
    }
    // Opening the journal and recording one entry read less than a twentieth of the file.
    EXPECT_LT(bytesReadSoFar() - before, size / 20) << "the file is " << size << " bytes";

    // A day later the check runs again and reads it all.
    sqlite3* db = nullptr;
    ::sqlite3_open(path.c_str(), &db);
    ::sqlite3_exec(db, "UPDATE integrity_checks SET checked_at = checked_at - 2 * 86400", nullptr, nullptr, nullptr);
    ::sqlite3_close(db);
    // The UPDATE above moved the last check back two days, so the check is due on the next open.
    const std::int64_t beforeCheck = bytesReadSoFar();
    { kv::Journal journal(path); }
    // This time more than half of the file is read.
    EXPECT_GT(bytesReadSoFar() - beforeCheck, size / 2);
}

// Damage the daily check has not yet seen is found by the next entry: the
// file is set aside and the entry goes into a new journal.
TEST(Journal, DamageFoundByAWriteSetsTheFileAside)
{
    TempDir dir;
    const std::string path = dir.file("journal.sqlite3");
    fillJournal(path, 3000, 400);
    { kv::Journal checked(path); }
    // The journal opened just above ran its check and recorded it, so the open below does not run
    // the check again.
    std::string bytes = readFile(path);
    // The second half of the file is overwritten with bytes taken from their offsets.
    for (std::size_t i = bytes.size() / 2; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
    writeFile(path, bytes);

    kv::Journal journal(path);
    ASSERT_TRUE(journal.ok()) << "the daily check is not due: " << journal.notice();
    kv::JournalEntry e = entry("FTP", "host", "done", "after.nc");
    e.timeUtc = "2026-12-13T00:00:00Z";
    // record succeeds even though it met the damage: the old file is set aside and the entry goes
    // into a new journal, where it is the only one.
    EXPECT_TRUE(journal.record(e)) << journal.notice();
    EXPECT_NE(journal.notice().find("сохранён как"), std::string::npos) << journal.notice();
    EXPECT_EQ(remoteNames(journal.entries()), std::vector<std::string>{"after.nc"});
}
