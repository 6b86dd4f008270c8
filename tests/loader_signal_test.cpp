// The loader as a program under termination signals.
#include "toolrun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace {

// The program itself: a box is open (the address refuses the connection);
// SIGTERM ends it within two seconds and its state is written. Two signals
// at once end it without writing anything.
TEST(LoaderOnSignal, EndsWithABoxOpenAndASecondSignalEndsItAtOnce)
{
    TempDir home;
    const std::vector<std::string> environment = {"HOME=" + home.path().string(), "QT_QPA_PLATFORM=offscreen",
                                                  "PATH=/usr/bin:/bin"};
    const std::string settings = home.file("kvloader.ini");
    const std::string before = "[IPList]\nCount=1\nIP0=127.0.0.1:1\nCurrent=0\n";

    writeFile(settings, before);
    std::chrono::steady_clock::time_point signalledAt;
    const ToolRun one = runProgram(KVLOADER_PATH, {"--settings", settings, "--connect"}, &environment, [&](pid_t pid) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        signalledAt = std::chrono::steady_clock::now();
        ::kill(pid, SIGTERM);
    });
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - signalledAt).count(), 2.0);
    EXPECT_EQ(one.exitCode, 0) << one.err;
    EXPECT_NE(readFile(settings).find("[Loading]"), std::string::npos) << "the state is written";

    // Stopped, two different signals are both pending; on waking the second
    // one finds the first still being handled.
    writeFile(settings, before);
    const ToolRun two = runProgram(KVLOADER_PATH, {"--settings", settings, "--connect"}, &environment, [&](pid_t pid) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ::kill(pid, SIGSTOP);
        ::kill(pid, SIGINT);
        ::kill(pid, SIGTERM);
        ::kill(pid, SIGCONT);
    });
    EXPECT_TRUE(two.exitCode == 128 + SIGINT || two.exitCode == 128 + SIGTERM) << two.exitCode;
    EXPECT_EQ(readFile(settings), before) << "nothing is written after the second signal";
}

}  // namespace
