// kvtool's verbs under SIGINT, SIGTERM and SIGHUP (the terminal closed under
// them): each ends within a second with
// 128 + signal and leaves no temporary file and no half-written target. The
// signal comes once the work is seen under way.
#include "ftpserver.h"
#include "ptypair.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A sparse file: large, cheap to make and to read.
void makeLargeFile(const std::string& path, off_t size)
{
    // ftruncate grows the empty file to the size without writing data. It reads back as zeros.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// rfind at position 0 is a starts-with test on each name directly in the folder. It is used to
// spot ".kvload" temporary copies.
bool holdsNameStartingWith(const fs::path& folder, const std::string& prefix)
{
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) return true;
    return false;
}

// Waits until `underWay` holds (at most 10 s), sends `signal`, and notes when.
std::function<void(pid_t)> signalWhen(const std::function<bool()>& underWay, int signal, Clock::time_point& sentAt)
{
    // underWay is copied in, and sentAt is taken by reference so the test can read it after kvtool
    // ends. The loop polls once per millisecond up to 10000 times, then signals whether or not the
    // work was seen.
    return [=, &sentAt](pid_t pid) {
        for (int i = 0; i < 10000 && !underWay(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The time is taken just before kill, so the one-second checks measure from the signal and
        // not from the start of the run.
        sentAt = Clock::now();
        ::kill(pid, signal);
    };
}

double secondsSince(Clock::time_point at) { return std::chrono::duration<double>(Clock::now() - at).count(); }

class KvtoolFtpOnSignal : public ::testing::Test {
protected:
    TempDir serverRoot, local;
    std::unique_ptr<FtpServerProcess> server;
    fs::path programs;

    void SetUp() override
    {
        makeControllerTree(serverRoot.path());
        programs = serverRoot.path() / "mroot/work/programm";
        server = std::make_unique<FtpServerProcess>(serverRoot.path().string());
    }
};

// With the journal the load passes through a digest; without, it goes by
// sendfile: both stop alike, whichever signal stops them.
TEST_F(KvtoolFtpOnSignal, AStoppedPutLeavesTheControllersFileAsItWas)
{
    // A 4 GiB file (4 << 30) keeps the upload under way long enough for the signal to arrive
    // mid-transfer.
    makeLargeFile(local.file("large.nc"), 4LL << 30);
    for (const auto& [journal, signal] : {std::pair{true, SIGINT}, std::pair{false, SIGHUP}}) {
        SCOPED_TRACE(journal ? "journal, SIGINT" : "--no-journal, SIGHUP");
        // The controller's copy is rewritten each round, so each round checks its own run.
        writeFile((programs / "large.nc").string(), "the program on the machine");
        std::vector<std::string> args = {"ftp", server->address(), "put", local.file("large.nc"), "/mroot/work/programm"};
        if (!journal) args.insert(args.begin(), "--no-journal");
        Clock::time_point sentAt;
        // The signal is sent once a ".kvload" temporary name appears in the target folder, showing
        // the upload has begun.
        const ToolRun put = kvtool(args, signalWhen([&] { return holdsNameStartingWith(programs, ".kvload"); }, signal, sentAt));
        EXPECT_LT(secondsSince(sentAt), 1.0);
        // 128 + signal: SIGINT (2) gives 130 and SIGHUP (1) gives 129.
        EXPECT_EQ(put.exitCode, 128 + signal) << put.err;
        EXPECT_EQ(readFile((programs / "large.nc").string()), "the program on the machine");
        EXPECT_FALSE(holdsNameStartingWith(programs, ".kvload")) << "the temporary copy is removed\n" << put.err;
    }
}

TEST_F(KvtoolFtpOnSignal, APutWithoutTheJournalIsByteExact)
{
    // Checks that the --no-journal upload path delivers every byte when it runs to completion.
    writeFile(local.file("big.bin"), bigFileContent());
    const ToolRun put = kvtool({"--no-journal", "ftp", server->address(), "put", local.file("big.bin"), "/mroot/work/programm"});
    ASSERT_EQ(put.exitCode, 0) << put.err;
    EXPECT_EQ(readFile((programs / "big.bin").string()), bigFileContent());
}

TEST_F(KvtoolFtpOnSignal, AStoppedGetLeavesTheLocalFileAsItWas)
{
    makeLargeFile((programs / "large.bin").string(), 4LL << 30);
    writeFile(local.file("large.bin"), "the copy on the PC");
    for (const int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        Clock::time_point sentAt;
        const ToolRun get = kvtool({"ftp", server->address(), "get", "/mroot/work/programm/large.bin", local.file("large.bin")},
                                   signalWhen([&] { return local.names().size() > 1; }, signal, sentAt));
        EXPECT_LT(secondsSince(sentAt), 1.0);
        EXPECT_EQ(get.exitCode, 128 + signal) << get.err;
        EXPECT_EQ(readFile(local.file("large.bin")), "the copy on the PC");
        // The list must be exactly {"large.bin"}, so no partial or temporary file may remain.
        EXPECT_EQ(local.names(), std::vector<std::string>{"large.bin"}) << "nothing is left beside it";
    }
}

TEST(KvtoolOnSignal, AReceptionCutByAClosedTerminalLeavesTheOldProgram)
{
    PtyPair pty;
    TempDir local;
    writeFile(local.file("O1.nc"), "the program on the PC");
    Clock::time_point sentAt;
    // Each poll writes a program fragment into the pty until a second local file appears. SIGHUP
    // then gives 128 + 1 = 129.
    const ToolRun recv = kvtool({"recv", pty.path(), local.file("O1.nc"), "-f", "none"}, signalWhen([&] {
                                    pty.send("O1\nG0 X1\n");
                                    return local.names().size() > 1;
                                }, SIGHUP, sentAt));
    EXPECT_LT(secondsSince(sentAt), 1.0);
    EXPECT_EQ(recv.exitCode, 129) << recv.err;
    EXPECT_EQ(readFile(local.file("O1.nc")), "the program on the PC");
    EXPECT_EQ(local.names(), std::vector<std::string>{"O1.nc"}) << "nothing is left beside it";
}

// A stopped backup keeps the files that arrived whole, their manifest, and no
// part of the one under way.
TEST_F(KvtoolFtpOnSignal, AStoppedBackupKeepsOnlyWholeFiles)
{
    // Two 64 MiB sparse files, so the backup stops between them or inside the second.
    fs::create_directory(programs / "big");
    makeLargeFile((programs / "big" / "first.bin").string(), 64LL << 20);
    makeLargeFile((programs / "big" / "second.bin").string(), 64LL << 20);
    const std::string backup = local.file("backup");
    // True once either file exists under its final name in the backup folder.
    const auto saved = [&] { return fs::exists(backup + "/first.bin") || fs::exists(backup + "/second.bin"); };
    Clock::time_point sentAt;
    const ToolRun run = kvtool({"ftp", server->address(), "backup", "/mroot/work/programm/big", backup},
                               signalWhen(saved, SIGINT, sentAt));
    EXPECT_LT(secondsSince(sentAt), 1.0);
    EXPECT_EQ(run.exitCode, 130) << run.err;
    EXPECT_NE(run.err.find("остановлено"), std::string::npos) << run.err;
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(backup)) kept.push_back(entry.path().filename().string());
    std::sort(kept.begin(), kept.end());
    // After sorting, "manifest.sha256" is second only if the kept file is first.bin ('f' < 'm' <
    // 's'). So this also requires first.bin to be the file that was saved.
    ASSERT_EQ(kept.size(), 2u) << "one whole file and the manifest, nothing half-saved";
    EXPECT_EQ(kept[1], "manifest.sha256");
    // 64 << 20 is 67108864 bytes, the full size, so the kept file is whole.
    EXPECT_EQ(fs::file_size(backup + "/" + kept[0]), 64ULL << 20);
    // sha256sum -c, run inside the backup folder, must accept every line of the manifest and
    // report no mismatch.
    EXPECT_EQ(std::system(("cd '" + backup + "' && sha256sum --quiet -c manifest.sha256").c_str()), 0);
}

TEST(KvtoolOnSignal, AStoppedPackLeavesNoPackage)
{
    TempDir local;
    makeLargeFile(local.file("large.bin"), (4LL << 30) - 1024);
    Clock::time_point sentAt;
    const ToolRun pack = kvtool({"pack", local.file("large.bin"), local.file("large.upd")},
                                signalWhen([&] { return local.names().size() > 1; }, SIGINT, sentAt));
    EXPECT_LT(secondsSince(sentAt), 1.0);
    EXPECT_EQ(pack.exitCode, 130) << pack.err;
    // Only the source may remain, with no package and no temporary file.
    EXPECT_EQ(local.names(), std::vector<std::string>{"large.bin"});
}

TEST(KvtoolOnSignal, AStoppedSendEndsWhileTheLineIsHeld)
{
    PtyPair pty;
    TempDir local;
    writeFile(local.file("big.nc"), std::string(400000, 'x'));
    Clock::time_point sentAt;
    std::string arrived;
    // One read of what has come, then no more: the line fills and holds the
    // send (a drain that reads for as long as bytes come could take the
    // whole file before the signal).
    const ToolRun send = kvtool({"send", pty.path(), local.file("big.nc"), "--drip", "-f", "xonxoff"},
                                signalWhen([&] { return (arrived += pty.receive(1, 0)).size() > 0; }, SIGTERM, sentAt));
    EXPECT_LT(secondsSince(sentAt), 1.0);
    // SIGTERM is 15, so the exit code is 128 + 15 = 143.
    EXPECT_EQ(send.exitCode, 143) << send.err;
    EXPECT_NE(send.err.find("Передача остановлена"), std::string::npos) << "[" << send.err << "]";
}

// A verb with nothing to undo ends at once, with the same status: a command
// to a service that takes the connection and never answers.
TEST(KvtoolOnSignal, AVerbWithNothingToUndoEndsAtOnce)
{
    // Bound to loopback with port 0, so the kernel picks a free port, and getsockname reads it
    // back. The kernel completes the connect through the listen backlog of 4, but nothing ever
    // accepts or answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    Clock::time_point sentAt;
    const ToolRun command = kvtool({"cmd", "-P", std::to_string(ntohs(address.sin_port)), "127.0.0.1", "sync"},
                                   signalWhen(
                                       [] {
                                           // The predicate waits 300 ms and then reports true, so
                                           // the signal arrives while cmd is waiting for a reply.
                                           std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                           return true;
                                       },
                                       SIGTERM, sentAt));
    ::close(silent);
    EXPECT_LT(secondsSince(sentAt), 1.0);
    EXPECT_EQ(command.exitCode, 143);
}

}  // namespace
