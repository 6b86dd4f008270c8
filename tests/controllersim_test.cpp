// kvtool against the simulated controller: each channel end to end.
#include "controllersimulator.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>

namespace {

// A path on the controller. controller.file turns such a path into one on the simulator's own
// disk, so the tests plant and read programs there directly, bypassing FTP.
const std::string Programs = "/mroot/work/programm";

// "Фланец.nc" as the controller stores it: code page 1251.
const std::string FlangeOnDisk = "\xD4\xEB\xE0\xED\xE5\xF6.nc";

// One simulator serves the whole round: a listing, a load of a local file with a Cyrillic name,
// then a save of a program the controller already holds.
TEST(ControllerSimulatorFtp, LogOnListLoadAndSave)
{
    ControllerSimulator controller;
    const ToolRun listing = kvtool({"ftp", controller.ftpAddress(), "ls"});
    ASSERT_EQ(listing.exitCode, 0) << listing.err;
    // A listing line is kind, size and name, separated by tabs; O1000.nc is one of the programs
    // the simulator starts with.
    EXPECT_NE(listing.out.find("file\t263\tO1000.nc\n"), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find("\tФланец.nc\n"), std::string::npos) << "names are read from code page 1251";
    // waitForEvent gives the event's line, so a non-empty result means the simulator logged it.
    EXPECT_FALSE(controller.waitForEvent("ftp log-on tech").empty());

    TempDir local;
    const std::string part = local.file("Вал.nc");
    writeFile(part, "%\nO3000\nM30\n%\n");
    const ToolRun load = kvtool({"ftp", controller.ftpAddress(), "put", part});
    ASSERT_EQ(load.exitCode, 0) << load.err;
    // The expected path spells the local name in code page 1251 bytes, so this checks the name was
    // recoded on the way in, not only the content.
    EXPECT_EQ(readFile(controller.file(Programs + "/\xC2\xE0\xEB.nc").string()), "%\nO3000\nM30\n%\n")
        << "stored under its 1251 name";

    // The name is given in UTF-8, and the saved bytes must equal those of the file stored under
    // its 1251 name.
    const ToolRun save = kvtool({"ftp", controller.ftpAddress(), "get", "Фланец.nc", local.file("saved.nc")});
    ASSERT_EQ(save.exitCode, 0) << save.err;
    EXPECT_EQ(readFile(local.file("saved.nc")), readFile(controller.file(Programs + "/" + FlangeOnDisk).string()));
}

TEST(ControllerSimulatorCommands, AReadOnlyHomeRefusesALoadUntilRemountedWritable)
{
    ControllerSimulator controller;
    const auto command = [&](const std::string& line) {
        // kvtool's exit status for one line sent to the simulator's command port on the loopback
        // address.
        return kvtool({"cmd", "-P", std::to_string(controller.commandPort()), "127.0.0.1", line}).exitCode;
    };
    const std::string installed = controller.file("/home/update.upd").string();
    writeFile(installed, "old package");
    TempDir local;
    writeFile(local.file("update.upd"), "new package");
    const std::vector<std::string> load = {"ftp", controller.ftpAddress(), "-u", "root", "put", local.file("update.upd")};

    // With /home remounted read-only, the load below must be refused by the server, and the
    // installed package must keep its old bytes.
    ASSERT_EQ(command("mount /home -o remount,ro"), 0);
    EXPECT_FALSE(controller.waitForEvent("/home read-only").empty());
    const ToolRun refused = kvtool(load);
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.err.find("550 Read-only file system"), std::string::npos) << refused.err;
    EXPECT_EQ(readFile(installed), "old package");

    // Remounting read-write lets the same load through and replace the package.
    ASSERT_EQ(command("mount /home -o remount,rw,sync"), 0);
    EXPECT_FALSE(controller.waitForEvent("/home read-write").empty());
    EXPECT_EQ(kvtool(load).exitCode, 0);
    EXPECT_EQ(readFile(installed), "new package");

