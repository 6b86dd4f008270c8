// The shop-floor options of a send on pty pairs whose far end plays the
// controller: leader, trailer and end-of-block form, waiting for the
// machine's go-ahead, and a drip feed the machine holds for longer than any
// time-out.
#include "ptypair.h"
#include "serial/endofblock.h"
#include "serial/serialfilesender.h"
#include "serial/serialport.h"
#include "serial/serialsettings.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using kv::EndOfBlock;
using kv::SendOptions;
using kv::SerialFileSender;
using kv::TSerialPort;

constexpr char Xon = 0x11;
constexpr char Xoff = 0x13;

TEST(EndOfBlock, EveryFormWhateverThePieces)
{
    const std::string program = "G01 X1\r\nG01 Y2\nM30\rN10\r\r\n\n%";
    const struct {
        EndOfBlock form;
        std::string expected;
    } cases[] = {
        {EndOfBlock::AsIs, program},
        {EndOfBlock::CrLf, "G01 X1\r\nG01 Y2\r\nM30\r\nN10\r\n\r\n\r\n%"},
        {EndOfBlock::Lf, "G01 X1\nG01 Y2\nM30\nN10\n\n\n%"},
        {EndOfBlock::Cr, "G01 X1\rG01 Y2\rM30\rN10\r\r\r%"},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {program.size(), std::size_t(1), std::size_t(7)}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.form)) + " in pieces of " + std::to_string(piece));
            kv::EndOfBlockConverter converter(c.form);
            std::string out;
            for (std::size_t at = 0; at < program.size(); at += piece)
                converter.convert(std::string_view(program).substr(at, piece), out);
            converter.finish(out);
            EXPECT_EQ(out, c.expected);
        }
    }
    kv::EndOfBlockConverter lastCr(EndOfBlock::Lf);
    std::string out;
    lastCr.convert("M30\r", out);
    lastCr.finish(out);
    EXPECT_EQ(out, "M30\n") << "a CR at the very end is an end of block";
}

// A port on a pty with XON/XOFF, and a sender over it; the test serves the
// worker's hand-overs itself.
class SerialFeed : public ::testing::Test {
protected:
    PtyPair pty;
    TempDir local;
    TSerialPort port;
    SerialFileSender sender{port};
    std::vector<SerialFileSender::Failure> failures;

    void SetUp() override
    {
        port.SetEventHandler(TSerialPort::Event::OnWriteDone, [this](TSerialPort*) { sender.WriteDone(); });
        port.SetEventHandler(TSerialPort::Event::OnRxClusterEvent, [this](TSerialPort*) {
            if (port.NextClusterSize() >= 0) sender.Received(port.ReadNextClusterAsString());
        });
        sender.OnTransferError = [this](SerialFileSender::Failure why) { failures.push_back(why); };
    }

    void open(int flowIndex)
    {
        // A fast line: what the pty buffers is soon due to have left it, so
        // that a hold shows at once.
        port.SetBaudRate(4000000);
        port.SetFlowControl(kv::flowCodeForIndex(flowIndex));
        port.SetCommPort(pty.path());
        port.SetActive(true);
        ASSERT_TRUE(port.GetActive());
        // A chunk's time-out is then the held-line limit alone.
        port.SetWTOCharDelayTime(10);
    }

    // What the far end has read so far.
    std::string received;

    // Serves the port for `ms`, or until `done`; what the far end read
    // meanwhile.
    std::string serve(int ms, const std::function<bool()>& done = [] { return false; })
    {
        const std::size_t before = received.size();
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end && !done()) {
            port.ProcessHandOvers();
            sender.Tick();
            received += pty.drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        received += pty.drain();
        return received.substr(before);
    }
    std::string serveToTheEnd() { return serve(10000, [this] { return !sender.Busy(); }); }

    std::string file(const std::string& bytes)
    {
        const std::string path = local.file("program.nc");
        writeFile(path, bytes);
        return path;
    }
};

