// Two DNC servers that share a machine through the shop's server (a real
// PostgreSQL of the test's own): only one serves its line, the other says
// which one does, and takes the line when the first is killed; the shop's
// view of the lines from any PC.
#include "core/machines.h"
#include "core/settings.h"
#include "dncprocess.h"
#include "postgresserver.h"
#include "ptypair.h"
#include "shop/shopconnection.h"
#include "shop/shopdnclines.h"
#include "shop/shopserver.h"
#include "toolrun.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Fixture for the shop tests. One PostgreSQL server and its "dncshop" database serve the whole
// suite, so rows from earlier tests stay. The count queries below filter by machine names that
// only one test uses. Each test gets its own TempDir for settings, sockets and received programs.
class DncThroughTheShop : public ::testing::Test {
protected:
    // Started in SetUpTestSuite and released in TearDownTestSuite, so every test in the suite
    // talks to the same server.
    static inline std::unique_ptr<PostgresServer> postgres;
    static void SetUpTestSuite()
    {
        postgres = std::make_unique<PostgresServer>();
        postgres->createDatabase("dncshop");
    }
    static void TearDownTestSuite() { postgres.reset(); }

    // Created per test, so a PC name such as "pc-a" gets a fresh settings file in each test.
    TempDir dir;

    // A DNC PC: its settings file with the shop's server and the machine on `device`.
    std::string pcSettings(const std::string& pc, const std::string& device, const std::string& machine = "Общий станок")
    {
        // The file name comes from the PC name alone, so calling this again with the same name
        // rewrites the same file; shopSend does this for "office" on every call.
        const std::string settings = dir.file(pc + ".ini");
        std::string error;
        const auto shop = kv::ShopConnection::parse(postgres->uri("dncshop"), error);
        EXPECT_TRUE(shop) << error;
        kv::TIniFile ini(settings);
        EXPECT_TRUE(ini.WriteValues(shop->values()));
        // The PC name is what other servers and the shop's view report as the line's owner; test 1
        // looks for "pc-a" and "pc-b" in them.
        EXPECT_TRUE(ini.WriteValues({{"Shop", "PcName", pc}}));
        // With no device the PC only knows the shop's server and serves no line, as the office in
        // shopSend does.
        if (device.empty()) return settings;
        kv::Machine m = kv::newMachine(machine);
        m.line.device = device;
        m.dnc.requestDelaySeconds = 0;
        m.line.rate = 115200;
        m.line.receiveIdleSeconds = 1;
        m.dnc.served = true;
        // One receive directory per PC, so a kept program shows which server took it; test 1 reads
        // "pc-b-received".
        m.dnc.receiveDir = dir.file(pc + "-received");
        EXPECT_TRUE(kv::writeMachines(ini, {m}));
        return settings;
    }
    // Empty when the control socket does not answer or does not list the machine yet, so a waitFor
    // on a state keeps polling.
    static std::string state(DncProcess& dnc)
    {
        const auto line = dnc.line("Общий станок");
        return line ? line->state : std::string();
    }
    // Runs the tool against the shop's view. Its output is tab-separated rows of machine, PC, port
    // and state, as test 1 checks.
    ToolRun shopStatus(const std::string& settings) { return kvtool({"--settings", settings, "dnc", "status", "--shop"}); }
    // A send queued through the shop's server from a PC with no line, waiting for its outcome.
    ToolRun shopSend(const std::string& machine, const std::string& file, int waitSeconds = 20)
    {
        // The office's settings are rewritten with no machine on each call. `--wait` bounds the
        // wait for delivery: exit 0 once delivered, 2 when not delivered in time, as the later
        // tests expect.
        return kvtool({"--settings", pcSettings("office", ""), "dnc", "send", "--shop", machine, file, "--wait", std::to_string(waitSeconds)});
    }
    // What the machine's end of a pty brings until it has been quiet for a while.
    static std::string arrived(PtyPair& pty, int quietMs = 700)
    {
        std::string got;
        auto last = std::chrono::steady_clock::now();
        // The quiet clock restarts on every non-empty read. The call therefore returns quietMs
        // after the last byte, and lasts at least quietMs even when nothing comes; arrived(lathe,
        // 200) is a 200 ms check for silence.
        while (std::chrono::steady_clock::now() - last < std::chrono::milliseconds(quietMs)) {
            const std::string more = pty.receive(1, 20);
            if (!more.empty()) {
                got += more;
                last = std::chrono::steady_clock::now();
            }
        }
        return got;
    }
};

