// TSerialPort: one serial device, its line setup, modem lines, a worker
// thread that waits on the device and queues received clusters, and the send
// path. Every step and failure is reported through OnProcessError.
//
// All operations and every handler run in the main thread; the worker hands
// its events and reports over through the HandOver (see handover.h), which
// the owner connects to its event loop with SetMainThreadPost.
//
// Linux: "COMn" opens /dev/ttyS(n-1), an absolute path opens as it is,
// another name opens /dev/NAME. Ports that cannot report their modem lines or
// error counters (a pty, many USB adapters) get one warning per open; their
// modem inputs then read as set.
#pragma once

#include "serial/handover.h"
#include "serial/serialcluster.h"
#include "serial/serialline.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv {

// Line speeds and their per-character times in microseconds.
inline constexpr std::array<std::uint32_t, 15> BaudRates = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                                            19200, 38400, 56000, 57600, 115200, 128000, 256000};
inline constexpr std::array<std::uint32_t, 15> XTOCharDelayDef = {100000, 37000, 18000, 9000, 4500, 2300, 1100, 760,
                                                                  570,    290,   200,   190,  95,   85,   43};

// The platform id CheckOS gives: 2, the family without the Windows 9x ring
// rule, so the worker never applies that rule.
int CheckOS();

class TSerialPort {
public:
    enum class Event {
        OnCommEvent,
        OnCommStat,
        OnTxQueueEmptyEvent,
        OnWriteDone,
        OnBreakEvent,
        OnCTSEvent,
        OnDSREvent,
        OnLineErrorEvent,
        OnRingEvent,
        OnRIEvent,
        OnRLSDEvent,
        OnRxClusterEvent,
        OnRxCharEvent,
        OnRxEventCharEvent,
    };
    static constexpr int EventCount = 14;
    using NotifyEvent = std::function<void(TSerialPort* sender)>;
    using NotifyErrorEvent =
        std::function<void(TSerialPort* sender, std::uint32_t place, std::uint32_t code, const std::string& msg, std::uint8_t noise)>;

    // Comm state flags (CommStateFlags).
    enum StateFlag : std::uint32_t { fCtlHold = 1, fDsrHold = 2, fRlsHold = 4, fXoffHold = 8, fXOffSent = 16, fEof = 32, fTxim = 64 };

    TSerialPort();
    ~TSerialPort();
    TSerialPort(const TSerialPort&) = delete;
    TSerialPort& operator=(const TSerialPort&) = delete;

    // --- hand-over and handlers (main thread) ----------------------------
    // How a wake-up reaches the main thread's event loop (see HandOver).
    void SetMainThreadPost(HandOver::Post post) { handOver_->SetPost(std::move(post)); }
    // Runs the worker's waiting events and reports now (main thread).
    void ProcessHandOvers() { handOver_->RunPending(); }
    void SetEventHandler(Event event, NotifyEvent handler);
    void SetOnProcessError(NotifyErrorEvent handler) { onProcessError_ = std::move(handler); }
    // The device went away under the open port (an adapter unplugged, the
    // far end of a pty closed). The worker reports it once (place 9920), the
    // port closes, and then this runs with the system's reason.
    using PortLostEvent = std::function<void(TSerialPort* sender, int error)>;
    void SetOnPortLost(PortLostEvent handler) { onPortLost_ = std::move(handler); }

