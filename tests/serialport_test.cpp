// TSerialPort on real pty pairs: the test's end of the pair is the controller.
#include "ptypair.h"
#include "serial/serialline.h"
#include "serial/serialport.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using kv::TSerialPort;

// One delivered report: the place and code as passed to the handler, the message, and the noise
// level widened to int.
struct Report {
    std::uint32_t place, code;
    std::string msg;
    int noise;
};

// A port on a pty whose hand-overs the test pumps.
class SerialPort : public ::testing::Test {
protected:
    PtyPair pty;
    // Held by pointer so that NoReportDuringDestruction can destroy the port in mid-test.
    std::unique_ptr<TSerialPort> port = std::make_unique<TSerialPort>();
    std::vector<Report> reports;
    std::vector<std::string> clusters;
    // The block tests expect exactly one per accepted block, and none for a refused block or an
    // empty string.
    int writeDone = 0;

    // Handlers are set before any open, so reports raised while opening reach reports; the cluster
    // handler drains every queued cluster per event, stopping when NextClusterSize gives -1, as it
    // does on an empty queue.
    void SetUp() override
    {
        port->SetOnProcessError([this](TSerialPort*, std::uint32_t place, std::uint32_t code, const std::string& msg, std::uint8_t noise) {
            reports.push_back({place, code, msg, noise});
        });
        port->SetEventHandler(TSerialPort::Event::OnRxClusterEvent, [this](TSerialPort* sender) {
            for (std::int32_t size = sender->NextClusterSize(); size >= 0; size = sender->NextClusterSize())
                clusters.push_back(sender->ReadNextClusterAsString());
        });
        port->SetEventHandler(TSerialPort::Event::OnWriteDone, [this](TSerialPort*) { ++writeDone; });
    }

    void open()
    {
        port->SetCommPort(pty.path());
        port->SetActive(true);
        // On failure the message shows the last report's text, or nothing if no report came.
        ASSERT_TRUE(port->GetActive()) << (reports.empty() ? "" : reports.back().msg);
    }

