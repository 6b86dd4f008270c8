// The shop's server against a real PostgreSQL of the test's own: entries
// reach it once and in order whatever is cut when, refusals are said in
// words, a server that stops answering costs a bounded wait, and the shop's
// view filters as the local one does.
#include "core/journal.h"
#include "postgresserver.h"
#include "shop/shopconnection.h"
#include "shop/shoppush.h"
#include "shop/shopserver.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

kv::ShopConnection connectionTo(const PostgresServer& server, const std::string& database, const std::string& password = "kv%20s3cret")
{
    std::string error;
    const auto parsed = kv::ShopConnection::parse(server.uri(database, password), error);
    EXPECT_TRUE(parsed) << error;
    return parsed.value_or(kv::ShopConnection{});
}

kv::JournalEntry entryNumbered(int n)
{
    kv::JournalEntry entry;
    // Ten entries a day, in the order of their numbers.
    const int day = 1 + (n / 10) % 28, minute = (n % 10) * 5;
    entry.timeUtc = "2026-12-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "T10:" + (minute < 10 ? "0" : "") +
                    std::to_string(minute) + ":00Z";
    entry.utcOffsetMinutes = 180;
    entry.channel = n % 3 == 0 ? "RS232" : "FTP";
    entry.direction = "to machine";
    entry.machine = n % 2 ? "Токарный 16К20 (10.0.0.5:21)" : "Фрезерный (10.0.0.6:21)";
    entry.localPath = "/home/operator/O" + std::to_string(1000 + n) + ".nc";
    entry.remoteName = "/mroot/work/programm/O" + std::to_string(1000 + n) + ".nc";
    entry.bytes = 100 + n;
    entry.result = n % 5 == 0 ? "failed" : "done";
    entry.message = n % 5 == 0 ? "550 Read-only file system" : "";
    return entry;
}