    // The simulator never runs a line it does not know, and says so with
    // its status: kvtool reports the command as not done.
    EXPECT_EQ(command("rm -rf /"), 1);
    // The event quotes the refused line, hence the escaped quotes.
    EXPECT_FALSE(controller.waitForEvent("\"rm -rf /\": not run").empty());
}

// A program larger than the controller's buffer, sent faster than the
// controller drains it: the flow control must hold the sender.
std::string longProgram()
{
    // Blocks grow from 25 bytes (N0) to 27 (N100 on); after the 15-byte head the loop stops at
    // 6007 bytes, after block N225, and the finished program is 6013 bytes. The build is
    // deterministic, so the later calls give the same text.
    std::string program = "%\nO4321 (LONG)\n";
    for (int block = 0; program.size() < 6000; ++block) program += "N" + std::to_string(block) + " G01 X10.5 Y-3.25 F200\n";
    return program + "M30\n%\n";
}

TEST(ControllerSimulatorSerial, ASentProgramIsStoredWholeAndListedOverFtp)
{
    // Each flow control mode gets a fresh simulator, so neither run sees the other's stored file.
    for (const std::string flow : {"xonxoff", "rtscts"}) {
        SCOPED_TRACE(flow);
        ControllerSimulator controller({"--flow", flow, "--drain-rate", "3000", "--idle", "0.5"});
        TempDir local;
        writeFile(local.file("long.nc"), longProgram());
        const ToolRun send = kvtool({"send", controller.serialPath(), local.file("long.nc"), "-f", flow});
        ASSERT_EQ(send.exitCode, 0) << send.err;
        const std::string stored = controller.waitForEvent("serial received");
        // The event names the file by its O number and gives the byte count, which must be the
        // whole program's.
        EXPECT_NE(stored.find("O4321.nc (" + std::to_string(longProgram().size()) + " bytes)"), std::string::npos) << stored;
        // Any mention of lost bytes means the flow control let the buffer overflow.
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
    // Equal bytes mean that whatever the punch sends before the program is not kept.
    EXPECT_EQ(readFile(local.file("got.nc")), readFile(controller.file(Programs + "/" + FlangeOnDisk).string()));
}

// What ./run --demo does: the loader on a settings file of its own,
// connecting at once.
TEST(ControllerSimulatorDemo, TheLoaderStartsOnTheNamedSettingsAndConnects)
{
    ControllerSimulator controller;
    TempDir home, demo;
    // The settings name the simulator as the only and current address; --connect makes the loader
    // log on at once.
    const std::string settings = demo.file("kvloader.ini");
    writeFile(settings, "[IPList]\nCount=1\nIP0=" + controller.ftpAddress() + "\nCurrent=0\n");
    // HOME is an empty temporary folder, so a settings file written to the default place would
    // show up there.
    const std::vector<std::string> environment = {"HOME=" + home.path().string(), "QT_QPA_PLATFORM=offscreen",
                                                  "PATH=/usr/bin:/bin"};
    std::string logOn;
    const ToolRun loader = runProgram(KVLOADER_PATH, {"--settings", settings, "--connect"}, &environment, [&](pid_t pid) {
        // The log-on is awaited for up to 30000, far longer than the other waits, to allow the
        // loader's start. Only then is it sent SIGTERM.
        logOn = controller.waitForEvent("ftp log-on tech", 30000);
        ::kill(pid, SIGTERM);
    });
    EXPECT_FALSE(logOn.empty());
    // Status 0 after SIGTERM: the loader ends cleanly and saves its state.
    EXPECT_EQ(loader.exitCode, 0) << loader.err;
    EXPECT_NE(readFile(settings).find("[Loading]"), std::string::npos) << "the window's state goes to the named file";
    // Nothing went to the default settings path under HOME.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".config/kvloader/kvloader.ini"));
}

// One FTP command on a session of its own, as any local user could send it:
// the reply's first line.
std::string ftpReplyTo(const std::string& address, const std::string& password, const std::string& command)
{
    Poco::Net::StreamSocket control{Poco::Net::SocketAddress(address)};
    control.setReceiveTimeout(Poco::Timespan(10, 0));
    std::string pending;
    const auto reply = [&] {
        for (;;) {
            const auto end = pending.find("\r\n");
            if (end != std::string::npos) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 2);
                // FTP continuation lines carry '-' after the three-digit code. Only a line with a
                // space there ends a reply; the others are skipped.
                if (line.size() >= 4 && line[3] == ' ') return line;
                continue;
            }
            char buffer[512];
            const int n = control.receiveBytes(buffer, sizeof buffer);
            // End of stream yields "closed" instead of a reply, so callers always get a string.
            if (n <= 0) return std::string("closed");
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    };
    const auto send = [&](const std::string& line) {
        const std::string bytes = line + "\r\n";
        control.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
        return reply();
    };
    // Reads the server's greeting before anything is sent.
    reply();
    send("USER tech");
    const std::string loggedOn = send("PASS " + password);
    // A failed log-on returns its own reply, so the command is sent only after a 230.
    if (loggedOn.rfind("230", 0) != 0) return loggedOn;
    return send(command);
}