    // Serves the worker until `done` holds or `ms` pass.
    template <typename Done>
    bool pumpUntil(Done done, int ms = 3000)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        // Events reach the handlers through ProcessHandOvers, so the loop serves it about every
        // millisecond; done is tested before the deadline, so a condition met at the deadline
        // still counts, and false means ms passed without it.
        while (!done()) {
            if (Clock::now() > end) return false;
            port->ProcessHandOvers();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    int count(std::uint32_t place) const
    {
        int n = 0;
        // A bool adds as 0 or 1, so this counts the reports with that place.
        for (const auto& r : reports) n += r.place == place;
        return n;
    }

    kv::serialline::LineState line() const
    {
        kv::serialline::LineState state;
        // Reads the line settings through the test's end of the pair; a nonzero result fails the
        // test, though the state is still returned.
        EXPECT_EQ(kv::serialline::readLine(pty.controller(), state), 0);
        return state;
    }
};

TEST(SerialPortNames, DevicePaths)
{
    const struct {
        std::string name, path;
    } cases[] = {
        {"COM1", "/dev/ttyS0"}, {"COM2", "/dev/ttyS1"}, {"com10", "/dev/ttyS9"}, {"/dev/pts/3", "/dev/pts/3"},
        {"ttyUSB0", "/dev/ttyUSB0"}, {"serial/by-id/usb-FTDI", "/dev/serial/by-id/usb-FTDI"},
        {std::string(100, 'x'), "/dev/" + std::string(79, 'x')},
        {"/dev/serial/by-id/" + std::string(100, 'x'), "/dev/serial/by-id/" + std::string(100, 'x')},
    };
    // COMn names map to /dev/ttyS with n minus one, in either case; a name starting with / stays
    // as it is; other names get /dev/ put in front, and a bare 100-character name keeps only its
    // first 79 characters, while a path already under /dev is kept whole even at 118 characters.
    for (const auto& c : cases) EXPECT_EQ(kv::serialline::devicePath(c.name), c.path) << c.name;
}

TEST(SerialPortDefaults, XTODefaultOverTheTable)
{
    TSerialPort port;
    const struct {
        std::uint32_t rate, delay;
    } cases[] = {{100, 1100}, {110, 100000}, {9600, 1100}, {14400, 760}, {57600, 190}, {100000, 190}, {115200, 95}, {256000, 43}, {1000000, 43}};
    // With XTOAuto on by default, each rate sets both char delay times from a table: for example
    // 115200 gives 95, 256000 and 1000000 give 43, and 110 gives 100000.
    for (const auto& c : cases) {
        port.SetBaudRate(c.rate);
        EXPECT_EQ(port.GetRTOCharDelayTime(), c.delay) << c.rate;
        EXPECT_EQ(port.GetWTOCharDelayTime(), c.delay) << c.rate;
    }
    // The last case left 43; with XTOAuto off, a new rate keeps it.
    port.SetXTOAuto(false);
    port.SetBaudRate(9600);
    EXPECT_EQ(port.GetRTOCharDelayTime(), 43u) << "without XTOAuto the times stay";
    EXPECT_EQ(kv::CheckOS(), 2);
}

TEST_F(SerialPort, LineSetupReachesTheLine)
{
    open();
    const struct {
        std::uint32_t rate;
        std::uint8_t data, stop, parity;
        std::int32_t flow;
    } cases[] = {
        {9600, 8, 0, 0, 0x0000},    {14400, 7, 2, 2, 0x0380}, {56000, 6, 2, 1, 0x2004},  {128000, 8, 0, 3, 0x0028},
        {256000, 8, 2, 4, 0x0000},  {115200, 5, 1, 0, 0x0000}, {1000000, 8, 0, 0, 0x0380}, {12345, 7, 0, 2, 0x2004},
    };
    // Each case sets every field and reads the line back: parity 1 and 3 set odd parity, 3 and 4
    // stick parity, and any nonzero parity marks errors; stop bits 1 and 2 both set the two-stop
    // flag; flow 0x0380 gives XON/XOFF both ways and 0x2004 gives RTS/CTS.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        port->SetBaudRate(c.rate);
        port->SetStopBits(0);  // so that no step passes through a pair the line refuses
        port->SetDataBits(c.data);
        port->SetStopBits(c.stop);
        port->SetParityType(c.parity);
        port->SetFlowControl(c.flow);
        const auto state = line();
        EXPECT_EQ(state.outputRate, c.rate);
        EXPECT_EQ(state.inputRate, c.rate);
        // A pty keeps every flag but the character size and parity enable,
        // which it forces to 8 bits without parity.
        EXPECT_EQ(state.dataBits, 8);
        EXPECT_EQ(state.twoStopBits, c.stop != 0);
        EXPECT_EQ(state.marksErrors, c.parity != 0) << "parity errors are marked for the read path";
        EXPECT_EQ(state.oddParity, c.parity == 1 || c.parity == 3);
        EXPECT_EQ(state.stickParity, c.parity >= 3);
        EXPECT_EQ(state.outputXonXoff, c.flow == 0x0380);
        EXPECT_EQ(state.inputXonXoff, c.flow == 0x0380);
        EXPECT_EQ(state.rtsCts, c.flow == 0x2004);
        EXPECT_TRUE(state.raw);
        EXPECT_EQ(state.xonChar, 17);
        EXPECT_EQ(state.xoffChar, 19);
    }
    // No case was refused; refusals show as place-802 reports, as the next test shows.
    EXPECT_EQ(count(802), 0);
}

TEST_F(SerialPort, ValuesTheLineCannotTakeAreRefused)
{
    open();
    port->SetBaudRate(19200);
    const auto before = line();
    const std::function<void()> refused[] = {
        [&] { port->SetDataBits(4); },  [&] { port->SetDataBits(9); },   [&] { port->SetParityType(5); },
        [&] { port->SetStopBits(3); },  [&] { port->SetStopBits(1); },  // one and a half with eight data bits
    };
    int expected = 0;
    // Each refused change adds exactly one place-802 report and leaves the rate, data bits, parity
    // enable and stop bits as they were read before it.
    for (const auto& change : refused) {
        change();
        EXPECT_EQ(count(802), ++expected);
        const auto after = line();
        EXPECT_EQ(after.outputRate, before.outputRate);
        EXPECT_EQ(after.dataBits, before.dataBits);
        EXPECT_EQ(after.parityEnabled, before.parityEnabled);
        EXPECT_EQ(after.twoStopBits, before.twoStopBits);
        port->SetDataBits(8);
        port->SetParityType(0);
        port->SetStopBits(0);
        // Restoring 8 data bits, no parity and stop bits 0 may add reports of its own, so the
        // baseline is read again before the next change.
        expected = count(802);
    }
}

