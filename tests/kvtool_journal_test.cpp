// kvtool's transfers as the journal keeps them, against the simulated
// controller.
#include "controllersimulator.h"
#include "core/journal.h"
#include "core/sha256.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

namespace {

std::string sha256Of(const std::string& bytes)
{
    kv::Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    return digest.hex();
}

class KvtoolJournal : public ::testing::Test {
protected:
    TempDir data, local;
    ControllerSimulator controller {{"--idle", "0.5", "--drain-rate", "20000"}};

    void SetUp() override { ::setenv("XDG_DATA_HOME", data.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

    std::vector<kv::JournalEntry> entries() const
    {
        kv::Journal journal(data.file("kvloader/journal.sqlite3"));
        return journal.entries();
    }
};

TEST_F(KvtoolJournal, EachTransferIsRecordedWithTheDigestOfItsBytes)
{
    const std::string program = "%\nO7000 (JOURNAL)\nG00 X0\nM30\n%\n";
    writeFile(local.file("O7000.nc"), program);
    ASSERT_EQ(kvtool({"ftp", controller.ftpAddress(), "put", local.file("O7000.nc")}).exitCode, 0);
    ASSERT_EQ(kvtool({"ftp", controller.ftpAddress(), "get", "O1000.nc", local.file("saved.nc")}).exitCode, 0);
    ASSERT_EQ(kvtool({"send", controller.serialPath(), local.file("O7000.nc"), "-f", "xonxoff"}).exitCode, 0);
    ASSERT_EQ(kvtool({"cmd", "-P", std::to_string(controller.commandPort()), "127.0.0.1", "mount /home -o remount,ro"}).exitCode, 0);
    EXPECT_NE(kvtool({"ftp", controller.ftpAddress(), "-u", "root", "put", local.file("O7000.nc")}).exitCode, 0);
    const ToolRun stopped = kvtool({"recv", controller.serialPath(), local.file("got.nc")}, [](pid_t pid) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(pid, SIGINT);
    });
    EXPECT_EQ(stopped.exitCode, 130);
    EXPECT_EQ(kvtool({"ftp", controller.ftpAddress(), "--no-journal", "ls"}).exitCode, 0);
    EXPECT_EQ(kvtool({"--no-journal", "ftp", controller.ftpAddress(), "get", "O1001.nc", local.file("quiet.nc")}).exitCode, 0);

    const auto e = entries();
    ASSERT_EQ(e.size(), 6u);
    const struct {
        const char* channel;
        const char* direction;
        const char* result;
        std::string digestOf;
        std::string messagePart;
    } expected[] = {
        {"RS232", "from machine", "stopped", "", "Приём остановлен"},
        {"FTP", "to machine", "failed", "", "550 Read-only file system"},
        {"command", "to machine", "done", "", ""},
        {"RS232", "to machine", "done", program, ""},
        {"FTP", "from machine", "done", readFile(local.file("saved.nc")), ""},
        {"FTP", "to machine", "done", program, ""},
    };
    for (std::size_t i = 0; i < e.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(e[i].channel, expected[i].channel);
        EXPECT_EQ(e[i].direction, expected[i].direction);
        EXPECT_EQ(e[i].result, expected[i].result) << e[i].message;
        if (!expected[i].digestOf.empty()) {
            EXPECT_EQ(e[i].sha256, sha256Of(expected[i].digestOf));
            EXPECT_EQ(e[i].bytes, static_cast<std::int64_t>(expected[i].digestOf.size()));
        }
        EXPECT_NE(e[i].message.find(expected[i].messagePart), std::string::npos) << e[i].message;
        EXPECT_EQ(e[i].timeUtc.size(), 20u) << e[i].timeUtc;
    }
    EXPECT_EQ(e[5].localPath, local.file("O7000.nc"));
    EXPECT_EQ(e[5].expectedBytes, static_cast<std::int64_t>(program.size()));
    EXPECT_EQ(e[2].remoteName, "mount /home -o remount,ro");
    EXPECT_NE(e[3].machine.find(controller.serialPath() + " 57600 8N1 XON/XOFF"), std::string::npos) << e[3].machine;

    const ToolRun failedOnly = kvtool({"journal", "--failed"});
    EXPECT_EQ(failedOnly.exitCode, 0);
    EXPECT_EQ(std::count(failedOnly.out.begin(), failedOnly.out.end(), '\n'), 2) << failedOnly.out;
    const ToolRun csv = kvtool({"journal", "--machine", controller.ftpAddress(), "--csv"});
    EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 4) << "a header and three FTP entries:\n" << csv.out;
    EXPECT_EQ(kvtool({"journal", "--since", "yesterday"}).exitCode, 2);
}

}  // namespace