    // --- published properties, in their declared order ------------------
    bool GetActive() const { return active_; }
    // The device went away; the port closes once the window hears of it.
    bool Lost() const { return lost_; }
    void SetActive(bool value);
    int GetComHandle() const { return fd_; }
    const std::string& GetCommPort() const { return commPort_; }
    void SetCommPort(const std::string& value);
    std::uint32_t GetBaudRate() const { return baudRate_; }
    void SetBaudRate(std::uint32_t value);
    std::uint8_t GetParityType() const { return parityType_; }
    void SetParityType(std::uint8_t value);
    char GetParityErrorChar() const { return parityErrorChar_; }
    void SetParityErrorChar(char value) { setLineProperty(parityErrorChar_, value); }
    bool GetParityErrorReplacement() const { return parityErrorReplacement_; }
    void SetParityErrorReplacement(bool value) { setLineProperty(parityErrorReplacement_, value); }
    std::uint8_t GetStopBits() const { return stopBits_; }
    void SetStopBits(std::uint8_t value);
    std::uint8_t GetDataBits() const { return dataBits_; }
    void SetDataBits(std::uint8_t value);
    // The three together, checked as one: a change of data bits and stop
    // bits that only the pair makes valid. False, with report 802 and the
    // line unchanged, when the line cannot take them.
    bool SetLineFormat(std::uint8_t dataBits, std::uint8_t stopBits, std::uint8_t parity);
    char GetXONChar() const { return xonChar_; }
    void SetXONChar(char value) { setLineProperty(xonChar_, value); }
    char GetXOFFChar() const { return xoffChar_; }
    void SetXOFFChar(char value) { setLineProperty(xoffChar_, value); }
    std::uint8_t GetXONLimDiv() const { return xonLimDiv_; }
    void SetXONLimDiv(std::uint8_t value);
    std::uint8_t GetXOFFLimDiv() const { return xoffLimDiv_; }
    void SetXOFFLimDiv(std::uint8_t value);
    std::int32_t GetFlowControl() const { return flowControl_; }
    // While suspended, XON and XOFF from the far end arrive as data instead
    // of pacing the output (the send that waits for the machine's XON reads
    // them itself); the flow control setting itself stays as it is.
    void SuspendOutputXonXoff(bool suspended);
    void SetFlowControl(std::int32_t value) { setLineProperty(flowControl_, value); }
    bool GetStripNullChars() const { return stripNullChars_; }
    void SetStripNullChars(bool value) { setLineProperty(stripNullChars_, value); }
    char GetEventChar() const { return eventChar_; }
    void SetEventChar(char value) { setLineProperty(eventChar_, value); }
    std::uint32_t GetRTOCharDelayTime() const { return rtoCharDelayTime_; }
    void SetRTOCharDelayTime(std::uint32_t value) { rtoCharDelayTime_ = value; }
    std::uint16_t GetRTOExtraDelayTime() const { return rtoExtraDelayTime_; }
    void SetRTOExtraDelayTime(std::uint16_t value) { rtoExtraDelayTime_ = value; }
    std::uint16_t GetClusterSize() const { return clusterSize_; }
    void SetClusterSize(std::uint16_t value) { clusterSize_ = value; }
    std::uint16_t GetRxQueueSize() const { return rxQueueSize_; }
    void SetRxQueueSize(std::uint16_t value);
    std::uint16_t GetTxQueueSize() const { return txQueueSize_; }
    void SetTxQueueSize(std::uint16_t value);
    std::uint32_t GetWTOCharDelayTime() const { return wtoCharDelayTime_; }
    void SetWTOCharDelayTime(std::uint32_t value) { setLineProperty(wtoCharDelayTime_, value); }
    std::uint16_t GetWTOExtraDelayTime() const { return wtoExtraDelayTime_; }
    void SetWTOExtraDelayTime(std::uint16_t value) { setLineProperty(wtoExtraDelayTime_, value); }
    bool GetXTOAuto() const { return xtoAuto_; }
    void SetXTOAuto(bool value);
    bool GetRTSState() const { return rtsState_; }
    void SetRTSState(bool value) { SetSignalRTS(value); }
    bool GetDTRState() const { return dtrState_; }
    void SetDTRState(bool value) { SetSignalDTR(value); }
    bool GetBREAKState() const { return breakState_; }
    void SetBREAKState(bool value) { SetSignalBREAK(value); }
    bool GetCTSState() const { return ctsState_; }
    bool GetDSRState() const { return dsrState_; }
    bool GetRLSDState() const { return rlsdState_; }
    bool GetRingState() const { return ringState_; }
    std::uint8_t GetErrorNoise() const { return errorNoise_; }
    void SetErrorNoise(std::uint8_t value) { errorNoise_ = value; }
    bool GetReadRequest() const { return readRequest_; }
    void SetReadRequest(bool value);
    bool GetSendInProgress() const { return sendInProgress_; }
    std::uint32_t GetCommError() const { return commError_; }
    std::uint32_t GetCommStateFlags() const { return commStateFlags_; }
    std::uint32_t GetCommStateInQueue() const { return commStateInQueue_; }
    std::uint32_t GetCommStateOutQueue() const { return commStateOutQueue_; }
    std::uint32_t GetModemState() const { return modemState_; }
    std::uint32_t GetCommEvent() const { return commEvent_; }
    std::uint32_t GetWrittenBytes() const { return writtenBytes_; }
    // How often an open port's status is looked at while nothing else wakes
    // the worker (75 ms). A server that holds many quiet lines all day asks
    // for less.
    void SetIdlePollMs(int ms) { idlePollMs_ = std::clamp(ms, 5, 1000); }
    // Plain fields of the original; atomic here, the worker reads them.
    std::atomic<bool> ThreadQuietMode{false};
    std::atomic<bool> AutoReadRequest{false};

