// A reception on a pty pair whose far end plays the controller sending a
// program: exact bytes, the tape leader, the quiet end, and a stop that
// leaves the old file whole.
#include "ordinaryuser.h"
#include "ptypair.h"
#include "serial/serialfilereceiver.h"
#include "serial/serialport.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <sys/stat.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using kv::ReceiveOptions;
using kv::SerialFileReceiver;
using kv::TSerialPort;

std::string program(std::size_t size)
{
    std::string bytes;
    for (std::size_t i = 0; bytes.size() < size; ++i) bytes += "N" + std::to_string(i) + " G01 X" + std::to_string(i % 97) + "\r\n";
    bytes.resize(size);
    return bytes;
}

class SerialReceive : public ::testing::Test {
protected:
    PtyPair pty;
    TempDir local;
    TSerialPort port;
    SerialFileReceiver receiver{port};
    std::optional<SerialFileReceiver::End> ended;
    std::string target = local.file("from-machine.nc");

    void SetUp() override
    {
        port.SetEventHandler(TSerialPort::Event::OnRxClusterEvent, [this](TSerialPort*) {
            if (port.NextClusterSize() >= 0) receiver.Received(port.ReadNextClusterAsString());
        });
        receiver.OnEnd = [this](SerialFileReceiver::End why) { ended = why; };
        port.SetCommPort(pty.path());
        port.SetActive(true);
        ASSERT_TRUE(port.GetActive());
    }

    // Serves the port until the reception ended or `ms` passed.
    void serve(int ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!ended && Clock::now() < end) {
            port.ProcessHandOvers();
            receiver.Tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
};

// The program arrives exactly; a leader of NULs is dropped unless kept; the
// line falling quiet ends the reception, however long it waited for the
// first byte.
TEST_F(SerialReceive, AProgramArrivesExactlyAndTheQuietLineEndsIt)
{
    const std::string sent = program(50000) + std::string(1, '\0') + "%";
    for (bool keepLeader : {false, true}) {
        SCOPED_TRACE(keepLeader ? "leader kept" : "leader dropped");
        ended.reset();
        ReceiveOptions options;
        options.idleMs = 200;
        options.keepLeader = keepLeader;
        ASSERT_TRUE(receiver.Begin(target, options)) << receiver.Error();
        serve(500);
        EXPECT_FALSE(ended) << "before the first byte the reception waits";
        std::thread machine([&] { pty.send(std::string(300, '\0') + sent); });
        serve(10000);
        machine.join();
        ASSERT_EQ(ended, SerialFileReceiver::End::QuietLine);
        EXPECT_EQ(readFile(target), (keepLeader ? std::string(300, '\0') : std::string()) + sent);
        EXPECT_EQ(receiver.Heard(), 300 + static_cast<std::int64_t>(sent.size()));
        EXPECT_EQ(local.names(), std::vector<std::string>{"from-machine.nc"}) << "no temporary file is left";
    }
}

// "Стоп" in the middle: the file that was there stays whole, and nothing of
// the reception is left beside it.
TEST_F(SerialReceive, AStoppedReceptionLeavesTheOldFileWhole)
{
    writeFile(target, "the operator's backup\n");
    ReceiveOptions options;
    options.idleMs = 5000;
    ASSERT_TRUE(receiver.Begin(target, options));
    pty.send(program(20000), [this] { port.ProcessHandOvers(); });
    serve(300);
    EXPECT_GT(receiver.Total(), 0);
    receiver.Stop();
    EXPECT_EQ(ended, SerialFileReceiver::End::Stopped);
    EXPECT_EQ(readFile(target), "the operator's backup\n");
    EXPECT_EQ(local.names(), std::vector<std::string>{"from-machine.nc"});
}

TEST_F(SerialReceive, AFolderIsNoTarget)
{
    EXPECT_FALSE(receiver.Begin(local.path().string()));
    EXPECT_FALSE(receiver.Error().empty());
    EXPECT_FALSE(receiver.Receiving());
}

// A target the operator may write in a folder that takes no new file: no
// temporary file can be made, so the reception is refused before a byte
// and the old program stays.
TEST_F(SerialReceive, ATargetWhoseFolderTakesNoNewFileIsRefusedAndKept)
{
    const std::string folder = local.file("closed");
    ::mkdir(folder.c_str(), 0755);
    const std::string kept = folder + "/O1.nc";
    writeFile(kept, "the program on the PC\n");
    handToOrdinaryUser(local.path().string());
    handToOrdinaryUser(folder);
    handToOrdinaryUser(kept);
    ::chmod(folder.c_str(), 0555);
    EXPECT_TRUE(asOrdinaryUser([&] {
        SerialFileReceiver refused(port);
        return !refused.Begin(kept) && refused.Error().find("нельзя создать временный файл") != std::string::npos;
    }));
    EXPECT_EQ(readFile(kept), "the program on the PC\n");
}

// A far end that never stops: past the limit the reception ends, the old
// file whole and nothing left beside it.
TEST_F(SerialReceive, AnEndlessLineEndsAtTheSizeLimit)
{
    writeFile(target, "the operator's backup\n");
    ReceiveOptions options;
    options.maxBytes = 64 * 1024;
    ASSERT_TRUE(receiver.Begin(target, options));
    std::atomic<bool> sentAll{false};
    std::thread machine([&] {
        for (int i = 0; i < 100; ++i) pty.send(program(4096));
        sentAll = true;
    });
    serve(10000);
    while (!sentAll) {
        port.ProcessHandOvers();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    machine.join();
    EXPECT_EQ(ended, SerialFileReceiver::End::TooLarge);
    EXPECT_LE(receiver.Total(), options.maxBytes);
    EXPECT_EQ(readFile(target), "the operator's backup\n");
    EXPECT_EQ(local.names(), std::vector<std::string>{"from-machine.nc"});
}

}  // namespace