TEST_F(SerialPort, OpenCloseReopenAndTheReportFilter)
{
    port->SetCommPort("/dev/no-such-serial-port");
    port->SetActive(true);
    EXPECT_FALSE(port->GetActive());
    // A missing device leaves the port inactive, with one place-112 report whose code is ENOENT.
    ASSERT_EQ(count(112), 1);
    EXPECT_EQ(reports.back().msg, "Error reopening Port");
    EXPECT_EQ(reports.back().code, static_cast<std::uint32_t>(ENOENT));

    open();
    EXPECT_EQ(count(9905), 1) << "a pty has no modem lines: one warning per open";
    EXPECT_EQ(reports.back().noise, 1);
    EXPECT_TRUE(port->GetCTSState()) << "lines that cannot be read count as set";
    PtyPair second;
    // Renaming an active port keeps it active and warns again at 9905 for the new pty.
    port->SetCommPort(second.path());
    EXPECT_TRUE(port->GetActive());
    EXPECT_EQ(count(100), 1) << "closed once, for the new name";
    EXPECT_EQ(count(9905), 2);
    port->SetActive(false);
    EXPECT_EQ(port->GetComHandle(), -1);
    EXPECT_FALSE(port->GetRTSState());
    EXPECT_FALSE(port->GetDTRState());

    const struct {
        std::uint8_t noise;
        int delivered;
    } filters[] = {{0, 1}, {1, 2}, {2, 3}};
    // A report goes through when its noise is at most the filter level: level 0 passes one of the
    // three reports, level 1 passes two, and level 2 passes all three.
    for (const auto& f : filters) {
        reports.clear();
        port->SetErrorNoise(f.noise);
        port->ProcessError(1, 0, "error", 0);
        port->ProcessError(2, 0, "warning", 1);
        port->ProcessError(3, 0, "Msg", 2);
        EXPECT_EQ(static_cast<int>(reports.size()), f.delivered) << int(f.noise);
    }
    reports.clear();
    port->SetErrorNoise(255);
    // 150 is clamped to 100 and reported with 150 as its code; filter 255 lets the warning
    // through.
    port->SetXONLimDiv(150);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].msg, "Warning XOnLimDef set to 100");
    EXPECT_EQ(reports[0].code, 150u);
    EXPECT_EQ(port->GetXONLimDiv(), 100);
}

TEST_F(SerialPort, NoReportDuringDestruction)
{
    open();
    reports.clear();
    port.reset();
    // The close inside destruction raises no report.
    EXPECT_TRUE(reports.empty());
}

// Bytes trickling in arrive as one cluster once the line has been quiet for
// count × RTOCharDelayTime / 1000 + RTOExtraDelayTime ms.
TEST_F(SerialPort, TricklingBytesArriveAsOneClusterAfterTheQuietTime)
{
    port->SetRTOExtraDelayTime(200);
    open();
    port->SetRTOCharDelayTime(1000);  // 1 ms a byte
    // The queue was last seen empty just before the first byte: from then on
    // the quiet time is 100 × 1 + 200 = 300 ms once all 100 bytes are in.
    const auto firstByte = Clock::now();
    // Ten bursts of ten bytes, 10 ms apart, take about 100 ms, and each gap is far shorter than
    // the quiet time, so the bursts stay one cluster.
    for (int i = 0; i < 10; ++i) {
        pty.send(std::string(10, static_cast<char>('a' + i)));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        port->ProcessHandOvers();
    }
    const double sending = std::chrono::duration<double, std::milli>(Clock::now() - firstByte).count();
    ASSERT_TRUE(pumpUntil([&] { return !clusters.empty(); }));
    const double waited = std::chrono::duration<double, std::milli>(Clock::now() - firstByte).count();
    // Past 250 ms of sending, the measured wait no longer separates the quiet time from the
    // sending, so the test skips.
    if (sending > 250) GTEST_SKIP() << "the machine took " << sending << " ms to send: the rule cannot be seen";
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].size(), 100u);
    // The worker last saw the queue empty at most one 75 ms wait before.
    EXPECT_GE(waited, 300 - 80);
    // The upper bound leaves 250 ms of slack above the 300 ms rule for pumping and scheduling.
    EXPECT_LE(waited, 300 + 250);
}

TEST_F(SerialPort, ClusterSizeBytesAreReadAtOnceAndReadRequestReadsNow)
{
    port->SetClusterSize(64);
    // With a 10 s quiet time, only the 64-byte cluster size can end the first cluster within the 2
    // s pump.
    port->SetRTOExtraDelayTime(10000);
    open();
    pty.send(std::string(64, 'x'));
    ASSERT_TRUE(pumpUntil([&] { return !clusters.empty(); }, 2000)) << "the quiet time is 10 s: only the size reads";
    EXPECT_EQ(clusters[0], std::string(64, 'x'));
    pty.send("abc");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The three bytes are under the cluster size; the read request reads them now and then clears
    // itself.
    port->SetReadRequest(true);
    ASSERT_TRUE(pumpUntil([&] { return clusters.size() == 2; }, 2000));
    EXPECT_EQ(clusters[1], "abc");
    EXPECT_FALSE(port->GetReadRequest());
}