    // --- operations --------------------------------------------------------
    void PortWork(bool open);
    void SetupDCB();
    void XTODefault();
    void EnableEvents();
    void SetSignalRTS(bool value);
    void SetSignalDTR(bool value);
    void SetSignalBREAK(bool value);
    void ProcessError(std::uint32_t place, std::uint32_t code, const std::string& msg, std::uint8_t noise);
    // Up to `count` rounds of 75 ms while the worker is in its working
    // branch; the worker's hand-overs are served meanwhile.
    void WaitForThreadNotRunning(int count);

    // The registry view: an initialisation file per key in the user's
    // configuration folder (kvloader/registry/KEY.ini).
    void WriteSettings(const std::string& regKey, const std::string& section);
    void ReadSettings(const std::string& regKey, const std::string& section);
    static std::string SettingsFileFor(const std::string& regKey);

    // --- receive queue (main thread) ---------------------------------------
    std::int32_t NextClusterSize();
    std::int64_t NextClusterCCError();
    // The oldest cluster's bytes (the caller owns them), or nullptr with
    // both outputs -1 when the queue is empty.
    std::unique_ptr<char[]> ReadNextCluster(std::int32_t& size, std::uint32_t& ccError);
    std::string ReadNextClusterAsString();
    char* ReadNextClusterAsPChar(char* dest);

    // --- send path ---------------------------------------------------------
    // `buffer` must stay valid and unchanged until OnWriteDone. True when
    // the write was started: exactly one OnWriteDone follows (or has already
    // run, for a write the driver took at once); false when it was refused
    // (report 901 or 903) and no OnWriteDone follows.
    bool SendData(const void* buffer, std::uint32_t count);
    // Bytes handed to the driver that have not left it yet (0 when closed).
    std::uint32_t OutputQueued();
    void SendString(const std::string& text);
    void ClearRxDQueue();
    void ClearTxDQueue();

private:
    template <typename T, typename V>
    void setLineProperty(std::atomic<T>& field, V value)
    {
        if (field == static_cast<T>(value)) return;
        field = static_cast<T>(value);
        if (active_) SetupDCB();
    }
    // Runs `use` under the device lock; its result.
    template <typename Use>
    int locked(Use use)
    {
        std::lock_guard lock(deviceLock_);
        return use();
    }
    // Waits, at most 2 s, until the driver has sent what it took; false when
    // the line did not take it all by then.
    bool drainOutput();
    // The line setup of the present properties.
    serialline::LineSetup lineSetup() const;
    // True, with report 802, when the line could not take the present
    // properties changed by `change`.
    bool refused(const std::function<void(serialline::LineSetup&)>& change);
    // How many bytes the driver may take now: under DTR/DSR pacing nothing
    // while DSR is low, and small pieces while it is high (device lock held).
    std::uint32_t writeAllowance();
    // Main thread: the worker found the device gone.
    void portLost(int error);
    // Raises or lowers a modem line; reports `place` or `place` + 1.
    void setModemSignal(int line, bool value, std::uint32_t place, const char* name, std::atomic<bool>& state);
    void setLimDiv(std::atomic<std::uint8_t>& field, std::uint8_t value, const char* warning);

    // --- worker (serial/serialworker.cpp) ----------------------------------
    void workerLoop();
    // One pass of the working branch; what is to be handed over is queued
    // in `out`, and run after the device lock is released.
    struct Pending;
    void statusPoll(Pending& out);
    void writeCheck(Pending& out);
    void readStep(Pending& out);
    void makeCluster(std::string bytes, Pending& out);
    void lineLost(int error, Pending& out);
    void dispatch(std::uint32_t mask, Pending& out);
    void deliver(Pending& out);
    void wakeWorker();
    // Runs `call` in the main thread through the hand-over (not while quiet).
    void handOver(std::function<void()> call);
    bool assigned(Event event) const { return assignedEvents_ & (1u << static_cast<int>(event)); }
    void fire(Event event);