TEST_F(DncThroughTheShop, OnlyOneServerDrivesASharedLineAndTheOtherTakesItWhenTheFirstDies)
{
    PtyPair first, second;
    const std::string settingsA = pcSettings("pc-a", first.path()), settingsB = pcSettings("pc-b", second.path());
    auto a = std::make_unique<DncProcess>(settingsA, dir.file("a.sock"));
    // a must hold the line before b starts, so that b finds it taken and reports "elsewhere"
    // rather than racing for it.
    ASSERT_TRUE(waitFor([&] { return state(*a) == "listening"; }, 10000)) << a->said();
    DncProcess b(settingsB, dir.file("b.sock"));
    ASSERT_TRUE(waitFor([&] { return state(b) == "elsewhere"; }, 10000)) << b.said();
    // b's own status names the owner in its text.
    EXPECT_NE(b.line("Общий станок")->text.find("pc-a"), std::string::npos) << b.line("Общий станок")->text;

    // The shop sees the line at pc-a, listening.
    ASSERT_TRUE(waitFor([&] { return shopStatus(settingsB).out.find("слушает") != std::string::npos; }, 5000)) << shopStatus(settingsB).out;
    const ToolRun seen = shopStatus(settingsB);
    // rfind with position 0 is a starts-with check: the first row is the shared machine at pc-a.
    EXPECT_EQ(seen.out.rfind("Общий станок\tpc-a #", 0), 0u) << seen.out;
    EXPECT_NE(seen.out.find("\t" + first.path() + "\tслушает\t"), std::string::npos) << seen.out;

    // The owner is killed: the other takes the line within the bound.
    a->signal(SIGKILL);
    // waitExit reaps the process and sets its pid to -1, so the destructor does not signal it
    // again.
    a->waitExit(5000);
    // The takeover bound is measured from a's reaping: b must reach "listening" within 3 s of it.
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return state(b) == "listening"; }, 10000)) << b.said();
    EXPECT_LE(std::chrono::steady_clock::now() - killed, std::chrono::seconds(3));
    // pc-a's settings still reach the shop after its server died; any PC's settings give the same
    // view.
    EXPECT_TRUE(waitFor([&] { return shopStatus(settingsA).out.find("pc-b") != std::string::npos; }, 5000)) << shopStatus(settingsA).out;
    // And serves it: a punched program is kept by pc-b.
    second.send("%\nO321\nM30\n%\n");
    EXPECT_TRUE(waitFor([&] { return readFile(dir.file("pc-b-received") + "/O0321.nc") == "%\nO321\nM30\n%\n"; }, 5000));
}

