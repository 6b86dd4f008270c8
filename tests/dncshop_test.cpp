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
#include "toolrun.h"
#include "waitfor.h"

#include <gtest/gtest.h>

namespace {

class DncThroughTheShop : public ::testing::Test {
protected:
    static inline std::unique_ptr<PostgresServer> postgres;
    static void SetUpTestSuite()
    {
        postgres = std::make_unique<PostgresServer>();
        postgres->createDatabase("dncshop");
    }
    static void TearDownTestSuite() { postgres.reset(); }

    TempDir dir;

    // A DNC PC: its settings file with the shop's server and the machine on `device`.
    std::string pcSettings(const std::string& pc, const std::string& device)
    {
        const std::string settings = dir.file(pc + ".ini");
        std::string error;
        const auto shop = kv::ShopConnection::parse(postgres->uri("dncshop"), error);
        EXPECT_TRUE(shop) << error;
        kv::TIniFile ini(settings);
        EXPECT_TRUE(ini.WriteValues(shop->values()));
        EXPECT_TRUE(ini.WriteValues({{"Shop", "PcName", pc}}));
        kv::Machine m = kv::newMachine("Общий станок");
        m.line.device = device;
        m.line.rate = 115200;
        m.line.receiveIdleSeconds = 1;
        m.dnc.served = true;
        m.dnc.receiveDir = dir.file(pc + "-received");
        EXPECT_TRUE(kv::writeMachines(ini, {m}));
        return settings;
    }
    static std::string state(DncProcess& dnc)
    {
        const auto line = dnc.line("Общий станок");
        return line ? line->state : std::string();
    }
    ToolRun shopStatus(const std::string& settings) { return kvtool({"--settings", settings, "dnc", "status", "--shop"}); }
};

TEST_F(DncThroughTheShop, OnlyOneServerDrivesASharedLineAndTheOtherTakesItWhenTheFirstDies)
{
    PtyPair first, second;
    const std::string settingsA = pcSettings("pc-a", first.path()), settingsB = pcSettings("pc-b", second.path());
    auto a = std::make_unique<DncProcess>(settingsA, dir.file("a.sock"));
    ASSERT_TRUE(waitFor([&] { return state(*a) == "listening"; }, 10000)) << a->said();
    DncProcess b(settingsB, dir.file("b.sock"));
    ASSERT_TRUE(waitFor([&] { return state(b) == "elsewhere"; }, 10000)) << b.said();
    EXPECT_NE(b.line("Общий станок")->text.find("pc-a"), std::string::npos) << b.line("Общий станок")->text;

    // The shop sees the line at pc-a, listening.
    ASSERT_TRUE(waitFor([&] { return shopStatus(settingsB).out.find("pc-a") != std::string::npos; }, 5000));
    const ToolRun seen = shopStatus(settingsB);
    EXPECT_EQ(seen.out.rfind("Общий станок\tpc-a #", 0), 0u) << seen.out;
    EXPECT_NE(seen.out.find("\t" + first.path() + "\tслушает\t"), std::string::npos) << seen.out;

    // The owner is killed: the other takes the line within the bound.
    a->signal(SIGKILL);
    a->waitExit(5000);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return state(b) == "listening"; }, 10000)) << b.said();
    EXPECT_LE(std::chrono::steady_clock::now() - killed, std::chrono::seconds(3));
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
    const auto away = kv::ShopConnection::parse("postgresql://kvloader@127.0.0.1:1/dncshop", error);
    ASSERT_TRUE(away) << error;
    ASSERT_TRUE(ini.WriteValues(away->values()));
    {
        DncProcess dnc(settings, dir.file("c.sock"));
        EXPECT_TRUE(waitFor([&] { return state(dnc) == "listening"; }, 10000)) << dnc.said();
        dnc.signal(SIGTERM);
        EXPECT_EQ(dnc.waitExit(5000), 0);
    }
    // With the server: stopped, its line is stale in the shop's view.
    const auto shop = kv::ShopConnection::parse(postgres->uri("dncshop"), error);
    ASSERT_TRUE(ini.WriteValues(shop->values()));
    DncProcess dnc(settings, dir.file("c.sock"));
    ASSERT_TRUE(waitFor([&] { return shopStatus(settings).out.find("pc-c") != std::string::npos; }, 10000)) << dnc.said();
    dnc.signal(SIGTERM);
    EXPECT_EQ(dnc.waitExit(5000), 0);
    const ToolRun seen = shopStatus(settings);
    EXPECT_NE(seen.out.find("нет связи с сервером DNC"), std::string::npos) << seen.out;
}

}  // namespace
