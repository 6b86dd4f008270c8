/*
 * Drives a serial device on Linux through a descriptor and one worker thread that wakeWorker
 * rouses through an eventfd. The property setters first check the whole line setup and store a
 * value only when it passes, then apply the setup again with SetupDCB while the port is open.
 * PortWork closes any open device before it opens one, so reopening and switching devices take the
 * same path. SendData writes what the line takes at once and wakes the worker for the rest, with
 * deviceLock_ guarding the descriptor. Received data waits in clusterList_ under clusterLock_, and
 * settings go to an INI file under the user's config folder.
 */
#include "serial/serialport.h"

#include "core/settings.h"
#include "core/startupsettings.h"
#include "serial/serialline.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sys/eventfd.h>
#include <filesystem>
#include <unistd.h>

namespace kv {

int CheckOS() { return 2; }

TSerialPort::TSerialPort()
{
    // The wake descriptor is made before the thread starts, so a wakeWorker in the loop's first
    // moments already has somewhere to write.
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    worker_ = std::thread([this] { workerLoop(); });
}

TSerialPort::~TSerialPort()
{
    // Set first: from here on ProcessError returns at once, so closing the port below reports
    // nothing to a handler that may be gone.
    destroying_ = true;
    // No handler runs from here on: the worker's hand-overs end at once.
    handOver_->Cancel();
    // The device is closed while the worker is still running; only then is the worker told to end
    // and woken.
    PortWork(false);
    terminate_ = true;
    wakeWorker();
    // Up to ten rounds of about 75 ms, running pending hand-overs, before the join.
    WaitForThreadNotRunning(10);
    if (worker_.joinable()) worker_.join();
    {
        std::lock_guard lock(clusterLock_);
        clusterList_.clear();
    }
    // Closed last, after the join, since wakeWorker writes to it.
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void TSerialPort::SetEventHandler(Event event, NotifyEvent handler)
{
    // Each event has one bit in assignedEvents_, set while a handler is assigned; an empty handler
    // clears both the bit and the slot.
    const std::uint32_t bit = 1u << static_cast<int>(event);
    if (handler)
        assignedEvents_ |= bit;
    else
        assignedEvents_ &= ~bit;
    handlers_[static_cast<std::size_t>(event)] = std::move(handler);
}

void TSerialPort::fire(Event event)
{
    // Runs on the calling thread. SendData fires OnWriteDone from inside itself when a write
    // finishes at once.
    if (const auto& handler = handlers_[static_cast<std::size_t>(event)]) handler(this);
}

void TSerialPort::wakeWorker()
{
    const std::uint64_t one = 1;
    // Each write adds one to the eventfd counter, so several wakes before the worker reads count
    // as one. A failed write is ignored.
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

// --- properties -------------------------------------------------------------

void TSerialPort::SetActive(bool value)
{
    // Only a change opens or closes; SetActive(true) on an open port changes nothing.
    if (value != active_) PortWork(value);
}

void TSerialPort::SetCommPort(const std::string& value)
{
    if (value == commPort_) return;
    commPort_ = value;
    // Reopens on the new device when open. When closed, PortWork(false) finds no descriptor and
    // does nothing.
    PortWork(active_);
}

void TSerialPort::SetBaudRate(std::uint32_t value)
{
    if (value == baudRate_) return;
    // Checked against the rest of the setup before it is stored; a refused rate is reported (802)
    // and the old one stays.
    if (refused([&](serialline::LineSetup& setup) { setup.baudRate = value; })) return;
    baudRate_ = value;
    // The automatic delays follow the new rate before the line gets it.
    if (xtoAuto_) XTODefault();
    if (active_) SetupDCB();
}

serialline::LineSetup TSerialPort::lineSetup() const
{
    serialline::LineSetup setup;
    setup.baudRate = baudRate_;
    setup.dataBits = dataBits_;
    setup.stopBits = stopBits_;
    setup.parity = parityType_;
    const std::int32_t flow = flowControl_;
    // Output XON/XOFF stays off while a sender waits for the machine's XON, even under flow bit
    // 0x100.
    setup.outputXonXoff = (flow & 0x100) && !outputXonXoffSuspended_;
    setup.inputXonXoff = flow & 0x200;
    // Either flow bit 0x4 or 0x2000 turns on hardware RTS/CTS.
    setup.rtsCts = flow & (0x4 | 0x2000);
    setup.xonChar = xonChar_;
    setup.xoffChar = xoffChar_;
    return setup;
}

bool TSerialPort::refused(const std::function<void(serialline::LineSetup&)>& change)
{
    // The change is tried on a copy: the stored fields stay as they are whether or not it passes.
    serialline::LineSetup setup = lineSetup();
    change(setup);
    const int error = serialline::validateLine(setup);
    if (error) ProcessError(802, static_cast<std::uint32_t>(error), "Error setting CommState, 87 indicate that Parms are incorrect", 0);
    return error != 0;
}

void TSerialPort::SetDataBits(std::uint8_t value)
{
    // Checked together with the current stop bits and parity, so one step may be refused where the
    // full change would pass. From 8 data bits and one stop bit, 5 data bits with one and a half
    // stop bits can be reached only through SetLineFormat: SetStopBits(1) alone is refused while
    // data bits are 8.
    if (value != dataBits_ && !refused([&](serialline::LineSetup& setup) { setup.dataBits = value; })) setLineProperty(dataBits_, value);
}

void TSerialPort::SetStopBits(std::uint8_t value)
{
    if (value != stopBits_ && !refused([&](serialline::LineSetup& setup) { setup.stopBits = value; })) setLineProperty(stopBits_, value);
}

void TSerialPort::SetParityType(std::uint8_t value)
{
    if (value != parityType_ && !refused([&](serialline::LineSetup& setup) { setup.parity = value; }))
        setLineProperty(parityType_, value);
}

bool TSerialPort::SetLineFormat(std::uint8_t dataBits, std::uint8_t stopBits, std::uint8_t parity)
{
    // An unchanged format returns true without touching the line.
    if (dataBits == dataBits_ && stopBits == stopBits_ && parity == parityType_) return true;
    if (refused([&](serialline::LineSetup& setup) {
            setup.dataBits = dataBits;
            setup.stopBits = stopBits;
            setup.parity = parity;
        }))
        return false;
    // All three are stored only after the combination passed, so a refused format leaves none of
    // them changed.
    dataBits_ = dataBits;
    stopBits_ = stopBits;
    parityType_ = parity;
    if (active_) SetupDCB();
    return true;
}

void TSerialPort::setLimDiv(std::atomic<std::uint8_t>& field, std::uint8_t value, const char* warning)
{
    if (value == field) return;
    // Above 100 the value becomes 100, with a warning: 150 is stored as 100.
    if (value > 100) {
        ProcessError(100, value, warning, 1);
        value = 100;
    }
    field = value;
    if (active_) SetupDCB();
}

void TSerialPort::SetXONLimDiv(std::uint8_t value) { setLimDiv(xonLimDiv_, value, "Warning XOnLimDef set to 100"); }
void TSerialPort::SetXOFFLimDiv(std::uint8_t value) { setLimDiv(xoffLimDiv_, value, "Warning XOffLimDef set to 100"); }

// The driver's queues have fixed sizes on Linux: the sizes are kept for the
// XON/XOFF limits and the settings, and setting them cannot fail.
void TSerialPort::SetRxQueueSize(std::uint16_t value) { rxQueueSize_ = value; }
void TSerialPort::SetTxQueueSize(std::uint16_t value) { txQueueSize_ = value; }

void TSerialPort::SetXTOAuto(bool value)
{
    if (value == xtoAuto_) return;
    xtoAuto_ = value;
    // Turning it on sets both delays from the rate at once; turning it off keeps the delays as
    // they are.
    if (value) XTODefault();
}

void TSerialPort::SetReadRequest(bool value)
{
    readRequest_ = value;
    // Only a request wakes the worker; clearing it waits for the worker's next round.
    if (value) wakeWorker();
}

void TSerialPort::XTODefault()
{
    std::uint32_t delay = 1100;
    for (std::size_t i = 0; i < BaudRates.size(); ++i)
        if (BaudRates[i] <= baudRate_) delay = XTOCharDelayDef[i];
    SetRTOCharDelayTime(delay);
    // Both the read and the write character delays are set to the same value.
    SetWTOCharDelayTime(delay);
}

// --- reports ------------------------------------------------------------------

void TSerialPort::ProcessError(std::uint32_t place, std::uint32_t code, const std::string& msg, std::uint8_t noise)
{
    // Call sites pass 0 for errors, 1 for warnings and 2 for messages; errorNoise_ is the highest
    // level still passed on.
    if (destroying_ || noise > errorNoise_ || !onProcessError_) return;
    onProcessError_(this, place, code, msg, noise);
}

void TSerialPort::WaitForThreadNotRunning(int count)
{
    // Each round sleeps up to fifteen 5 ms slices, about 75 ms, running pending hand-overs between
    // them. A count of 15 waits about 1.1 s.
    for (int round = 0; round < count && threadRunning_; ++round) {
        handOver_->RunPending();
        for (int slice = 0; slice < 15 && threadRunning_; ++slice) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            handOver_->RunPending();
        }
    }
}

// --- open, close, line ------------------------------------------------------------

void TSerialPort::PortWork(bool open)
{
    if (fd_ >= 0) {
        ProcessError(100, 0, "Msg start deactivating Port", 2);
        // Cleared before anything else, so a SendData from here on is refused and the woken worker
        // sees the port going.
        active_ = false;
        wakeWorker();
        // A lost device answers nothing: there is nothing to clear or drain.
        const bool lost = lost_;
        int error = 0;
        {
            // A pending write ends here; what the driver already took still
            // goes out: only the input is cleared.
            std::lock_guard lock(deviceLock_);
            if (!lost) error = serialline::flush(fd_, true, false);
            // Notes a write that was still under way when the close began.
            writeAborted_ = sendInProgress_.load();
        }
        if (error) ProcessError(102, static_cast<std::uint32_t>(error), "Error clearing Queues", 0);
        WaitForThreadNotRunning(15);
        if (threadRunning_) ProcessError(104, 0, "Warning ThreadIsRunning", 1);
        // Waits up to 2 s for the driver to send what it holds; a lost device is not drained.
        const bool drained = !lost && drainOutput();
        int closeError = 0;
        {
            std::lock_guard lock(deviceLock_);
            if (modemAvailable_ && !lost) {
                serialline::setModemLine(fd_, serialline::LineDtr, false);
                serialline::setModemLine(fd_, serialline::LineRts, false);
            }
            dtrState_ = false;
            rtsState_ = false;
            // What a held line did not take by the drain's limit is dropped,
            // so that the close does not wait for it.
            closeError = serialline::closeDevice(fd_, !drained);
            // The descriptor and the write state are reset under the same lock that SendData
            // takes.
            fd_ = -1;
            sendInProgress_ = false;
            writeAborted_ = false;
        }
        if (closeError && !lost) ProcessError(103, static_cast<std::uint32_t>(closeError), "Error closing Port", 0);
    }
    // After a close, only a reopen goes on; a reopen of an open port always closes first.
    if (!open) return;

    ProcessError(110, 0, "Msg start reactivating Port", 2);
    // A bare name such as COM3 becomes a /dev path; on failure openDevice leaves the reason in
    // errno.
    const int fd = serialline::openDevice(serialline::devicePath(commPort_));
    if (fd < 0) {
        ProcessError(112, static_cast<std::uint32_t>(errno), "Error reopening Port", 0);
        return;
    }
    int lines = 0;
    const int modemError = serialline::modemLines(fd, lines);
    modemAvailable_ = modemError == 0;
    serialline::ErrorCounts counts;
    countsAvailable_ = serialline::errorCounts(fd, counts) == 0;
    // Without modem ioctls, CTS, DSR and DCD read as set and ring as clear, so flow checks on
    // those lines never hold the output.
    if (!modemAvailable_) {
        // Lines that cannot be read count as set.
        modemState_ = 0x10 | 0x20 | 0x80;
        ctsState_ = dsrState_ = rlsdState_ = true;
        ringState_ = false;
    }
    // The descriptor is stored before SetupDCB and the modem calls, which all use fd_.
    fd_ = fd;
    lost_ = false;
    active_ = true;
    if (!modemAvailable_ || !countsAvailable_)
        ProcessError(9905, static_cast<std::uint32_t>(modemError ? modemError : ENOTTY),
                     "Warning ModemStatus and line errors not available on this port", 1);
    // The line gets its setup before DTR and RTS are raised.
    SetupDCB();
    SetSignalDTR(true);
    SetSignalRTS(true);
    EnableEvents();
    wakeWorker();
}

void TSerialPort::portLost(int error)
{
    // The port may have been closed, or reopened, since the worker saw it go.
    if (!lost_ || fd_ < 0) return;
    PortWork(false);
    if (onPortLost_) onPortLost_(this, error);
}

std::uint32_t TSerialPort::OutputQueued()
{
    int queued = 0;
    // A closed port or a failed query counts as nothing queued.
    if (locked([&] { return fd_ < 0 ? EBADF : serialline::outputQueued(fd_, queued); }) != 0) return 0;
    return static_cast<std::uint32_t>(queued);
}

bool TSerialPort::drainOutput()
{
    // Bounded: a line held by its flow control must not hold the close.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
    for (;;) {
        int queued = 0;
        // A failed query ends the drain as if the queue were empty.
        if (locked([&] { return serialline::outputQueued(fd_, queued); }) != 0 || queued == 0) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void TSerialPort::SuspendOutputXonXoff(bool suspended)
{
    // Suspending clears IXON, so the kernel passes an incoming XON on as data instead of taking it
    // for flow control.
    if (suspended == outputXonXoffSuspended_) return;
    outputXonXoffSuspended_ = suspended;
    if (active_) SetupDCB();
}

void TSerialPort::SetupDCB()
{
    std::unique_lock lock(deviceLock_);
    serialline::LineState current;
    // Reading the current setup first reports a descriptor whose setup cannot be read (801) before
    // any change is tried.
    if (const int error = serialline::readLine(fd_, current)) {
        // The lock is released before each report, so an error handler does not run under
        // deviceLock_.
        lock.unlock();
        ProcessError(801, static_cast<std::uint32_t>(error), "Error getting DCB from CommState", 0);
        return;
    }
    const int error = serialline::applyLine(fd_, lineSetup());
    lock.unlock();
    if (error)
        ProcessError(802, static_cast<std::uint32_t>(error), "Error setting CommState, 87 indicate that Parms are incorrect", 0);
}

// Every event is watched on Linux: nothing to choose, nothing to fail.
void TSerialPort::EnableEvents() {}

void TSerialPort::setModemSignal(int line, bool value, std::uint32_t place, const char* name, std::atomic<bool>& state)
{
    if (!active_) return;
    // Without modem lines nothing is sent to the device, but the stored state still takes the new
    // value.
    if (modemAvailable_) {
        if (const int error = locked([&] { return serialline::setModemLine(fd_, line, value); }))
            ProcessError(value ? place : place + 1, static_cast<std::uint32_t>(error),
                         std::string(value ? "Error setting " : "Error clearing ") + name, 0);
    }
    state = value;
}

void TSerialPort::SetSignalRTS(bool value) { setModemSignal(serialline::LineRts, value, 501, "RTS", rtsState_); }

void TSerialPort::SetSignalDTR(bool value) { setModemSignal(serialline::LineDtr, value, 601, "DTR", dtrState_); }

void TSerialPort::SetSignalBREAK(bool value)
{
    if (!active_) return;
    if (const int error = locked([&] { return serialline::setBreak(fd_, value); }))
        ProcessError(value ? 701 : 702, static_cast<std::uint32_t>(error),
                     value ? "Error setting BREAK State" : "Error clearing BREAK State", 0);
    // Stored even when the call failed.
    breakState_ = value;
}

// --- settings ---------------------------------------------------------------------

std::string TSerialPort::SettingsFileFor(const std::string& regKey)
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // XDG_CONFIG_HOME when set and not empty, otherwise HOME/.config, and ./.config without
    // either.
    std::string folder = config && *config ? std::string(config) : std::string(home ? home : ".") + "/.config";
    std::string name;
    // Slashes of both kinds become underscores and leading ones are dropped: "\Software\X" gives
    // Software_X.ini, and an empty key gives default.ini.
    for (char c : regKey) name += (c == '/' || c == '\\') ? '_' : c;
    while (!name.empty() && name.front() == '_') name.erase(0, 1);
    return folder + "/kvloader/registry/" + (name.empty() ? "default" : name) + ".ini";
}

void TSerialPort::WriteSettings(const std::string& regKey, const std::string& section)
{
    const std::string path = SettingsFileFor(regKey);
    std::error_code ignored;
    // A folder that cannot be made shows up as a failed write below.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    TIniFile ini(path);
    // A char is a one-character string; one that a line cannot hold as it
    // is (CR, LF, a blank at the end) is stored as "#" and its code.
    const auto text = [](char c) {
        // NUL is stored as an empty value. A literal "#" is one character long, so on reading it
        // stays "#" and is not taken for a code.
        if (c == '\0') return std::string();
        // CR is stored as "#13", and a space as "#32".
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') return std::string("#").append(std::to_string(static_cast<unsigned char>(c)));
        return std::string(1, c);
    };
    const auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
    const bool written = ini.WriteValues({
        {section, "CommPort", commPort_},
        {section, "BaudRate", std::to_string(baudRate_)},
        {section, "ParityType", std::to_string(parityType_)},
        {section, "ParityErrorChar", text(parityErrorChar_)},
        {section, "ParityErrorReplacement", flag(parityErrorReplacement_)},
        {section, "StopBits", std::to_string(stopBits_)},
        {section, "DataBits", std::to_string(dataBits_)},
        {section, "XONChar", text(xonChar_)},
        {section, "XOFFChar", text(xoffChar_)},
        {section, "XONLimDiv", std::to_string(xonLimDiv_)},
        {section, "XOFFLimDiv", std::to_string(xoffLimDiv_)},
        {section, "FlowControl", std::to_string(flowControl_)},
        {section, "StripNullChars", flag(stripNullChars_)},
        {section, "EventChar", text(eventChar_)},
        {section, "RTOCharDelayTime", std::to_string(rtoCharDelayTime_)},
        {section, "RTOExtraDelayTime", std::to_string(rtoExtraDelayTime_)},
        {section, "ClusterSize", std::to_string(clusterSize_)},
        {section, "RxQueueSize", std::to_string(rxQueueSize_)},
        {section, "TxQueueSize", std::to_string(txQueueSize_)},
        {section, "WTOCharDelayTime", std::to_string(wtoCharDelayTime_)},
        {section, "WTOExtraDelayTime", std::to_string(wtoExtraDelayTime_)},
        {section, "XTOAuto", flag(xtoAuto_)},
        {section, "RTSState", flag(rtsState_)},
        {section, "DTRState", flag(dtrState_)},
        {section, "BREAKState", flag(breakState_)},
        {section, "ErrorNoise", std::to_string(errorNoise_)},
        {section, "Active", flag(active_)},
    });
    if (written)
        ProcessError(501, 0, "Settings saved", 2);
    else
        ProcessError(502, 0, "Error saving Settings", 0);
}

void TSerialPort::ReadSettings(const std::string& regKey, const std::string& section)
{
    const TIniFile ini(SettingsFileFor(regKey));
    const bool wasActive = ini.ReadBool(section, "Active", false);
    // A port stored as open takes the stored name and reopens if it is open now. Otherwise it is
    // closed first and only the name is set, so nothing opens on it.
    if (wasActive) {
        SetCommPort(ini.ReadString(section, "CommPort", "COM2"));
    } else {
        SetActive(false);
        commPort_ = ini.ReadString(section, "CommPort", "COM2");
    }
    const auto number = [&](const char* key, long fallback) {
        // A missing or unreadable number falls back to the default given.
        const auto value = parseInteger(ini.ReadString(section, key, ""));
        return value ? static_cast<long>(*value) : fallback;
    };
    const auto character = [&](const char* key, const std::string& fallback) {
        const std::string value = ini.ReadString(section, key, fallback);
        // Only "#" followed by a code from 0 to 255 is read as a code; any other value gives its
        // first character, or NUL when empty.
        if (value.size() > 1 && value[0] == '#')
            if (const auto code = parseInteger(value.substr(1)); code && *code >= 0 && *code < 256) return static_cast<char>(*code);
        return value.empty() ? '\0' : value[0];
    };
    baudRate_ = static_cast<std::uint32_t>(number("BaudRate", 9600));
    parityType_ = static_cast<std::uint8_t>(number("ParityType", 0));
    stopBits_ = static_cast<std::uint8_t>(number("StopBits", 0));
    dataBits_ = static_cast<std::uint8_t>(number("DataBits", 8));
    xonLimDiv_ = static_cast<std::uint8_t>(number("XONLimDiv", 33));
    xoffLimDiv_ = static_cast<std::uint8_t>(number("XOFFLimDiv", 33));
    flowControl_ = static_cast<std::int32_t>(number("FlowControl", 0));
    rtoCharDelayTime_ = static_cast<std::uint32_t>(number("RTOCharDelayTime", 1100));
    rtoExtraDelayTime_ = static_cast<std::uint16_t>(number("RTOExtraDelayTime", 250));
    clusterSize_ = static_cast<std::uint16_t>(number("ClusterSize", 3072));
    rxQueueSize_ = static_cast<std::uint16_t>(number("RxQueueSize", 4096));
    txQueueSize_ = static_cast<std::uint16_t>(number("TxQueueSize", 4096));
    wtoCharDelayTime_ = static_cast<std::uint32_t>(number("WTOCharDelayTime", 1100));
    wtoExtraDelayTime_ = static_cast<std::uint16_t>(number("WTOExtraDelayTime", 250));
    errorNoise_ = static_cast<std::uint8_t>(number("ErrorNoise", 2));
    parityErrorReplacement_ = ini.ReadBool(section, "ParityErrorReplacement", false);
    stripNullChars_ = ini.ReadBool(section, "StripNullChars", false);
    xtoAuto_ = ini.ReadBool(section, "XTOAuto", true);
    rtsState_ = ini.ReadBool(section, "RTSState", true);
    dtrState_ = ini.ReadBool(section, "DTRState", true);
    breakState_ = ini.ReadBool(section, "BREAKState", false);
    xonChar_ = character("XONChar", std::string(1, '\x11'));
    xoffChar_ = character("XOFFChar", std::string(1, '\x13'));
    eventChar_ = character("EventChar", "");
    SetParityErrorChar(character("ParityErrorChar", ""));
    // The port is opened last, when every field read above is already in place.
    SetActive(wasActive);
    ProcessError(401, 0, "Settings readed", 2);
}

// --- receive queue ----------------------------------------------------------------

namespace {

// Drops empty slots at the head of the queue, as the original's list does.
template <typename List>
void dropEmptySlots(List& list)
{
    while (!list.empty() && !list.front()) list.pop_front();
}

}  // namespace

std::int32_t TSerialPort::NextClusterSize()
{
    std::lock_guard lock(clusterLock_);
    // Null slots at the head are dropped first, so the answer is about a real cluster; -1 when
    // none waits.
    dropEmptySlots(clusterList_);
    return clusterList_.empty() ? -1 : clusterList_.front()->GetSize();
}

std::int64_t TSerialPort::NextClusterCCError()
{
    std::lock_guard lock(clusterLock_);
    dropEmptySlots(clusterList_);
    return clusterList_.empty() ? -1 : static_cast<std::int64_t>(clusterList_.front()->GetCCError());
}

std::unique_ptr<char[]> TSerialPort::ReadNextCluster(std::int32_t& size, std::uint32_t& ccError)
{
    std::unique_ptr<TSerialCluster> cluster;
    {
        std::lock_guard lock(clusterLock_);
        dropEmptySlots(clusterList_);
        if (clusterList_.empty()) {
            // An empty queue gives size -1, ccError with every bit set, and no buffer.
            size = -1;
            ccError = 0xFFFFFFFFu;
            return nullptr;
        }
        // The cluster leaves the queue under the lock; its bytes are copied after the lock is
        // released.
        cluster = std::move(clusterList_.front());
        clusterList_.pop_front();
    }
    size = cluster->GetSize();
    ccError = cluster->GetCCError();
    // One byte more than the size; a negative size gives a one-byte buffer.
    auto bytes = std::make_unique<char[]>(static_cast<std::size_t>(size > 0 ? size : 0) + 1);
    cluster->GetData(bytes.get());
    return bytes;
}

std::string TSerialPort::ReadNextClusterAsString()
{
    std::unique_ptr<TSerialCluster> cluster;
    {
        std::lock_guard lock(clusterLock_);
        dropEmptySlots(clusterList_);
        if (clusterList_.empty()) return std::string();
        cluster = std::move(clusterList_.front());
        clusterList_.pop_front();
    }
    return cluster->GetDataAsString();
}

char* TSerialPort::ReadNextClusterAsPChar(char* dest)
{
    // A null destination returns nullptr and leaves the queue as it was.
    if (!dest) return nullptr;
    std::unique_ptr<TSerialCluster> cluster;
    {
        std::lock_guard lock(clusterLock_);
        dropEmptySlots(clusterList_);
        if (clusterList_.empty()) return nullptr;
        cluster = std::move(clusterList_.front());
        clusterList_.pop_front();
    }
    return cluster->GetDataAsPChar(dest);
}

// --- send path ----------------------------------------------------------------------

bool TSerialPort::SendData(const void* buffer, std::uint32_t count)
{
    // One write at a time: a second call while the first is under way is refused with a message,
    // and false is returned.
    if (sendInProgress_) {
        ProcessError(901, 0, "Msg, dont enter SendData while SendInProgress is set", 2);
        return false;
    }
    bool doneAtOnce = false;
    bool started = false;
    {
        std::lock_guard lock(deviceLock_);
        writeBuffer_ = static_cast<const char*>(buffer);
        bytesToWrite_ = count;
        bytesWritten_ = 0;
        // The write's time limit: 1024 bytes at a 1100 char delay and 250 extra gives 1024 * 1100
        // / 1000 + 250 = 1376 ms.
        writeTimeoutMs_ = count * wtoCharDelayTime_ / 1000 + wtoExtraDelayTime_;
        ssize_t n = 0;
        if (fd_ < 0 || !active_ || lost_) {
            // Closed, being closed, or gone: nothing more goes out.
            n = -1;
            errno = EBADF;
        } else if (const std::uint32_t allowed = std::min(count, writeAllowance()); allowed > 0) {
            n = ::write(fd_, writeBuffer_, allowed);
        }
        // A device gone away is the worker's to report (OnPortLost): the
        // write is left to it, as one that has not started yet.
        if (n < 0 && errno != EAGAIN && errno != EINTR && !serialline::isHangUp(errno)) {
            lastWriteError_ = static_cast<std::uint32_t>(errno);
            sendInProgress_ = false;
        } else {
            started = true;
            bytesWritten_ = n > 0 ? static_cast<std::uint32_t>(n) : 0;
            lineTook(bytesWritten_, serialline::monotonicMs());
            if (bytesWritten_ == count) {
                writtenBytes_ = count;
                doneAtOnce = true;
            } else {
                lastWriteError_ = EAGAIN;
                writeStartTick_ = serialline::monotonicMs();
                sendInProgress_ = true;
            }
        }
    }
    if (doneAtOnce) {
        // Fired after the lock is released, so an OnWriteDone that calls SendData again can take
        // it.
        fire(Event::OnWriteDone);
    } else if (started) {
        wakeWorker();
    } else {
        ProcessError(903, lastWriteError_, "Error writing Data", 0);
    }
    return started;
}

std::uint32_t TSerialPort::writeAllowance()
{
    constexpr std::uint32_t unlimited = 0xFFFFFFFFu;
    // Applies only under flow bit 0x8 with readable modem lines; otherwise the whole buffer may go
    // at once.
    if (!(flowControl_ & 0x8) || !modemAvailable_) return unlimited;
    int lines = 0;
    if (serialline::modemLines(fd_, lines) != 0) return unlimited;
    // DSR low: nothing is written now, and the write stays in progress.
    if (!(lines & serialline::LineDsr)) return 0;
    // The driver gets no more than about 10 ms of line time, so that a
    // falling DSR stops the output within that time, as the original
    // driver's byte-by-byte check does.
    const std::uint32_t piece = std::max<std::uint32_t>(1, baudRate_ / 1000);
    int queued = 0;
    serialline::outputQueued(fd_, queued);
    // At 9600 baud the piece is 9 bytes; with 4 already queued, 5 more go out.
    return static_cast<std::uint32_t>(queued) >= piece ? 0 : piece - static_cast<std::uint32_t>(queued);
}

void TSerialPort::SendString(const std::string& text)
{
    // An empty string sends nothing, so no OnWriteDone follows.
    if (!text.empty()) SendData(text.data(), static_cast<std::uint32_t>(text.size()));
}

void TSerialPort::ClearRxDQueue()
{
    if (!active_) return;
    if (const int error = locked([&] { return serialline::flush(fd_, true, false); }))
        ProcessError(301, static_cast<std::uint32_t>(error), "Error clearing RxD Queue", 0);
}

void TSerialPort::ClearTxDQueue()
{
    if (!active_) return;
    const int error = locked([&] {
        // A write that was under way is marked aborted under the same lock as the flush.
        if (sendInProgress_) writeAborted_ = true;
        return serialline::flush(fd_, false, true);
    });
    if (error) ProcessError(401, static_cast<std::uint32_t>(error), "Error clearing TxD Queue", 0);
}

}  // namespace kv
