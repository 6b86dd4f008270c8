// The send loop and the port's send path on pty pairs whose far end plays a
// controller that reads, holds the line or goes away.
#include "ptypair.h"
#include "serial/serialfilesender.h"
#include "serial/serialline.h"
#include "serial/serialport.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <asm/ioctls.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using kv::SerialFileSender;
using kv::TSerialPort;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double cpuSeconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string pattern(std::size_t size, int seed = 0)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + 7 + seed);
    return bytes;
}

// A port on a pty and a sender over it; the test is the main thread and
// serves the worker's hand-overs itself.
class SerialSend : public ::testing::Test {
protected:
    PtyPair pty;
    TempDir local;
    std::unique_ptr<TSerialPort> port = std::make_unique<TSerialPort>();
    std::unique_ptr<SerialFileSender> sender = std::make_unique<SerialFileSender>(*port);
    std::vector<std::uint32_t> places;
    std::vector<SerialFileSender::Failure> failures;
    int lost = 0;
    std::int64_t delivered = -1;

    void SetUp() override
    {
        port->SetOnProcessError([this](TSerialPort*, std::uint32_t place, std::uint32_t, const std::string&, std::uint8_t noise) {
            if (noise == 0) places.push_back(place);
        });
        port->SetEventHandler(TSerialPort::Event::OnWriteDone, [this](TSerialPort*) { sender->WriteDone(); });
        port->SetOnPortLost([this](TSerialPort*, int) {
            ++lost;
            sender->Fail(SerialFileSender::Failure::PortLost);
        });
        sender->OnTransferError = [this](SerialFileSender::Failure why) { failures.push_back(why); };
        sender->OnDelivered = [this](std::int64_t total) { delivered = total; };
    }

    void open()
    {
        port->SetCommPort(pty.path());
        port->SetActive(true);
        ASSERT_TRUE(port->GetActive());
    }

    template <typename Done>
    bool pumpUntil(Done done, int ms = 5000, const std::function<void()>& farEnd = [] {})
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (Clock::now() > end) return false;
            port->ProcessHandOvers();
            sender->Tick();
            farEnd();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    int count(std::uint32_t place) const { return static_cast<int>(std::count(places.begin(), places.end(), place)); }
};