// Its FTP users can log on and store, never change permissions; what they
// store is not executable and the disk is private to the simulator's user.
TEST(ControllerSimulatorSafety, APasswordAndNoPermissionChanges)
{
    ControllerSimulator controller({"--password", "s3cret"});
    // Without -p the log-on gets 530 and kvtool ends with status 1.
    const ToolRun refused = kvtool({"--no-journal", "ftp", controller.ftpAddress(), "ls"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("530"), std::string::npos) << refused.err;

    TempDir local;
    // The local file is made executable, so the check below shows the server dropped those bits.
    writeFile(local.file("tool"), "#!/bin/sh\nid\n");
    ::chmod(local.file("tool").c_str(), 0755);
    const ToolRun stored = kvtool({"--no-journal", "ftp", controller.ftpAddress(), "-p", "s3cret", "put", local.file("tool")});
    ASSERT_EQ(stored.exitCode, 0) << stored.err;
    struct stat info {};
    ASSERT_EQ(::stat(controller.file(Programs + "/tool").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0111, 0u) << "stored without execute bits";

    const std::string chmod = ftpReplyTo(controller.ftpAddress(), "s3cret", "SITE CHMOD 4755 tool");
    // Any 5xx reply counts as refused.
    EXPECT_EQ(chmod.substr(0, 1), "5") << chmod;
    ASSERT_EQ(::stat(controller.file(Programs + "/tool").c_str(), &info), 0);
    // 07111 also covers setuid, setgid and sticky bits, which the refused CHMOD 4755 would have
    // set.
    EXPECT_EQ(info.st_mode & 07111, 0u);
    ASSERT_EQ(::stat(controller.file("/").c_str(), &info), 0);
    // The simulator's root grants nothing to group or others.
    EXPECT_EQ(info.st_mode & 077, 0u) << "its disk is private";
}

// A bad event (a folder where a program goes, a request it cannot read) is
// said on its line, and the serial line goes on.
TEST(ControllerSimulatorSafety, TheSerialLineSurvivesABadEvent)
{
    ControllerSimulator controller({"--idle", "0.5", "--drain-rate", "20000"});
    // A folder occupies the name the planted program would be stored under, so storing it must
    // fail.
    std::filesystem::create_directory(controller.file(Programs + "/O5555.nc"));
    TempDir local;
    writeFile(local.file("planted.nc"), "%\nO5555\nM30\n%\n");
    writeFile(local.file("good.nc"), "%\nO1234\nM30\n%\n");
    ASSERT_EQ(kvtool({"--no-journal", "send", controller.serialPath(), local.file("planted.nc"), "-f", "xonxoff"}).exitCode, 0);
    EXPECT_FALSE(controller.waitForEvent("not stored").empty());
    // A request the simulator cannot parse; it must report it and keep serving.
    controller.request("hold \xC2\xB2");
    EXPECT_FALSE(controller.waitForEvent("unknown request").empty());
    // The serial line still stores a good program after both bad events.
    ASSERT_EQ(kvtool({"--no-journal", "send", controller.serialPath(), local.file("good.nc"), "-f", "xonxoff"}).exitCode, 0);
    EXPECT_FALSE(controller.waitForEvent("serial received O1234.nc").empty());
    EXPECT_EQ(readFile(controller.file(Programs + "/O1234.nc").string()), "%\nO1234\nM30\n%\n");
}

}  // namespace

namespace {

// A load confirms its copy before the rename: by the server's SHA-256, by
// reading it back, or by its size. A copy the server corrupted fails the load,
// and the old program keeps its name.
TEST(ControllerSimulatorVerify, ALoadIsConfirmedBeforeItTakesItsName)
{
    // Each case gives the simulator's flags, the --verify mode, whether the load must replace the
    // old program, and a phrase the error output must hold.
    const struct {
        std::vector<std::string> simulator;
        const char* verify;
        bool loaded;
        const char* said;
    } cases[] = {
        {{}, "best", true, "проверено по SHA-256 сервера"},
        {{"--no-hash"}, "best", true, "проверено чтением копии"},
        {{}, "size", true, "проверено по размеру"},
        {{"--corrupt", "O9.nc"}, "best", false, "Проверка не прошла: на станке записано содержимое с SHA-256"},
        {{"--corrupt", "O9.nc", "--no-hash"}, "best", false, "Проверка не прошла: на станке записано 13 байт, SHA-256"},
        {{"--corrupt", "O9.nc", "--no-hash"}, "read", false, "Проверка не прошла"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.verify) + (c.simulator.empty() ? "" : " " + c.simulator.back()));
        ControllerSimulator controller(c.simulator);
        TempDir local;
        // An old program under the same name shows whether a failed load left it in place.
        writeFile(controller.file(Programs + "/O9.nc").string(), "old program\n");
        // 13 bytes, the size the corrupted no-hash case reports.
        writeFile(local.file("O9.nc"), "%\nO9\nG0 X9\n%\n");
        const ToolRun put = kvtool({"--no-journal", "ftp", controller.ftpAddress(), "--verify", c.verify, "put", local.file("O9.nc")});
        EXPECT_EQ(put.exitCode, c.loaded ? 0 : 1) << put.err;
        EXPECT_NE(put.err.find(c.said), std::string::npos) << put.err;
        EXPECT_EQ(readFile(controller.file(Programs + "/O9.nc").string()), c.loaded ? readFile(local.file("O9.nc")) : "old program\n");
        // The temporary copy carries a ".kvload-" prefix, and it must be gone whether or not the
        // load was confirmed.
        for (const auto& entry : std::filesystem::directory_iterator(controller.file(Programs)))
            EXPECT_EQ(entry.path().filename().string().rfind(".kvload-", 0), std::string::npos) << "no copy is left behind";
        // A save is confirmed by the server's digest where it has one.
        const bool hashes = std::find(c.simulator.begin(), c.simulator.end(), "--no-hash") == c.simulator.end();
        // O1000.nc is never corrupted, so every save must succeed.
        const ToolRun get = kvtool({"ftp", controller.ftpAddress(), "--verify", c.verify, "get", "O1000.nc", local.file("got.nc")});
        EXPECT_EQ(get.exitCode, 0) << get.err;
        EXPECT_EQ(get.err.find("проверено по SHA-256 сервера") != std::string::npos, hashes) << get.err;
    }
}

}  // namespace