    // --- state shared with the worker --------------------------------------
    std::atomic<bool> active_{false};
    bool outputXonXoffSuspended_ = false;
    std::atomic<int> fd_{-1};
    std::string commPort_ = "COM2";
    std::atomic<std::uint32_t> baudRate_{9600};
    std::atomic<std::uint8_t> parityType_{0};
    std::atomic<char> parityErrorChar_{0};
    std::atomic<bool> parityErrorReplacement_{false};
    std::atomic<std::uint8_t> stopBits_{0};
    std::atomic<std::uint8_t> dataBits_{8};
    std::atomic<char> xonChar_{17};
    std::atomic<char> xoffChar_{19};
    std::atomic<std::uint8_t> xonLimDiv_{33};
    std::atomic<std::uint8_t> xoffLimDiv_{33};
    std::atomic<std::int32_t> flowControl_{0};
    std::atomic<bool> stripNullChars_{false};
    std::atomic<char> eventChar_{0};
    std::atomic<std::uint32_t> rtoCharDelayTime_{1100};
    std::atomic<std::uint16_t> rtoExtraDelayTime_{250};
    std::atomic<std::uint16_t> clusterSize_{3072};
    std::atomic<std::uint16_t> rxQueueSize_{4096};
    std::atomic<std::uint16_t> txQueueSize_{4096};
    std::atomic<std::uint32_t> wtoCharDelayTime_{1100};
    std::atomic<std::uint16_t> wtoExtraDelayTime_{250};
    std::atomic<bool> xtoAuto_{true};
    std::atomic<bool> rtsState_{true};
    std::atomic<bool> dtrState_{true};
    std::atomic<bool> breakState_{false};
    std::atomic<bool> ctsState_{false};
    std::atomic<bool> dsrState_{false};
    std::atomic<bool> rlsdState_{false};
    std::atomic<bool> ringState_{false};
    std::atomic<std::uint8_t> errorNoise_{255};
    std::atomic<bool> readRequest_{false};
    std::atomic<bool> sendInProgress_{false};
    std::atomic<std::uint32_t> commError_{0};
    std::atomic<std::uint32_t> commStateFlags_{0};
    std::atomic<std::uint32_t> commStateInQueue_{0};
    std::atomic<std::uint32_t> commStateOutQueue_{0};
    std::atomic<std::uint32_t> modemState_{0};
    std::atomic<std::uint32_t> commEvent_{0};
    std::atomic<std::uint32_t> writtenBytes_{0};

    std::atomic<int> idlePollMs_{75};
    std::atomic<bool> threadRunning_{false};
    std::atomic<bool> threadEnded_{false};
    std::atomic<bool> destroying_{false};
    // The device went away; the worker leaves it alone until the next open.
    std::atomic<bool> lost_{false};
    std::atomic<bool> terminate_{false};

    // The device lock: held for each use of the descriptor, by either
    // thread, never while waiting for the other.
    std::mutex deviceLock_;
    // Modem lines and error counters answer on this open port.
    std::atomic<bool> modemAvailable_{true};
    std::atomic<bool> countsAvailable_{true};

    // The write in progress (guarded by deviceLock_).
    const char* writeBuffer_ = nullptr;
    std::uint32_t bytesToWrite_ = 0;
    std::uint32_t bytesWritten_ = 0;
    // The last moment the driver took a byte of the write in progress.
    std::int64_t writeStartTick_ = 0;
    // When the bytes the driver has taken will have left the line, by the
    // per-character time: a driver that makes room in bursts (a pty frees
    // kilobytes at a time) takes nothing until then, and that is no stall.
    std::int64_t lineFreeAtMs_ = 0;
    // Counts `bytes` just taken by the driver into lineFreeAtMs_.
    void lineTook(std::uint32_t bytes, std::int64_t now)
    {
        lineFreeAtMs_ = std::max(lineFreeAtMs_, now) + static_cast<std::int64_t>(bytes) * wtoCharDelayTime_ / 1000;
    }
    std::uint32_t writeTimeoutMs_ = 0;
    bool writeAborted_ = false;
    std::atomic<std::uint32_t> lastWriteError_{0};

    // The receive queue.
    std::mutex clusterLock_;
    std::deque<std::unique_ptr<TSerialCluster>> clusterList_;

    std::array<NotifyEvent, EventCount> handlers_;
    std::atomic<std::uint32_t> assignedEvents_{0};
    NotifyErrorEvent onProcessError_;
    PortLostEvent onPortLost_;

    // Worker-only state: touched by the worker thread alone.
    struct WorkerState {
        std::int64_t lastReadTick = 0;
        std::uint32_t pollErrors = 0;  // error bits seen by the latest status poll
        std::uint32_t counts[5] = {};  // the kernel's error counters at the last poll
        bool countsKnown = false;
        std::string markCarry;  // the start of an error mark cut off by a read
        std::uint32_t lastOutQueue = 0;
        std::uint32_t lastInQueue = 0;
        bool working = false;
    } worker_state_;

    std::shared_ptr<HandOver> handOver_ = std::make_shared<HandOver>();
    int wakeFd_ = -1;
    std::thread worker_;
};

}  // namespace kv