TEST_F(DncThroughTheShop, WithoutTheShopsServerTheLinesAreServedAndAStoppedServerMarksThemStale)
{
    PtyPair pty;
    const std::string settings = pcSettings("pc-c", pty.path());
    // A server that is not there: the line is served all the same.
    kv::TIniFile ini(settings);
    std::string error;
    // Port 1 on the loopback, where the test's PostgreSQL is not listening, so the shop's server
    // is unreachable.
    const auto away = kv::ShopConnection::parse("postgresql://kvloader@127.0.0.1:1/dncshop", error);
    ASSERT_TRUE(away) << error;
    // Only the connection values are overwritten; the machine written by pcSettings stays in the
    // same file.
    ASSERT_TRUE(ini.WriteValues(away->values()));
    {
        // Scoped so that the first kvdnc is stopped and reaped before the second starts on the
        // same c.sock.
        DncProcess dnc(settings, dir.file("c.sock"));
        EXPECT_TRUE(waitFor([&] { return state(dnc) == "listening"; }, 10000)) << dnc.said();
        dnc.signal(SIGTERM);
        // Exit status 0 after SIGTERM; a death by signal would read 128 plus the signal number
        // from waitExit.
        EXPECT_EQ(dnc.waitExit(5000), 0);
    }
    // With the server: stopped, its line is stale in the shop's view.
    const auto shop = kv::ShopConnection::parse(postgres->uri("dncshop"), error);
    ASSERT_TRUE(ini.WriteValues(shop->values()));
    DncProcess dnc(settings, dir.file("c.sock"));
    // pc-c appearing in the shop's view shows the server has registered its line there before it
    // is stopped.
    ASSERT_TRUE(waitFor([&] { return shopStatus(settings).out.find("pc-c") != std::string::npos; }, 10000)) << dnc.said();
    dnc.signal(SIGTERM);
    EXPECT_EQ(dnc.waitExit(5000), 0);
    const ToolRun seen = shopStatus(settings);
    // After a clean stop the line is not dropped from the shop's view; it is shown with this stale
    // text.
    EXPECT_NE(seen.out.find("нет связи с сервером DNC"), std::string::npos) << seen.out;
}

TEST_F(DncThroughTheShop, ASendFromAnyPcReachesTheRightMachineByteForByte)
{
    PtyPair lathe, mill;
    DncProcess a(pcSettings("pc-lathe", lathe.path(), "Токарный"), dir.file("a.sock"));
    DncProcess b(pcSettings("pc-mill", mill.path(), "Фрезерный"), dir.file("b.sock"));
    // line() is nullopt until the server lists the machine, so presence is checked before the
    // state.
    ASSERT_TRUE(waitFor([&] { return a.line("Токарный") && a.line("Токарный")->state == "listening"; }, 10000)) << a.said();
    ASSERT_TRUE(waitFor([&] { return b.line("Фрезерный") && b.line("Фрезерный")->state == "listening"; }, 10000)) << b.said();
    std::string program = "%\nO77\n";
    // About 3000 lines, so the program takes noticeably longer than one read to cross the pty.
    for (int i = 0; i < 3000; ++i) program += "N" + std::to_string(i) + " G01 X" + std::to_string(i % 50) + "\n";
    program += "M30\n%\n";
    writeFile(dir.file("O0077.nc"), program);
    // The machine reads as it comes, while the office waits for the outcome.
    for (int round = 0; round < 2; ++round) {
        std::string got;
        // shopSend blocks until the outcome, so the machine's end is read on its own thread. A 3 s
        // quiet gap lets slow stretches pass without ending the read.
        std::thread machine([&] { got = arrived(mill, 3000); });
        const ToolRun sent = shopSend("Фрезерный", dir.file("O0077.nc"));
        machine.join();
        EXPECT_EQ(sent.exitCode, 0) << sent.err << b.said();
        EXPECT_TRUE(got == program) << got.size() << " bytes of " << program.size();
    }
    // The lathe's pty stays silent: a send goes only to the machine it names.
    EXPECT_EQ(arrived(lathe, 200), "");
    EXPECT_EQ(postgres->query("dncshop", "SELECT count(*) FROM kvdnc_sends WHERE machine = 'Фрезерный' AND state = 'done'"), "2");
}