// Leader and trailer NULs and the end-of-block form reach the line; the file
// stays as it was.
TEST_F(SerialFeed, LeaderTrailerAndEndOfBlockReachTheLine)
{
    open(0);
    const std::string program = "%\r\nO1000\nG01 X1\rM30\r\n%";
    const struct {
        int leader, trailer;
        EndOfBlock form;
        std::string body;
    } cases[] = {
        {0, 0, EndOfBlock::AsIs, program},
        {40, 0, EndOfBlock::CrLf, "%\r\nO1000\r\nG01 X1\r\nM30\r\n%"},
        {0, 25, EndOfBlock::Lf, "%\nO1000\nG01 X1\nM30\n%"},
        {1500, 1500, EndOfBlock::Cr, "%\rO1000\rG01 X1\rM30\r%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.leader) + "/" + std::to_string(c.trailer));
        const std::string path = file(program);
        SendOptions options;
        options.leader = c.leader;
        options.trailer = c.trailer;
        options.endOfBlock = c.form;
        ASSERT_EQ(sender.Begin(path, options), SerialFileSender::Start::Started);
        received.clear();
        EXPECT_EQ(serveToTheEnd(), std::string(c.leader, '\0') + c.body + std::string(c.trailer, '\0'));
        EXPECT_TRUE(sender.Complete());
        EXPECT_EQ(readFile(path), program);
    }
}

// Under XON/XOFF nothing goes out until the machine's XON, however long the
// machine takes; then the whole program.
TEST_F(SerialFeed, AWaitSendsNothingUntilTheMachinesXon)
{
    open(1);
    sender.SetHeldLineLimitMs(200);
    const std::string program(5000, 'G');
    SendOptions options;
    options.waitForMachine = true;
    ASSERT_EQ(sender.Begin(file(program), options), SerialFileSender::Start::Started);
    EXPECT_EQ(serve(700), "") << "nothing before the go-ahead, though the wait outlasts the held-line limit";
    EXPECT_TRUE(sender.Waiting());
    EXPECT_TRUE(failures.empty());
    pty.send(std::string(1, Xon));
    EXPECT_EQ(serveToTheEnd(), program);
    EXPECT_TRUE(sender.Complete());
    EXPECT_FALSE(sender.Waiting());
}

// A wait stopped by the operator sends nothing, not even after a late XON,
// and the line then sends as usual.
TEST_F(SerialFeed, AStoppedWaitLeavesTheLineFree)
{
    open(1);
    SendOptions options;
    options.waitForMachine = true;
    ASSERT_EQ(sender.Begin(file(std::string(3000, 'W')), options), SerialFileSender::Start::Started);
    serve(100);
    sender.Stop();
    pty.send(std::string(1, Xon));
    EXPECT_EQ(serve(300), "");
    ASSERT_EQ(sender.Begin(file("N10 M30\r\n")), SerialFileSender::Start::Started);
    EXPECT_EQ(serveToTheEnd(), "N10 M30\r\n");
}

TEST_F(SerialFeed, WaitingNeedsAFlowControlMode)
{
    open(0);
    SendOptions options;
    options.waitForMachine = true;
    EXPECT_EQ(sender.Begin(file("x"), options), SerialFileSender::Start::NoGoAhead);
    EXPECT_FALSE(sender.Busy());
}

// The machine holds the line longer than the held-line limit: a drip feed
// waits and ends whole, a plain send fails as before.
TEST_F(SerialFeed, ADripFeedOutlastsAHold)
{
    open(1);
    // More than the pty holds in its buffers, so that the hold reaches the
    // sender.
    const std::string program(1 << 20, 'D');
    for (bool drip : {true, false}) {
        SCOPED_TRACE(drip ? "drip feed" : "plain send");
        failures.clear();
        received.clear();
        sender.SetHeldLineLimitMs(300);
        SendOptions options;
        options.dripFeed = drip;
        ASSERT_EQ(sender.Begin(file(program), options), SerialFileSender::Start::Started);
        // The machine takes a little, then holds the line for a second.
        serve(2000, [&] { return !received.empty(); });
        pty.send(std::string(1, Xoff));
        std::int64_t longestHold = 0;
        const auto holdEnd = Clock::now() + std::chrono::milliseconds(1000);
        while (Clock::now() < holdEnd && failures.empty()) {
            serve(20);
            longestHold = std::max(longestHold, sender.HeldMs());
        }
        pty.send(std::string(1, Xon));
        serveToTheEnd();
        if (drip) {
            EXPECT_TRUE(failures.empty());
            EXPECT_TRUE(sender.Complete());
            EXPECT_GE(longestHold, 800) << "the hold is shown as it lasts";
            EXPECT_EQ(received, program);
        } else {
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0], SerialFileSender::Failure::LineStopped);
        }
        port.SetActive(false);
        port.SetActive(true);
        pty.drain();
    }
}

}  // namespace