TEST_F(SerialPort, EveryByteArrivesOnceAndInOrder)
{
    port->SetRTOExtraDelayTime(5);
    // Seed 7 makes the 200 bursts of 1 to 2000 random bytes repeatable; clusters of 700 bytes and
    // a 5 ms quiet time split them in many places, and the joined clusters must equal what was
    // sent.
    port->SetClusterSize(700);
    open();
    std::mt19937 random(7);
    std::string sent;
    for (int burst = 0; burst < 200; ++burst) {
        std::string bytes(std::uniform_int_distribution<int>(1, 2000)(random), '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        // send is given ProcessHandOvers to call while it sends, so the port is served during long
        // bursts.
        pty.send(bytes, [&] { port->ProcessHandOvers(); });
        sent += bytes;
        if (burst % 10 == 0) port->ProcessHandOvers();
    }
    std::string received;
    ASSERT_TRUE(pumpUntil([&] {
        for (; !clusters.empty(); clusters.erase(clusters.begin())) received += clusters.front();
        return received.size() >= sent.size();
    }, 10000));
    EXPECT_EQ(received, sent);
}

TEST_F(SerialPort, EmptyQueueOperations)
{
    std::int32_t size = 0;
    std::uint32_t error = 0;
    // On an empty queue every read gives its empty value: size -1, CC error -1, a null pointer
    // with size -1 and error 0xFFFFFFFF, an empty string, and null with or without a buffer.
    EXPECT_EQ(port->NextClusterSize(), -1);
    EXPECT_EQ(port->NextClusterCCError(), -1);
    EXPECT_EQ(port->ReadNextCluster(size, error), nullptr);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(error, 0xFFFFFFFFu);
    EXPECT_EQ(port->ReadNextClusterAsString(), "");
    char buffer[8];
    EXPECT_EQ(port->ReadNextClusterAsPChar(buffer), nullptr);
    EXPECT_EQ(port->ReadNextClusterAsPChar(nullptr), nullptr);
}

TEST_F(SerialPort, ABlockArrivesWholeWithOneWriteDone)
{
    open();
    std::string block(3000, '\0');
    // The values i × 7 cover many byte values, and the CR LF at 10 and 11 must pass untranslated.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
    block[10] = '\r';
    block[11] = '\n';
    port->SendData(block.data(), static_cast<std::uint32_t>(block.size()));
    EXPECT_EQ(pty.receive(block.size(), 3000), block);
    ASSERT_TRUE(pumpUntil([&] { return writeDone == 1; }));
    EXPECT_EQ(port->GetWrittenBytes(), block.size());
    port->SendString("");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    port->ProcessHandOvers();
    EXPECT_EQ(writeDone, 1) << "an empty string sends nothing";
}

// Closing the port right after a write keeps every byte the driver took.
TEST_F(SerialPort, ClosingKeepsWhatTheDriverTook)
{
    open();
    const std::string block(3000, 'k');
    port->SendData(block.data(), static_cast<std::uint32_t>(block.size()));
    // Counted without pumping: here the write-done event has already run inside SendData.
    ASSERT_EQ(writeDone, 1) << "the driver took it at once";
    port->SetActive(false);
    EXPECT_EQ(pty.receive(block.size(), 2000), block);
}

// The far end does not read: the block ends at its time-out with what the
// driver took.
TEST_F(SerialPort, ABlockTheFarEndDoesNotReadEndsAtItsTimeOut)
{
    // XTOAuto off, so the write times set after open are kept.
    port->SetXTOAuto(false);
    open();
    port->SetWTOCharDelayTime(1);
    port->SetWTOExtraDelayTime(300);
    // 1 MiB is more than the pty buffers hold, so with nobody reading, the write stalls.
    const std::string block(1 << 20, 'b');
    port->SendData(block.data(), static_cast<std::uint32_t>(block.size()));
    EXPECT_TRUE(port->GetSendInProgress());
    // A second block sent while one is in progress is refused with one place-901 report.
    port->SendData(block.data(), 10);
    EXPECT_EQ(count(901), 1);
    ASSERT_TRUE(pumpUntil([&] { return writeDone == 1; }, 5000));
    EXPECT_LT(port->GetWrittenBytes(), block.size());
    EXPECT_GT(port->GetWrittenBytes(), 0u);
    // The time-out leaves a partial count and one place-9701 report.
    EXPECT_EQ(count(9701), 1);
    EXPECT_EQ(writeDone, 1) << "the refused block raises no OnWriteDone";
    // The far end holds exactly the prefix that GetWrittenBytes counts.
    EXPECT_EQ(pty.receive(port->GetWrittenBytes(), 2000), block.substr(0, port->GetWrittenBytes()));
}

// XOFF from the controller stops the output; XON resumes it; nothing is lost
// or doubled.
TEST_F(SerialPort, XonXoffPacesTheOutput)
{
    port->SetFlowControl(0x0380);
    // XTOAuto off, so the per-byte write time set after open is kept.
    port->SetXTOAuto(false);
    open();
    port->SetWTOCharDelayTime(1000);
    // XOFF goes first, and the 50 ms lets it take hold, so the output is stopped before the block
    // starts.
    pty.send("\x13");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string block(20000, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('A' + i % 26);
    port->SendData(block.data(), static_cast<std::uint32_t>(block.size()));
    const std::string whileStopped = pty.receive(block.size(), 500);
    EXPECT_EQ(whileStopped, "") << "nothing passes while the output is stopped";
    pty.send("\x11");
    std::string received = pty.receive(block.size(), 5000);
    EXPECT_EQ(received, block);
    ASSERT_TRUE(pumpUntil([&] { return writeDone == 1; }));
    EXPECT_EQ(port->GetWrittenBytes(), block.size());
}

// The registry view: an initialisation file in the user's configuration
// folder; what WriteSettings stores, ReadSettings gives back.
TEST_F(SerialPort, SettingsRoundTrip)
{
    // XDG_CONFIG_HOME then points at this temporary folder, so the initialisation file lands there
    // and SettingsFileFor names it.
    TempDir config;
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    port->SetBaudRate(115200);
    port->SetDataBits(7);
    port->SetParityType(2);
    port->SetFlowControl(0x2004);
    port->SetXONChar('A');
    port->SetEventChar('\n');
    port->SetClusterSize(1000);
    port->SetCommPort(pty.path());
    port->WriteSettings("Software\\KV\\Loader", "Port");
    // WriteSettings confirms with a place-501 report.
    EXPECT_EQ(reports.back().place, 501u);
    EXPECT_EQ(reports.back().msg, "Settings saved");
    EXPECT_TRUE(std::filesystem::exists(TSerialPort::SettingsFileFor("Software\\KV\\Loader")));

    TSerialPort other;
    other.ReadSettings("Software\\KV\\Loader", "Port");
    EXPECT_EQ(other.GetBaudRate(), 115200u);
    EXPECT_EQ(other.GetDataBits(), 7);
    EXPECT_EQ(other.GetParityType(), 2);
    EXPECT_EQ(other.GetFlowControl(), 0x2004);
    EXPECT_EQ(other.GetXONChar(), 'A');
    EXPECT_EQ(other.GetEventChar(), '\n');
    EXPECT_EQ(other.GetClusterSize(), 1000);
    EXPECT_EQ(other.GetCommPort(), pty.path());
    // 95 matches the table value for 115200.
    EXPECT_EQ(other.GetWTOCharDelayTime(), 95u);
    // Reading settings does not open the port.
    EXPECT_FALSE(other.GetActive());
    ::unsetenv("XDG_CONFIG_HOME");
}

// The worker waits in a hand-over nobody serves: destroying the component
// still returns at once, and no handler runs afterwards.
TEST(SerialPortThreads, DestroyWhileAHandOverWaits)
{
    PtyPair pty;
    std::atomic<int> handled{0};
    std::vector<std::function<void()>> neverRun;
    auto port = std::make_unique<TSerialPort>();
    // Hand-overs are stored and never run, so the worker waits in one that nobody serves.
    port->SetMainThreadPost([&](std::function<void()> wake) { neverRun.push_back(std::move(wake)); });
    port->SetEventHandler(TSerialPort::Event::OnRxClusterEvent, [&](TSerialPort*) { ++handled; });
    port->SetCommPort(pty.path());
    port->SetRTOExtraDelayTime(1);
    port->SetActive(true);
    pty.send("data");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    // Destruction must still return within 1.5 s.
    port.reset();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.5);
    // Running the stored hand-overs after destruction must reach no handler.
    for (auto& wake : neverRun) wake();
    EXPECT_EQ(handled, 0);
}

}  // namespace