TEST_F(DncThroughTheShop, ASendQueuedWhileTheOwnerDiesIsDeliveredOnceByTheOther)
{
    PtyPair first, second;
    const std::string settingsA = pcSettings("pc-a", first.path()), settingsB = pcSettings("pc-b", second.path());
    DncProcess a(settingsA, dir.file("a.sock"));
    ASSERT_TRUE(waitFor([&] { return state(a) == "listening"; }, 10000)) << a.said();
    DncProcess b(settingsB, dir.file("b.sock"));
    ASSERT_TRUE(waitFor([&] { return state(b) == "elsewhere"; }, 10000)) << b.said();
    // Killed once b has seen the line taken; the send below is queued without waiting for b to
    // take over, so b must pick it up from the queue.
    a.signal(SIGKILL);
    a.waitExit(5000);
    writeFile(dir.file("O0005.nc"), "%\nO5\nG0 X0\nM30\n%\n");
    const ToolRun sent = shopSend("Общий станок", dir.file("O0005.nc"));
    EXPECT_EQ(sent.exitCode, 0) << sent.err << b.said();
    // Compared exactly, so a second delivery within the quiet window would show as doubled bytes.
    EXPECT_EQ(arrived(second), "%\nO5\nG0 X0\nM30\n%\n");
    EXPECT_EQ(arrived(first, 200), "");
}

TEST_F(DncThroughTheShop, ASendForAMachineNobodyServesWaitsAndSaysSo)
{
    writeFile(dir.file("O0006.nc"), "%\nO6\nM30\n%\n");
    // A 2 s wait for a machine no server has: the tool must give up, and its message carries the
    // same 2 seconds.
    const ToolRun sent = shopSend("Никем не обслуживаемый", dir.file("O0006.nc"), 2);
    EXPECT_EQ(sent.exitCode, 2) << sent.err;
    EXPECT_NE(sent.err.find("ждёт"), std::string::npos) << sent.err;
    EXPECT_NE(sent.err.find("не доставлено за 2 с"), std::string::npos) << sent.err;
}

TEST_F(DncThroughTheShop, AShopServerStoppedForAWhileCostsTheLinesNothingAndLosesNoSend)
{
    PtyPair pty;
    const std::string settings = pcSettings("pc-s", pty.path(), "Станок S");
    DncProcess dnc(settings, dir.file("s.sock"));
    const auto listening = [&] { return dnc.line("Станок S") && dnc.line("Станок S")->state == "listening"; };
    ASSERT_TRUE(waitFor(listening, 10000)) << dnc.said();
    // Three sends queued, the machine slow to take them: then the server stops for 20 s.
    std::vector<std::string> programs;
    for (int n = 1; n <= 3; ++n) {
        programs.push_back("%\nO" + std::to_string(n) + "\n(SEND " + std::to_string(n) + ")\nM30\n%\n");
        writeFile(dir.file("s" + std::to_string(n) + ".nc"), programs.back());
        // Without `--wait`, exit 0 only means the send was queued.
        EXPECT_EQ(kvtool({"--settings", pcSettings("office", ""), "dnc", "send", "--shop", "Станок S", dir.file("s" + std::to_string(n) + ".nc")})
                      .exitCode,
                  0);
    }
    // The first program is read before the pause, so the second and third are still pending when
    // the server stops.
    std::string got = pty.receive(programs[0].size(), 5000);
    postgres->pause();
    // The line serves on: a punched program is kept meanwhile.
    pty.send("%\nO900\nM30\n%\n");
    EXPECT_TRUE(waitFor([&] { return readFile(dir.file("pc-s-received") + "/O0900.nc") == "%\nO900\nM30\n%\n"; }, 5000)) << dnc.said();
    EXPECT_TRUE(listening());
    std::this_thread::sleep_for(std::chrono::seconds(20));
    postgres->resume();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Reads until all three programs' bytes are in or 30 s pass. The following arrived call then
    // catches anything extra, so a repeated send fails the comparison.
    while (got.size() < programs[0].size() + programs[1].size() + programs[2].size() && std::chrono::steady_clock::now() < end)
        got += pty.receive(1, 100);
    got += arrived(pty, 1500);
    EXPECT_EQ(got, programs[0] + programs[1] + programs[2]) << dnc.said();
    // The failure message lists every send's state and outcome for this machine.
    EXPECT_TRUE(waitFor([&] { return postgres->query("dncshop", "SELECT count(*) FROM kvdnc_sends WHERE machine = 'Станок S' AND state = 'done'") == "3"; },
                        10000))
        << postgres->query("dncshop", "SELECT string_agg(state || ': ' || outcome, '; ') FROM kvdnc_sends WHERE machine = 'Станок S'");
}