// The worker settles a pending write before the main thread looks at it:
// SendData's own answer still says that the write was started, and exactly
// one OnWriteDone follows. A refused write says so and raises none.
TEST_F(SerialSend, AWriteIsJudgedByItsOwnCompletionWhateverTheOrder)
{
    open();
    int writeDone = 0;
    port->SetEventHandler(TSerialPort::Event::OnWriteDone, [&](TSerialPort*) { ++writeDone; });
    const std::string block(1 << 20, 'w');  // more than a pty holds: the write stays pending
    ASSERT_TRUE(port->SendData(block.data(), static_cast<std::uint32_t>(block.size())));
    ASSERT_TRUE(port->GetSendInProgress());
    // The far end takes it all while the main thread serves nothing: the
    // worker finishes the write and waits with its OnWriteDone.
    std::string got;
    const auto end = Clock::now() + std::chrono::seconds(20);
    while ((port->GetSendInProgress() || got.size() < block.size()) && Clock::now() < end) got += pty.receive(1, 5);
    ASSERT_FALSE(port->GetSendInProgress());
    EXPECT_EQ(writeDone, 0) << "nothing has reached the main thread yet";
    ASSERT_TRUE(pumpUntil([&] { return writeDone == 1; }));
    EXPECT_EQ(port->GetWrittenBytes(), block.size());
    EXPECT_EQ(got.size(), block.size());

    port->SetActive(false);
    EXPECT_FALSE(port->SendData(block.data(), 10)) << "a closed port refuses the write";
    EXPECT_EQ(count(903), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    port->ProcessHandOvers();
    EXPECT_EQ(writeDone, 1);
}

// Hundreds of chunks, send after send, to a far end that reads at once: none
// fails, whichever thread gets to a chunk's end first.
TEST_F(SerialSend, ManySendsInARowNeverFailOnAHealthyLine)
{
    open();
    std::atomic<bool> reading{true};
    std::string received;
    std::thread farEnd([&] {
        while (reading) received += pty.receive(1, 1);
        received += pty.drain();
    });
    std::string expected;
    for (int round = 0; round < 8; ++round) {
        const std::string content = pattern(300 * 1024 + 123 * round, round);
        const std::string file = local.file("part" + std::to_string(round) + ".nc");
        writeFile(file, content);
        expected += content;
        ASSERT_EQ(sender->Begin(file), SerialFileSender::Start::Started);
        ASSERT_TRUE(pumpUntil([&] { return !sender->Busy(); }, 20000)) << round;
        ASSERT_TRUE(failures.empty()) << "round " << round << " failed after " << sender->WrittenTotal();
        EXPECT_TRUE(sender->Complete());
        EXPECT_EQ(delivered, static_cast<std::int64_t>(content.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reading = false;
    farEnd.join();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

// A line that moves unevenly, in bursts, never times out: the time-out runs
// from the last byte the driver took, not from the start of the block.
TEST_F(SerialSend, TheTimeOutCountsFromTheLastProgress)
{
    port->SetXTOAuto(false);
    open();
    port->SetWTOCharDelayTime(1);
    port->SetWTOExtraDelayTime(600);
    int writeDone = 0;
    port->SetEventHandler(TSerialPort::Event::OnWriteDone, [&](TSerialPort*) { ++writeDone; });
    const std::string block = pattern(64 * 1024);
    // Far more than 64 × 1 / 1000 + 600 ms in all, but never 600 ms without progress.
    std::string got;
    const auto start = Clock::now();
    ASSERT_TRUE(port->SendData(block.data(), static_cast<std::uint32_t>(block.size())));
    ASSERT_TRUE(pumpUntil([&] { return writeDone == 1; }, 30000, [&] {
        // About 50 KiB a second, a kibibyte at a time.
        char piece[1024];
        if (const ssize_t n = ::read(pty.controller(), piece, sizeof piece); n > 0) got.append(piece, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }));
    EXPECT_GT(secondsSince(start), 0.7) << "the far end was slower than the block's whole time-out";
    EXPECT_EQ(port->GetWrittenBytes(), block.size());
    EXPECT_EQ(count(9701), 0);
}

// Values the line cannot take are refused and never stored; whatever was
// refused, the line is raw from the open on: the bytes reach the far end as
// they are, and nothing the far end sends comes back to it.
TEST_F(SerialSend, RefusedValuesLeaveTheLineRawAndThePropertiesAsTheyWere)
{
    const std::function<void()> refusals[] = {
        [&] { port->SetDataBits(4); },
        [&] { port->SetStopBits(1); },  // one and a half with eight data bits
        [&] { port->SetParityType(255); },
        [&] { EXPECT_FALSE(port->SetLineFormat(8, 1, 0)); },
    };
    for (const auto& refuse : refusals) {
        refuse();
        EXPECT_EQ(port->GetDataBits(), 8);
        EXPECT_EQ(port->GetStopBits(), 0);
        EXPECT_EQ(port->GetParityType(), 0);
    }
    EXPECT_EQ(count(802), 4);
    EXPECT_TRUE(port->SetLineFormat(5, 1, 0)) << "the pair is valid together";

    kv::serialline::LineState before;
    ASSERT_EQ(kv::serialline::readLine(pty.controller(), before), 0);
    open();
    const std::string program = "G01 X10\nG01 Y20\n\r\x03\x7f";
    ASSERT_TRUE(port->SendData(program.data(), static_cast<std::uint32_t>(program.size())));
    EXPECT_EQ(pty.receive(program.size(), 2000), program);
    EXPECT_EQ(pty.receive(program.size() + 1, 200), "") << "nothing more: no CR added";
    pty.send("N10 M30\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(pty.drain(), "") << "no echo of what the controller sends";
}

// Under a flow mode the allowance for a held line lasts until the send has
// ended: the last, short chunk goes out with it too.
TEST_F(SerialSend, TheLastChunkKeepsTheFlowControlAllowance)
{
    port->SetFlowControl(0x0380);
    open();
    const std::uint16_t ownExtra = port->GetWTOExtraDelayTime();
    std::vector<std::uint16_t> extraAtEndOfReading;
    sender->OnIdle = [&](bool) { extraAtEndOfReading.push_back(port->GetWTOExtraDelayTime()); };
    writeFile(local.file("p.nc"), pattern(20980));
    std::thread farEnd([&] { pty.receive(20980, 10000); });
    ASSERT_EQ(sender->Begin(local.file("p.nc")), SerialFileSender::Start::Started);
    ASSERT_TRUE(pumpUntil([&] { return !sender->Busy(); }));
    farEnd.join();
    ASSERT_FALSE(extraAtEndOfReading.empty());
    EXPECT_EQ(extraAtEndOfReading.front(), SerialFileSender::HeldLineLimitMs) << "the last chunk is handed over with it";
    EXPECT_EQ(port->GetWTOExtraDelayTime(), ownExtra) << "and the port has its own back afterwards";
    EXPECT_TRUE(sender->Complete());
}

// The far end goes away in the middle of a send: one report, the port
// closes, the send ends as lost, and the worker does not spin.
TEST_F(SerialSend, AVanishedDeviceIsReportedOnceAndThePortCloses)
{
    open();
    writeFile(local.file("big.nc"), pattern(400000));
    ASSERT_EQ(sender->Begin(local.file("big.nc")), SerialFileSender::Start::Started);
    ASSERT_TRUE(port->GetSendInProgress()) << "the far end has not read: the write waits";
    pty.hangUp();
    ASSERT_TRUE(pumpUntil([&] { return !port->GetActive(); }, 3000));
    ASSERT_TRUE(pumpUntil([&] { return !sender->Busy(); }, 3000));
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(count(9920), 1);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], SerialFileSender::Failure::PortLost);

    const double cpuBefore = cpuSeconds();
    const auto start = Clock::now();
    pumpUntil([] { return false; }, 1000);
    const double cpu = cpuSeconds() - cpuBefore;
    EXPECT_LT(cpu, 0.3 * secondsSince(start)) << "the worker idles once the device is gone";
    EXPECT_EQ(count(9920), 1) << "reported once";
    EXPECT_EQ(lost, 1);
}

// A port another program holds (as terminal programs take it, with flock) is
// busy; the loader releases the port at close, both its lock and its
// exclusive use.
TEST_F(SerialSend, APortHeldElsewhereIsBusyAndOursIsReleasedAtClose)
{
    const int other = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    port->SetCommPort(pty.path());
    port->SetActive(true);
    EXPECT_FALSE(port->GetActive());
    EXPECT_EQ(count(112), 1);
    ::flock(other, LOCK_UN);

    open();
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "ours while open";
    int exclusive = 0;
    ASSERT_EQ(::ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    port->SetActive(false);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "released at close";
    ASSERT_EQ(::ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    ::close(other);
}

// A device path longer than the 79 characters of a port name opens as it is.
TEST_F(SerialSend, ALongDevicePathOpensAsItIs)
{
    std::string link = local.path().string() + "/usb-FTDI_FT232R_USB_UART_";
    link += std::string(118 - link.size() - 11, 'A') + "-if00-port0";
    ASSERT_EQ(link.size(), 118u);
    std::filesystem::create_symlink(pty.path(), link);
    port->SetCommPort(link);
    port->SetActive(true);
    EXPECT_TRUE(port->GetActive());
    EXPECT_EQ(count(112), 0);
}

// "Отключить" on a line held by the controller returns within its bound.
TEST_F(SerialSend, ClosingAHeldLineIsBounded)
{
    port->SetFlowControl(0x0380);
    open();
    pty.send("\x13");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    writeFile(local.file("big.nc"), pattern(100000));
    ASSERT_EQ(sender->Begin(local.file("big.nc")), SerialFileSender::Start::Started);
    pumpUntil([] { return false; }, 200);
    ASSERT_TRUE(sender->Busy());
    const auto start = Clock::now();
    sender->Fail(SerialFileSender::Failure::ClosedByOperator);
    port->SetActive(false);
    EXPECT_LT(secondsSince(start), 2.5);
    EXPECT_FALSE(port->GetActive());
}

// A file cut short or grown while it goes out fails the send as unreadable:
// no byte beyond the size it had reaches the line, and it is never done.
TEST_F(SerialSend, AFileThatChangesWhileSentFails)
{
    open();
    for (const off_t changedTo : {off_t(20 * 1024), off_t(400 * 1024)}) {
        SCOPED_TRACE(changedTo);
        failures.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pty.drain();  // what the case before left on the line
        const std::string file = local.file("p.nc");
        writeFile(file, pattern(200 * 1024));
        std::string readError;
        sender->OnReadError = [&](const std::string& reason) { readError = reason; };
        bool changed = false;
        sender->OnProgress = [&](std::int64_t) {
            if (changed) return;
            changed = true;
            ASSERT_EQ(::truncate(file.c_str(), changedTo), 0);
        };
        std::string received;
        ASSERT_EQ(sender->Begin(file), SerialFileSender::Start::Started);
        ASSERT_TRUE(pumpUntil([&] { return !sender->Busy(); }, 20000, [&] { received += pty.drain(); }));
        EXPECT_NE(readError.find("файл изменился во время передачи"), std::string::npos) << readError;
        EXPECT_FALSE(sender->Complete());
        EXPECT_TRUE(sender->FileDigest().empty());
        EXPECT_LE(received.size(), 200u * 1024);
    }
}

}  // namespace
