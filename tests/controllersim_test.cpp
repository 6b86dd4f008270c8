// kvtool against the simulated controller: each channel end to end.
#include "controllersimulator.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace {

const std::string Programs = "/mroot/work/programm";

// "Фланец.nc" as the controller stores it: code page 1251.
const std::string FlangeOnDisk = "\xD4\xEB\xE0\xED\xE5\xF6.nc";

TEST(ControllerSimulatorFtp, LogOnListLoadAndSave)
{
    ControllerSimulator controller;
    const ToolRun listing = kvtool({"ftp", controller.ftpAddress(), "ls"});
    ASSERT_EQ(listing.exitCode, 0) << listing.err;
    EXPECT_NE(listing.out.find("file\t263\tO1000.nc\n"), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find("\tФланец.nc\n"), std::string::npos) << "names are read from code page 1251";
    EXPECT_FALSE(controller.waitForEvent("ftp log-on tech").empty());

    TempDir local;
    const std::string part = local.file("Вал.nc");
    writeFile(part, "%\nO3000\nM30\n%\n");
    const ToolRun load = kvtool({"ftp", controller.ftpAddress(), "put", part});
    ASSERT_EQ(load.exitCode, 0) << load.err;
    EXPECT_EQ(readFile(controller.file(Programs + "/\xC2\xE0\xEB.nc").string()), "%\nO3000\nM30\n%\n")
        << "stored under its 1251 name";

    const ToolRun save = kvtool({"ftp", controller.ftpAddress(), "get", "Фланец.nc", local.file("saved.nc")});
    ASSERT_EQ(save.exitCode, 0) << save.err;
    EXPECT_EQ(readFile(local.file("saved.nc")), readFile(controller.file(Programs + "/" + FlangeOnDisk).string()));
}

TEST(ControllerSimulatorCommands, AReadOnlyHomeRefusesALoadUntilRemountedWritable)
{
    ControllerSimulator controller;
    const auto command = [&](const std::string& line) {
        return kvtool({"cmd", "-P", std::to_string(controller.commandPort()), "127.0.0.1", line}).exitCode;
    };
    const std::string installed = controller.file("/home/update.upd").string();
    writeFile(installed, "old package");
    TempDir local;
    writeFile(local.file("update.upd"), "new package");
    const std::vector<std::string> load = {"ftp", controller.ftpAddress(), "-u", "root", "put", local.file("update.upd")};

    ASSERT_EQ(command("mount /home -o remount,ro"), 0);
    EXPECT_FALSE(controller.waitForEvent("/home read-only").empty());
    const ToolRun refused = kvtool(load);
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.err.find("550 Read-only file system"), std::string::npos) << refused.err;
    EXPECT_EQ(readFile(installed), "old package");

    ASSERT_EQ(command("mount /home -o remount,rw,sync"), 0);
    EXPECT_FALSE(controller.waitForEvent("/home read-write").empty());
    EXPECT_EQ(kvtool(load).exitCode, 0);
    EXPECT_EQ(readFile(installed), "new package");

    // The simulator never runs a line it does not know, and says so with
    // its status: kvtool reports the command as not done.
    EXPECT_EQ(command("rm -rf /"), 1);
    EXPECT_FALSE(controller.waitForEvent("\"rm -rf /\": not run").empty());
}

// A program larger than the controller's buffer, sent faster than the
// controller drains it: the flow control must hold the sender.
std::string longProgram()
{
    std::string program = "%\nO4321 (LONG)\n";
    for (int block = 0; program.size() < 6000; ++block) program += "N" + std::to_string(block) + " G01 X10.5 Y-3.25 F200\n";
    return program + "M30\n%\n";
}

TEST(ControllerSimulatorSerial, ASentProgramIsStoredWholeAndListedOverFtp)
{
    for (const std::string flow : {"xonxoff", "rtscts"}) {
        SCOPED_TRACE(flow);
        ControllerSimulator controller({"--flow", flow, "--drain-rate", "3000", "--idle", "0.5"});
        TempDir local;
        writeFile(local.file("long.nc"), longProgram());
        const ToolRun send = kvtool({"send", controller.serialPath(), local.file("long.nc"), "-f", flow});
        ASSERT_EQ(send.exitCode, 0) << send.err;
        const std::string stored = controller.waitForEvent("serial received");
        EXPECT_NE(stored.find("O4321.nc (" + std::to_string(longProgram().size()) + " bytes)"), std::string::npos) << stored;
        EXPECT_EQ(stored.find("lost"), std::string::npos) << stored;
        EXPECT_EQ(readFile(controller.file(Programs + "/O4321.nc").string()), longProgram());
        const ToolRun listing = kvtool({"ftp", controller.ftpAddress(), "ls"});
        EXPECT_NE(listing.out.find("\tO4321.nc\n"), std::string::npos) << listing.out;
    }
}

TEST(ControllerSimulatorSerial, APunchedProgramIsReceivedWithoutItsLeader)
{
    ControllerSimulator controller;
    TempDir local;
    const ToolRun receive = kvtool({"recv", controller.serialPath(), local.file("got.nc"), "-f", "xonxoff", "--idle", "1"},
                                   [&](pid_t) { controller.request("punch Фланец.nc"); });
    ASSERT_EQ(receive.exitCode, 0) << receive.err;
    EXPECT_FALSE(controller.waitForEvent("serial punched Фланец.nc").empty());
    EXPECT_EQ(readFile(local.file("got.nc")), readFile(controller.file(Programs + "/" + FlangeOnDisk).string()));
}

// What ./run --demo does: the loader on a settings file of its own,
// connecting at once.
TEST(ControllerSimulatorDemo, TheLoaderStartsOnTheNamedSettingsAndConnects)
{
    ControllerSimulator controller;
    TempDir home, demo;
    const std::string settings = demo.file("kvloader.ini");
    writeFile(settings, "[IPList]\nCount=1\nIP0=" + controller.ftpAddress() + "\nCurrent=0\n");
    const std::vector<std::string> environment = {"HOME=" + home.path().string(), "QT_QPA_PLATFORM=offscreen",
                                                  "PATH=/usr/bin:/bin"};
    std::string logOn;
    const ToolRun loader = runProgram(KVLOADER_PATH, {"--settings", settings, "--connect"}, &environment, [&](pid_t pid) {
        logOn = controller.waitForEvent("ftp log-on tech", 30000);
        ::kill(pid, SIGTERM);
    });
    EXPECT_FALSE(logOn.empty());
    EXPECT_EQ(loader.exitCode, 0) << loader.err;
    EXPECT_NE(readFile(settings).find("[Loading]"), std::string::npos) << "the window's state goes to the named file";
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".config/kvloader/kvloader.ini"));
}

}  // namespace