// The local ids the server holds for a PC, in the order it holds them.
std::vector<std::string> idsOnServer(const PostgresServer& server, const std::string& pcId)
{
    const std::string list = server.query("shop", "SELECT coalesce(string_agg(local_id::text, ',' ORDER BY seq), '') "
                                                  "FROM kvloader_journal WHERE pc_id = '" + pcId + "'");
    std::vector<std::string> ids;
    for (std::size_t start = 0; start < list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        ids.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return ids;
}

class ShopServerTest : public ::testing::Test {
protected:
    PostgresServer postgres;
    TempDir local;
    void SetUp() override { postgres.createDatabase("shop"); }
};

// Entries written while the server is away wait, kept from trimming, and
// go once it is back: once each, in the order written.
TEST_F(ShopServerTest, EntriesWrittenWhileTheServerIsDownArriveOnceInOrder)
{
    kv::Journal journal(local.file("journal.sqlite3"));
    const kv::PcIdentity pc{"cell-7", "0123456789abcdef"};
    const kv::ShopConnection shop = connectionTo(postgres, "shop");
    std::string said;
    kv::JournalEntry first = entryNumbered(1);
    ASSERT_TRUE(journal.record(first, true));
    EXPECT_EQ(kv::pushAfterTransfer(journal, shop, pc, said, 0).sent, 1);

    postgres.stop();
    std::vector<std::string> written = {std::to_string(first.id)};
    for (int n = 2; n <= 6; ++n) {
        kv::JournalEntry entry = entryNumbered(n);
        ASSERT_TRUE(journal.record(entry, true));
        written.push_back(std::to_string(entry.id));
        const kv::PushOutcome away = kv::pushAfterTransfer(journal, shop, pc, said, 0);
        EXPECT_FALSE(away.error.empty());
        EXPECT_FALSE(away.refused) << away.error;
        EXPECT_TRUE(said.empty()) << "a server that is away is no refusal";
    }
    EXPECT_EQ(journal.waitingForShopCount(), 5);

    postgres.start();
    const kv::PushOutcome back = kv::pushAfterTransfer(journal, shop, pc, said, 0);
    EXPECT_EQ(back.sent, 5) << back.error;
    EXPECT_EQ(back.waiting, 0);
    EXPECT_EQ(kv::pushAfterTransfer(journal, shop, pc, said, 0).sent, 0);
    EXPECT_EQ(idsOnServer(postgres, pc.id), written);
}

// The server took a batch but the PC died before it marked it sent: the
// batch goes again and the server keeps each entry once. Then a writer
// killed at whatever point of a long push: nothing lost, nothing doubled.
TEST_F(ShopServerTest, APushCutAnywhereLosesNothingAndDoublesNothing)
{
    kv::Journal journal(local.file("journal.sqlite3"));
    const kv::PcIdentity pc{"cell-1", "feedfacefeedface"};
    std::vector<std::string> written;
    for (int n = 0; n < 3000; ++n) {
        kv::JournalEntry entry = entryNumbered(n);
        ASSERT_TRUE(journal.record(entry, true));
        written.push_back(std::to_string(entry.id));
    }
    kv::ShopServer server(connectionTo(postgres, "shop"));
    ASSERT_TRUE(server.open()) << server.error();
    // The unlucky order, forced: the server holds the first 500, the journal
    // never heard.
    kv::PushCounts first;
    ASSERT_TRUE(server.push(pc, journal.identity(), journal.waitingForShop(500), first));
    EXPECT_EQ(first.stored, 500);
    EXPECT_EQ(journal.waitingForShopCount(), 3000);
    const kv::PushOutcome resent = kv::pushWaiting(journal, server, pc);
    EXPECT_EQ(resent.sent, 2500) << resent.error;
    EXPECT_EQ(resent.heldAlready, 500) << "the server's own are counted apart";
    EXPECT_EQ(idsOnServer(postgres, pc.id), written);

    // kvtool journal --push killed in the middle, then run again to the end.
    const std::string settings = local.file("kvloader.ini");
    writeFile(settings, "");
    const std::string data = local.file("data");
    const auto withData = [&](const std::vector<std::string>& args, const std::function<void(pid_t)>& whileRunning = nullptr) {
        std::vector<std::string> environment = {"XDG_DATA_HOME=" + data, "PATH=/usr/bin:/bin"};
        return runProgram(KVTOOL_PATH, args, &environment, whileRunning);
    };
    ASSERT_EQ(withData({"--settings", settings, "shop", "connect", postgres.uri("shop")}).exitCode, 0);
    const std::string pcId = kv::TIniFile(settings).ReadString("Shop", "PcId", "");
    std::vector<std::string> queued;
    {
        std::filesystem::create_directories(data + "/kvloader");
        kv::Journal queue(data + "/kvloader/journal.sqlite3");
        for (int n = 0; n < 20000; ++n) {
            kv::JournalEntry entry = entryNumbered(n);
            ASSERT_TRUE(queue.record(entry, true));
            queued.push_back(std::to_string(entry.id));
        }
    }
    const ToolRun killed = withData({"--settings", settings, "journal", "--push"}, [&](pid_t pid) {
        for (int i = 0; i < 2000 && postgres.query("shop", "SELECT count(*) FROM kvloader_journal WHERE pc_id = '" + pcId + "'") == "0";
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ::kill(pid, SIGKILL);
    });
    EXPECT_EQ(killed.exitCode, -1) << "killed before it ended: " << killed.out;
    const ToolRun again = withData({"--settings", settings, "journal", "--push"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(idsOnServer(postgres, pcId), queued);
}

// Twenty PCs push at once, each its own entries: every entry once.
TEST_F(ShopServerTest, TwentyPcsPushingAtOnceStoreEveryEntryOnce)
{
    constexpr int Pcs = 20, Entries = 100;
    std::vector<std::string> settings, data;
    for (int k = 0; k < Pcs; ++k) {
        settings.push_back(local.file("pc" + std::to_string(k) + ".ini"));
        data.push_back(local.file("data" + std::to_string(k)));
        writeFile(settings.back(), "[Shop]\nPcName=cell\n");  // one host name for all: the ids keep them apart
        std::filesystem::create_directories(data.back() + "/kvloader");
        kv::Journal journal(data.back() + "/kvloader/journal.sqlite3");
        for (int n = 0; n < Entries; ++n) {
            kv::JournalEntry entry = entryNumbered(n);
            ASSERT_TRUE(journal.record(entry, true));
        }
        kv::TIniFile ini(settings.back());
        ASSERT_TRUE(ini.WriteValues(connectionTo(postgres, "shop").values()));
    }
    std::vector<std::thread> pushes;
    std::vector<ToolRun> runs(Pcs);
    for (int k = 0; k < Pcs; ++k)
        pushes.emplace_back([&, k] {
            std::vector<std::string> environment = {"XDG_DATA_HOME=" + data[static_cast<std::size_t>(k)], "PATH=/usr/bin:/bin"};
            runs[static_cast<std::size_t>(k)] =
                runProgram(KVTOOL_PATH, {"--settings", settings[static_cast<std::size_t>(k)], "journal", "--push"}, &environment);
        });
    for (std::thread& push : pushes) push.join();
    for (const ToolRun& run : runs) {
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, "отправлено\t100\n");
    }
    EXPECT_EQ(postgres.query("shop", "SELECT count(*) FROM kvloader_journal"), "2000");
    EXPECT_EQ(postgres.query("shop", "SELECT count(DISTINCT pc_id) FROM kvloader_journal"), "20");
}

// Refusals are said in words, once; a newer schema is refused; a server
// that stops answering mid-statement ends the connection within its bound.
TEST_F(ShopServerTest, RefusalsAndASilentServerAreSaidAndBounded)
{
    kv::Journal journal(local.file("journal.sqlite3"));
    const kv::PcIdentity pc{"cell-2", "00112233"};
    kv::JournalEntry entry = entryNumbered(3);
    ASSERT_TRUE(journal.record(entry, true));
    std::string said;
    const kv::ShopConnection wrong = connectionTo(postgres, "shop", "guessed");
    const kv::PushOutcome refused = kv::pushAfterTransfer(journal, wrong, pc, said, 0);
    EXPECT_TRUE(refused.refused);
    EXPECT_NE(said.find("отказал"), std::string::npos) << said;
    EXPECT_EQ(said.find("guessed"), std::string::npos) << "the password is never said";
    kv::pushAfterTransfer(journal, wrong, pc, said, 0);
    EXPECT_TRUE(said.empty()) << "the same refusal is said once";
    EXPECT_EQ(journal.waitingForShopCount(), 1);

    postgres.createDatabase("newer");
    postgres.query("newer", "CREATE TABLE kvloader_schema (version integer NOT NULL); INSERT INTO kvloader_schema VALUES (99)");
    kv::ShopServer newer(connectionTo(postgres, "newer"));
    EXPECT_FALSE(newer.open());
    EXPECT_TRUE(newer.refused());
    EXPECT_NE(newer.error().find("новее"), std::string::npos) << newer.error();
    EXPECT_EQ(postgres.query("newer", "SELECT count(*) FROM pg_tables WHERE tablename = 'kvloader_journal'"), "0") << "left alone";

    kv::ShopServer silent(connectionTo(postgres, "shop"), 1500);
    ASSERT_TRUE(silent.open()) << silent.error();
    postgres.pause();
    const auto started = Clock::now();
    EXPECT_FALSE(silent.count({}, ""));
    const double waited = std::chrono::duration<double>(Clock::now() - started).count();
    postgres.resume();
    EXPECT_LT(waited, 5.0);
    EXPECT_NE(silent.error().find("не ответил"), std::string::npos) << silent.error();
}

// The shop's view runs the local journal's filters on the server: the same
// entries, in the same order.
TEST_F(ShopServerTest, TheShopViewFiltersAsTheLocalJournalDoes)
{
    kv::Journal journal(local.file("journal.sqlite3"));
    const kv::PcIdentity pc{"cell-3", "abcdef01"};
    for (int n = 0; n < 60; ++n) {
        kv::JournalEntry entry = entryNumbered(n);
        ASSERT_TRUE(journal.record(entry, true));
    }
    kv::ShopServer server(connectionTo(postgres, "shop"));
    ASSERT_TRUE(server.open()) << server.error();
    ASSERT_EQ(kv::pushWaiting(journal, server, pc).sent, 60);
    const struct {
        const char* what;
        kv::JournalFilter filter;
    } cases[] = {
        {"all", {}},
        {"text, another case", {"o1017", "", "", "", "", ""}},
        {"text with a LIKE wildcard", {"%", "", "", "", "", ""}},
        {"machine", {"", "Токарный", "", "", "", ""}},
        {"channel", {"", "", "RS232", "", "", ""}},
        {"not done", {"", "", "", "not done", "", ""}},
        {"done", {"", "", "", "done", "", ""}},
        {"dates, by the local time shown", {"", "", "", "", "2026-12-05", "2026-12-09"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::int64_t> here, there;
        for (const kv::JournalEntry& e : journal.entries(c.filter)) here.push_back(e.id);
        const auto shop = server.entries(c.filter, "", 0, -1);
        ASSERT_TRUE(shop) << server.error();
        for (const kv::ShopEntry& e : *shop) there.push_back(e.entry.id);
        EXPECT_EQ(there, here);
        EXPECT_EQ(server.count(c.filter, "").value_or(-1), static_cast<std::int64_t>(here.size()));
    }
    EXPECT_EQ(server.count({}, "cell-3").value_or(-1), 60);
    EXPECT_EQ(server.count({}, "cell-4").value_or(-1), 0);
}

// An older database is upgraded in one transaction, its entries kept.
TEST_F(ShopServerTest, AnOlderSchemaIsUpgradedKeepingItsEntries)
{
    postgres.createDatabase("older");
    postgres.query("older", "CREATE TABLE kvloader_schema (version integer NOT NULL); INSERT INTO kvloader_schema VALUES (1);"
                            "CREATE TABLE kvloader_journal (seq bigserial NOT NULL, pc_id text NOT NULL, pc_name text NOT NULL,"
                            " local_id bigint NOT NULL, time_utc text NOT NULL, utc_offset_minutes integer NOT NULL,"
                            " channel text NOT NULL, direction text NOT NULL, machine text NOT NULL, local_path text NOT NULL,"
                            " remote_name text NOT NULL, bytes bigint NOT NULL, expected_bytes bigint NOT NULL,"
                            " sha256 text NOT NULL, mode text NOT NULL, access text NOT NULL, result text NOT NULL,"
                            " message text NOT NULL, duration_ms bigint NOT NULL, received_at timestamptz NOT NULL DEFAULT now(),"
                            " PRIMARY KEY (pc_id, local_id));"
                            "INSERT INTO kvloader_journal (pc_id, pc_name, local_id, time_utc, utc_offset_minutes, channel,"
                            " direction, machine, local_path, remote_name, bytes, expected_bytes, sha256, mode, access, result,"
                            " message, duration_ms) VALUES ('old', 'old', 1, '2025-01-01T00:00:00Z', 0, 'FTP', 'to machine', '',"
                            " '', 'O1.nc', 1, 1, '', '', '', 'done', '', 0)");
    kv::ShopServer server(connectionTo(postgres, "older"));
    ASSERT_TRUE(server.open()) << server.error();
    EXPECT_EQ(postgres.query("older", "SELECT version FROM kvloader_schema"), std::to_string(kv::ShopServer::SchemaVersion));
    EXPECT_EQ(postgres.query("older", "SELECT count(*) FROM kvloader_journal"), "1");
    ASSERT_TRUE(server.machines()) << server.error();
    EXPECT_TRUE(server.machines()->empty());
}

// The shop's machines, sent once, are listed by any PC and kept there for
// when the server is away.
TEST_F(ShopServerTest, TheShopsMachinesAreListedAndUsedOfflineAfterTheServerStops)
{
    kv::Machine lathe = kv::newMachine("Токарный 16К20");
    lathe.ftpAddress = "10.0.0.5:21";
    lathe.line.device = "/dev/ttyS0";
    lathe.line.rate = 9600;
    kv::Machine mill = kv::newMachine("Фрезерный");
    mill.ftpAddress = "127.0.0.1:1";
    {
        kv::ShopServer server(connectionTo(postgres, "shop"));
        ASSERT_TRUE(server.open()) << server.error();
        ASSERT_TRUE(server.sendMachines({"office", "1"}, {lathe, mill}));
        lathe.note = "заменён";
        ASSERT_TRUE(server.sendMachines({"office", "1"}, {lathe}));
        const auto listed = server.machines();
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->size(), 2u);
        EXPECT_EQ((*listed)[0], lathe) << "a machine of the same name is replaced, in its place";
        EXPECT_EQ((*listed)[1], mill);
    }
    const std::string settings = local.file("kvloader.ini");
    writeFile(settings, "");
    std::vector<std::string> environment = {"XDG_DATA_HOME=" + local.file("data"), "PATH=/usr/bin:/bin"};
    const auto kvtoolHere = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all = {"--settings", settings};
        all.insert(all.end(), args.begin(), args.end());
        return runProgram(KVTOOL_PATH, all, &environment);
    };
    ASSERT_EQ(kvtoolHere({"shop", "connect", postgres.uri("shop")}).exitCode, 0);
    const std::string expected = "Токарный 16К20\t10.0.0.5:21\t/dev/ttyS0 9600 8N1 none\nФрезерный\t127.0.0.1:1\t\n";
    const ToolRun online = kvtoolHere({"machines", "--shop"});
    EXPECT_EQ(online.exitCode, 0) << online.err;
    EXPECT_EQ(online.out, expected);

    postgres.stop();
    const ToolRun offline = kvtoolHere({"machines", "--shop"});
    EXPECT_EQ(offline.exitCode, 1);
    EXPECT_EQ(offline.out, expected) << "as last read from the server";
    EXPECT_NE(offline.err.find("недоступен"), std::string::npos) << offline.err;
    // A shop's machine is found by --machine with the server away.
    const ToolRun used = kvtoolHere({"--no-journal", "--machine", "Фрезерный", "ftp", "ls"});
    EXPECT_EQ(used.exitCode, 1);
    EXPECT_NE(used.err.find("127.0.0.1:1"), std::string::npos) << used.err;
    postgres.start();
}

}  // namespace