TEST_F(DncThroughTheShop, TheRolesLetPcsQueueSendsAndOnlyDncServersTakeThem)
{
    // The tables exist (made by a DNC server), then the shop's roles as the README sets them up.
    PtyPair pty;
    {
        // Run once only so that its server creates the tables. The scope ends it before the roles
        // are granted on them.
        DncProcess dnc(pcSettings("pc-r", pty.path(), "Станок R"), dir.file("r.sock"));
        ASSERT_TRUE(waitFor([&] { return dnc.line("Станок R") && dnc.line("Станок R")->state == "listening"; }, 10000)) << dnc.said();
    }
    // The server role may read, add and change lines and read and change sends. The sender role
    // may read lines, read and add sends, and use the id sequence. Both may read kvloader_schema.
    for (const char* statement :
         {"CREATE ROLE kvdnc_server LOGIN PASSWORD 'server'", "CREATE ROLE kvdnc_sender LOGIN PASSWORD 'sender'",
          "GRANT SELECT, INSERT, UPDATE ON kvdnc_lines TO kvdnc_server", "GRANT SELECT, UPDATE ON kvdnc_sends TO kvdnc_server",
          "GRANT SELECT ON kvdnc_lines TO kvdnc_sender", "GRANT SELECT, INSERT ON kvdnc_sends TO kvdnc_sender",
          "GRANT USAGE ON SEQUENCE kvdnc_sends_id_seq TO kvdnc_sender", "GRANT SELECT ON kvloader_schema TO kvdnc_server, kvdnc_sender"})
        postgres->query("dncshop", statement);
    // A connection as the given role on the test server's port; on a parse failure the test is
    // marked failed and a default connection is returned.
    const auto as = [](const std::string& user, const std::string& password) {
        std::string error;
        auto connection = kv::ShopConnection::parse(
            "postgresql://" + user + ":" + password + "@127.0.0.1:" + std::to_string(postgres->port()) + "/dncshop", error);
        EXPECT_TRUE(connection) << error;
        return connection.value_or(kv::ShopConnection{});
    };
    kv::ShopServer sender(as("kvdnc_sender", "sender")), server(as("kvdnc_server", "server"));
    // prepareDncTables has to succeed for both roles, with only the rights granted above, since
    // the tables already exist.
    ASSERT_TRUE(sender.open() && kv::prepareDncTables(sender)) << sender.error();
    ASSERT_TRUE(server.open() && kv::prepareDncTables(server)) << server.error();
    const auto id = kv::queueDncSend(sender, "Станок R", "O1.nc", "%\nO1\nM30\n%\n", false, "office");
    ASSERT_TRUE(id) << sender.error();
    std::optional<kv::ShopSend> taken;
    // Taking a send needs UPDATE on kvdnc_sends, which the sender lacks; its error must contain
    // "отказ".
    EXPECT_FALSE(kv::takeDncSend(sender, "Станок R", "office", taken)) << "a PC that sends cannot take a send";
    EXPECT_NE(sender.error().find("отказ"), std::string::npos) << sender.error();
    // The connection is opened again before its next use after the refused call.
    ASSERT_TRUE(sender.open());
    // The server role has no INSERT on kvdnc_sends.
    EXPECT_FALSE(kv::queueDncSend(server, "Станок R", "O2.nc", "x", false, "server")) << "a DNC server does not queue";
    ASSERT_TRUE(server.open());
    // The server takes the send that the sender queued; id and bytes match.
    ASSERT_TRUE(kv::takeDncSend(server, "Станок R", "pc-r", taken)) << server.error();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, *id);
    EXPECT_EQ(taken->bytes, "%\nO1\nM30\n%\n");
    EXPECT_TRUE(kv::dncSendState(sender, *id)) << "the sender follows its send";
}

}  // namespace
