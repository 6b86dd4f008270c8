/*
 * Runs one machine's serial line on a worker thread. Each pass of the loop opens the port
 * (retrying while it is absent or refused) and waits on a call queue. It feeds incoming bytes to a
 * catcher that cuts out programs, then stores each caught program or turns a request into a queued
 * answer. Queued sends go one at a time, each after its delay. Other threads reach the worker only
 * through the lock-guarded status, queue and holder text, and by posting calls that wake the loop.
 * All other state belongs to the worker thread, and publish() rebuilds the status snapshot at the
 * end of every pass.
 */
#include "dnc/dncline.h"

#include "core/sha256.h"
#include "core/text.h"
#include "core/transfermeter.h"
#include "dnc/programcatcher.h"
#include "dnc/programnumber.h"
#include "dnc/programstore.h"
#include "dnc/requestanswer.h"
#include "serial/callqueue.h"
#include "serial/portlist.h"
#include "serial/serialfilesender.h"
#include "serial/serialline.h"
#include "serial/serialport.h"
#include "serial/serialsettings.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <sys/mman.h>
#include <unistd.h>

namespace kv::dnc {
namespace {

// The send under way has already left the queue, so up to this many sends can wait behind it; the
// next enqueue is refused.
constexpr std::size_t MaxQueued = 32;
// How often an absent or refused port is tried again.
constexpr std::int64_t ReopenAbsentMs = 500;
// A port that exists but will not open is retried every 2000 ms, four times less often than an
// absent one.
constexpr std::int64_t ReopenRefusedMs = 2000;

// Hex SHA-256 of a received program, journalled so the stored file can be checked against what
// arrived.
std::string digestOf(std::string_view bytes)
{
    Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    return digest.hex();
}

// The bytes as a file the sender can open, kept in memory.
int memoryFile(const std::string& bytes)
{
    // An anonymous in-memory file lets a send of bytes go through the same path-based sender as a
    // file send; on any failure -1 is returned and nothing stays open.
    const int fd = ::memfd_create("kvdnc-send", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (!writeAllAt(fd, bytes.data(), bytes.size(), 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The value after the switch covers a Failure value the switch does not name.
const char* failureText(SerialFileSender::Failure why)
{
    switch (why) {
    case SerialFileSender::Failure::LineStopped:
        return "станок не принимает данные";
    case SerialFileSender::Failure::NotStarted:
        return "порт не принял данные";
    case SerialFileSender::Failure::ClosedByOperator:
        return "остановлено";
    case SerialFileSender::Failure::PortLost:
        return "порт отключён";
    }
    return "сбой";
}

// The send a line is doing, or waiting the request delay for.
struct SendUnderWay {
    // startAtMs is the monotonic time the send may begin (dequeue time plus delayMs); started
    // stays false until beginSend; failure holds only the first error reported by the sender's
    // callbacks; startedMs times the journalled duration.
    Outgoing outgoing;
    std::int64_t startAtMs = 0;
    bool started = false;
    // The program in memory, for a send of bytes.
    FileDescriptor memory;
    std::string failure;
    std::int64_t startedMs = 0;
};

}  // namespace

// The line's thread and everything it alone touches, and the little it
// shares (status and queue, under one lock).
struct DncLine::Worker {
    // The catcher gets its idle time in milliseconds, so receiveIdleSeconds 3 becomes 3000 ms.
    Worker(const Machine& machine, const LineEnvironment& environment)
        : machine(machine), environment(environment),
          catcher(static_cast<std::int64_t>(machine.line.receiveIdleSeconds) * 1000, environment.receiveLimitBytes)
    {
    }

    // Both refer to DncLine's own members, which outlive the worker because the destructor joins
    // the thread before they are destroyed.
    const Machine& machine;
    const LineEnvironment& environment;
    // Posting even an empty call wakes the loop's wait, which is how other threads make it act at
    // once.
    CallQueue calls;
    // Set by RequestEnd from another thread; read once per pass of the loop.
    std::atomic<bool> ending{false};

    // Guards published, queue and heldBy, the only state other threads touch.
    mutable std::mutex shared;
    LineStatus published;
    std::deque<Outgoing> queue;
    // Who else holds the line; empty while this server serves it.
    std::string heldBy;

    // --- the line's thread alone ------------------------------------------
    using Current = SendUnderWay;
    TSerialPort port;
    ProgramCatcher catcher;
    // Optional because the sender is built over the port only once setUpPort has configured it.
    std::optional<SerialFileSender> sender;
    std::optional<Current> current;
    std::string lastPortError;
    // portState is the key shown in the status ("absent" or "failed"), and portMissing uses it so
    // each change is said only once.
    std::string portProblem;  // why the port is not open; empty while it is
    std::string portState;    // absent or failed, with portProblem
    std::int64_t nextOpenAtMs = 0;
    // Monotonic time of a reception's first byte, for the journalled duration.
    std::int64_t receptionStartMs = 0;
    // stateKey and stateSince let the status say since when (wall clock) the current state has
    // held.
    std::string stateKey;
    std::time_t stateSince = 0;
    std::string lastResult;
    std::time_t lastAt = 0;

    void run();
    void setUpPort();
    void tryOpen(std::int64_t now);
    void portMissing(const char* state, std::string problem);
    void heard(const std::string& bytes);
    void lost(int error);
    void caught(std::string program, ProgramCatcher::End why);
    void store(const std::string& program, std::optional<unsigned long> number);
    void startNext(std::int64_t now);
    void progressSend(std::int64_t now);
    void beginSend(std::int64_t now);
    void finishSend(const char* result, const std::string& failure);
    void stopWork(const std::string& why);
    int enqueue(Outgoing outgoing, std::string& error);
    void publish(std::int64_t now);
    void result(const std::string& text);
    JournalEntry entry(const char* direction) const;
    // How long the loop may wait for the port or a command: a send due
    // after its delay starts on time, a reception is looked at often.
    int waitMs(std::int64_t now, bool queued) const
    {
        // A send due in 40 ms waits 40, one due in 500 ms waits 100 and is checked again, an
        // overdue one waits 0.
        if (current && !current->started) return static_cast<int>(std::clamp<std::int64_t>(current->startAtMs - now, 0, 100));
        if (catcher.Catching() || current || queued) return 100;
        // A closed port waits 500 ms, which matches the absent-port retry interval.
        return port.GetActive() ? 1000 : static_cast<int>(ReopenAbsentMs);
    }
    std::string device() const { return machine.line.device; }
    std::string heldElsewhere() const
    {
        std::lock_guard lock(shared);
        return heldBy;
    }
};

void DncLine::Worker::run()
{
    setUpPort();
    const std::string folder = machine.dnc.receiveDir;
    std::error_code made;
    // A failure to create the folder is ignored here; store reports its own failure and falls
    // back.
    std::filesystem::create_directories(folder, made);
    while (!ending) {
        std::int64_t now = serialline::monotonicMs();
        const std::string holder = heldElsewhere();
        // The port is closed for another holder only when the line is quiet: no reception and no
        // send current, including one still in its delay. Sends still waiting in the queue remain
        // queued.
        if (!holder.empty() && port.GetActive() && !catcher.Catching() && !current) {
            port.SetActive(false);
            if (environment.say) environment.say(holder + ": порт закрыт");
        }
        // A held line is never reopened here; Serve clears the holder.
        if (!port.GetActive() && holder.empty()) tryOpen(now);
        bool queued;
        {
            std::lock_guard lock(shared);
            queued = !queue.empty();
        }
        // Port events posted through SetMainThreadPost and commands from other threads run on this
        // thread during this wait.
        calls.runFor(waitMs(now, queued));
        // Time is read again because the wait may have taken up to a second.
        now = serialline::monotonicMs();
        if (port.GetActive()) {
            // Pending input is requested at once, and the catcher is told bytes are still coming
            // so its idle timeout is judged correctly.
            const bool waiting = port.GetCommStateInQueue() > 0;
            if (waiting) port.SetReadRequest(true);
            catcher.Tick(now, waiting);
            // Only one send is current at a time; the next is taken from the queue only once none
            // is current.
            if (current)
                progressSend(now);
            else
                startNext(now);
        }
        publish(now);
    }
    // The queue is drained and any send journalled as stopped before the sender goes and the port
    // closes, so the last published status shows the line closed.
    stopWork("остановлено: сервер DNC закончил работу");
    sender.reset();
    port.SetActive(false);
    publish(serialline::monotonicMs());
}

void DncLine::Worker::setUpPort()
{
    const MachineLine& line = machine.line;
    // Every port callback is posted onto this worker's call queue, so the handlers below run on
    // the line's thread and may touch worker-only state without the lock.
    port.SetMainThreadPost([this](std::function<void()> call) { calls.post(std::move(call)); });
    port.SetOnProcessError([this](TSerialPort*, std::uint32_t place, std::uint32_t code, const std::string& msg, std::uint8_t noise) {
        // Only errors with noise 0 are recorded; tryOpen treats any recorded error as a refused
        // open.
        if (noise == 0) lastPortError = msg + " (" + std::to_string(place) + ", " + std::strerror(static_cast<int>(code)) + ")";
    });
    port.SetBaudRate(line.rate);
    // Bytes are handed on once the line has paused this long: a request is
    // seen at once, not a quarter of a second later.
    port.SetRTOExtraDelayTime(20);
    // Nor is a request that a punch follows at once held until a large
    // cluster fills: 512 bytes are 45 ms at 115200 bit/s.
    port.SetClusterSize(512);
    // A quiet line costs little: bytes and a lost device wake the worker
    // anyway, the status is looked at twice a second.
    port.SetIdlePollMs(500);
    port.SetLineFormat(static_cast<std::uint8_t>(line.dataBits), static_cast<std::uint8_t>(line.stopBits),
                       static_cast<std::uint8_t>(line.parity));
    port.SetFlowControl(flowCodeForIndex(line.flow));
    port.SetCommPort(line.device);
    sender.emplace(port);
    // Only the first failure is kept, so later errors from the same broken send do not overwrite
    // the cause.
    sender->OnTransferError = [this](SerialFileSender::Failure why) {
        if (current && current->failure.empty()) current->failure = failureText(why);
    };
    sender->OnReadError = [this](const std::string& reason) {
        if (current && current->failure.empty()) current->failure = "файл не читается: " + reason;
    };
    port.SetEventHandler(TSerialPort::Event::OnWriteDone, [this](TSerialPort*) { sender->WriteDone(); });
    port.SetEventHandler(TSerialPort::Event::OnRxClusterEvent, [this](TSerialPort* from) {
        while (from->NextClusterSize() >= 0) heard(from->ReadNextClusterAsString());
    });
    port.SetOnPortLost([this](TSerialPort*, int error) { lost(error); });
    catcher.OnProgram = [this](std::string program, ProgramCatcher::End why) { caught(std::move(program), why); };
}

void DncLine::Worker::tryOpen(std::int64_t now)
{
    // nextOpenAtMs is pushed forward before the port is checked, so an absent port is looked for
    // at most every 500 ms.
    if (now < nextOpenAtMs) return;
    nextOpenAtMs = now + ReopenAbsentMs;
    if (!portPresent(device())) {
        portMissing("absent", "нет порта " + device());
        return;
    }
    lastPortError.clear();
    port.SetActive(true);
    // An open that reported an error is closed again and treated as refused even if the port says
    // it is active.
    if (!port.GetActive() || !lastPortError.empty()) {
        port.SetActive(false);
        nextOpenAtMs = now + ReopenRefusedMs;
        portMissing("failed", "порт не открывается: " + lastPortError);
        return;
    }
    // A recorded problem means the line was open before or failed first, hence "opened again".
    if (environment.say) environment.say(portProblem.empty() ? "линия открыта" : "линия снова открыта");
    portProblem.clear();
    portState.clear();
}

void DncLine::Worker::portMissing(const char* state, std::string problem)
{
    // Said once as the port goes (or first fails to open), not at each try.
    if (portState != state && environment.say) environment.say(problem);
    // Within the same state the first problem text stays, so repeated refusals with differing
    // error texts do not change what the status shows.
    if (portState != state || portProblem.empty()) portProblem = std::move(problem);
    portState = state;
}

void DncLine::Worker::heard(const std::string& bytes)
{
    if (bytes.empty()) return;
    // While a send runs, incoming bytes go to the sender as well, and are still given to the
    // catcher, so a program punched during a send is not lost.
    if (current && current->started && sender->Busy()) sender->Received(bytes);
    const std::int64_t now = serialline::monotonicMs();
    const bool was = catcher.Catching();
    catcher.Received(bytes, now);
    // Only the byte that starts a reception sets its start time.
    if (!was && catcher.Catching()) receptionStartMs = now;
}

void DncLine::Worker::lost(int error)
{
    const std::string reason = std::strerror(error);
    // A reception cut by the lost port is dropped and journalled as failed; nothing of it is
    // stored.
    if (catcher.Catching()) {
        catcher.Drop();
        JournalEntry e = entry(journal::FromMachine);
        e.result = journal::Failed;
        e.message = "приём прерван: порт отключён: " + reason;
        if (environment.journal) environment.journal(e);
        result(e.message);
    }
    // A send still in its delay is not ended; it stays current and starts once the port is back
    // and its time has come.
    if (current && current->started) {
        sender->Fail(SerialFileSender::Failure::PortLost);
        finishSend(journal::Failed, "порт отключён: " + reason);
    }
    portMissing("absent", "порт отключён: " + reason);
    nextOpenAtMs = serialline::monotonicMs() + ReopenAbsentMs;
}

JournalEntry DncLine::Worker::entry(const char* direction) const
{
    JournalEntry e;
    e.channel = "RS232";
    e.direction = direction;
    const MachineLine& line = machine.line;
    e.machine = machineInJournal(machine.name, lineDescription(line.device, line.rate, line.dataBits, line.parity, line.stopBits, line.flow));
    e.mode = "УП";
    e.access = "kvdnc";
    return e;
}

void DncLine::Worker::caught(std::string program, ProgramCatcher::End why)
{
    // Nothing of an oversized reception is stored; it is journalled as failed with its duration.
    if (why == ProgramCatcher::End::TooLarge) {
        JournalEntry e = entry(journal::FromMachine);
        e.result = journal::Failed;
        e.message = "приём прерван: пришло больше " + std::to_string(environment.receiveLimitBytes) + " байт; ничего не записано";
        e.durationMs = serialline::monotonicMs() - receptionStartMs;
        if (environment.journal) environment.journal(e);
        result(e.message);
        return;
    }
    const std::optional<unsigned long> number = programNumber(program);
    const MachineDnc& dnc = machine.dnc;
    // A program whose number matches a request number is answered, not stored; a program with no
    // number or another number is stored.
    const bool request = number && *number == static_cast<unsigned long>(dnc.requestNumber);
    const bool dripRequest = number && *number == static_cast<unsigned long>(dnc.dripRequestNumber);
    if (!request && !dripRequest) {
        store(program, number);
        return;
    }
    Outgoing answer = answerRequest(machine, program, *number, dripRequest);
    // The origin is copied before the answer is moved into the queue, for the error text.
    const std::string origin = answer.origin;
    std::string error;
    // A refused answer is only said, not journalled.
    if (enqueue(std::move(answer), error) < 0) result(origin + ": " + error);
}

void DncLine::Worker::store(const std::string& program, std::optional<unsigned long> number)
{
    const std::time_t now = std::time(nullptr);
    const std::string name = receivedName(number, machine.dnc.namePattern, now);
    Stored stored = storeReceived(machine.dnc.receiveDir, name, program, now);
    std::string refused;
    // When the receive folder refuses the program, the fallback folder is tried, and refused keeps
    // the first error for the message.
    if (!stored.error.empty() && !environment.fallbackDir.empty()) {
        std::error_code made;
        std::filesystem::create_directories(environment.fallbackDir, made);
        refused = stored.error;
        stored = storeReceived(environment.fallbackDir, name, program, now);
    }
    JournalEntry e = entry(journal::FromMachine);
    // When nothing was written, the journal shows the path the program was meant to have.
    e.localPath = stored.path.empty() ? machine.dnc.receiveDir + "/" + name : stored.path;
    e.remoteName = number ? "O" + std::to_string(*number) : std::string();
    e.bytes = e.expectedBytes = static_cast<std::int64_t>(program.size());
    e.sha256 = digestOf(program);
    e.durationMs = serialline::monotonicMs() - receptionStartMs;
    if (stored.error.empty()) {
        // A program saved only in the fallback folder is still journalled as failed, since its
        // folder did not take it.
        e.result = refused.empty() ? journal::Done : journal::Failed;
        e.message = "принята " + name + " (" + bytesCountText(e.bytes) + ")";
        if (!refused.empty()) e.message += ", но папка принятых её не взяла (" + refused + "): сохранена как " + stored.path;
        if (!stored.earlierKept.empty()) e.message += "; прежняя сохранена как " + stored.earlierKept;
    } else {
        e.result = journal::Failed;
        e.message = "принятая программа не записана: " + stored.error;
    }
    if (environment.journal) environment.journal(e);
    result(e.message);
}

void DncLine::Worker::startNext(std::int64_t now)
{
    std::lock_guard lock(shared);
    // The delay is counted from the moment a send leaves the queue, not from when it was queued.
    if (queue.empty()) return;
    current.emplace();
    current->outgoing = std::move(queue.front());
    queue.pop_front();
    current->startAtMs = now + current->outgoing.delayMs;
}

void DncLine::Worker::progressSend(std::int64_t now)
{
    if (!current->started) {
        if (now >= current->startAtMs) beginSend(now);
        return;
    }
    sender->Tick();
    // A failure reported by a callback wins over the sender's own completion state.
    if (!current->failure.empty())
        finishSend(journal::Failed, current->failure);
    else if (!sender->Busy())
        finishSend(sender->Complete() ? journal::Done : journal::Failed, sender->Complete() ? std::string() : "передача не завершена");
}

void DncLine::Worker::beginSend(std::int64_t now)
{
    Current& c = *current;
    // The send counts as started from here, so every outcome below is journalled by finishSend
    // with this start time.
    c.started = true;
    c.startedMs = now;
    std::string path = c.outgoing.path;
    if (path.empty()) {
        // The memory descriptor stays open in current until the send is reset, so the /proc path
        // remains valid for the whole send.
        c.memory.reset(memoryFile(c.outgoing.bytes));
        if (c.memory.get() < 0) {
            finishSend(journal::Failed, std::string("программа не помещена в память: ") + std::strerror(errno));
            return;
        }
        path = "/proc/self/fd/" + std::to_string(c.memory.get());
    }
    const MachineLine& line = machine.line;
    SendOptions options;
    // Waiting for the machine applies only when line.flow is non-zero.
    options.waitForMachine = line.waitForMachine && line.flow != 0;
    // A drip answer always drips; the line's drip setting applies only to sends that are not
    // refusal answers.
    options.dripFeed = c.outgoing.drip || (line.dripFeed && c.outgoing.refusal.empty());
    options.leader = line.leader;
    options.trailer = line.trailer;
    options.endOfBlock = static_cast<EndOfBlock>(line.endOfBlock);
    switch (sender->Begin(path, options)) {
    case SerialFileSender::Start::Started:
        return;
    case SerialFileSender::Start::CannotOpen:
        finishSend(journal::Failed, "файл не открывается: " + sender->OpenError());
        return;
    case SerialFileSender::Start::Empty:
        finishSend(journal::Failed, "файл пуст");
        return;
    case SerialFileSender::Start::NoGoAhead:
    case SerialFileSender::Start::PortClosed:
        finishSend(journal::Failed, "порт закрыт");
        return;
    }
}

void DncLine::Worker::finishSend(const char* outcome, const std::string& failure)
{
    Current& c = *current;
    const Outgoing& out = c.outgoing;
    JournalEntry e = entry(journal::ToMachine);
    e.localPath = out.path;
    e.remoteName = out.name;
    e.bytes = c.started ? sender->WrittenTotal() : 0;
    // Expected bytes include leader and trailer; -1 means the send never began. For a 1000-byte
    // file with leader 50 and trailer 50, 1100 are expected.
    e.expectedBytes = c.started ? sender->FileSize() + machine.line.leader + machine.line.trailer : -1;
    e.sha256 = c.started ? sender->FileDigest() : std::string();
    e.durationMs = c.started ? serialline::monotonicMs() - c.startedMs : 0;
    const bool done = std::string_view(outcome) == journal::Done;
    std::string said = out.origin + ": ";
    if (!out.refusal.empty()) {
        // The request was not met, whatever became of its answer.
        e.result = journal::Failed;
        // A refusal is journalled as failed even when its short answer reached the machine.
        said += out.refusal + "; " + (done ? "станку отправлен ответ " + out.name : "ответ " + out.name + " не отправлен: " + failure);
    } else {
        e.result = outcome;
        said += done ? (out.drip ? "подана " : "отправлена ") + out.name + " (" + bytesCountText(e.bytes) + ")"
                                         : out.name + " не отправлена: " + failure;
    }
    e.message = said;
    if (environment.journal) environment.journal(e);
    result(said);
    // The callback hears the journalled result and words; current is reset only after it, since
    // out refers into current.
    if (out.onFinished) out.onFinished(e.result, said);
    current.reset();
}

void DncLine::Worker::stopWork(const std::string& why)
{
    std::deque<Outgoing> dropped;
    {
        std::lock_guard lock(shared);
        // The queue is emptied under the lock and its callbacks are called outside it.
        dropped.swap(queue);
    }
    // Whoever asked for a send that will not be made hears of it.
    for (const Outgoing& out : dropped)
        if (out.onFinished) out.onFinished(journal::Stopped, out.origin + ": " + out.name + " не отправлена: " + why);
    catcher.Drop();
    if (!current) return;
    if (current->started) {
        sender->Fail(SerialFileSender::Failure::ClosedByOperator);
        port.ClearTxDQueue();
    }
    // A send still in its delay is also ended here, journalled as stopped with no bytes and -1
    // expected.
    finishSend(journal::Stopped, why);
}

int DncLine::Worker::enqueue(Outgoing outgoing, std::string& error)
{
    // Called both from the worker (answers to requests) and from other threads (Queue), so all
    // queue access is under the lock.
    int length;
    {
        std::lock_guard lock(shared);
        if (queue.size() >= MaxQueued) {
            error = "очередь линии полна (" + std::to_string(MaxQueued) + ")";
            return -1;
        }
        queue.push_back(std::move(outgoing));
        length = static_cast<int>(queue.size());
        // The published length is updated at once, so Status shows the new send before the next
        // publish.
        published.queued = length;
    }
    // Wakes the loop so the send can start without waiting out a longer wait.
    calls.post([] {});
    return length;
}

void DncLine::Worker::result(const std::string& text)
{
    // Kept for the status and also said, so every reported outcome shows in both.
    lastResult = text;
    lastAt = std::time(nullptr);
    if (environment.say) environment.say(text);
}

void DncLine::Worker::publish(std::int64_t now)
{
    LineStatus s;
    s.machine = machine.name;
    s.port = device();
    const auto programOf = [](std::string_view head) {
        const auto number = programNumber(head);
        return number ? "O" + std::to_string(*number) : std::string();
    };
    // "elsewhere" is shown only once the port is actually closed; while a transfer finishes, the
    // line's real activity is shown.
    if (const std::string holder = heldElsewhere(); !holder.empty() && !port.GetActive()) {
        s.state = "elsewhere";
        s.text = holder;
    } else if (!port.GetActive()) {
        s.state = portState.empty() ? "absent" : portState;
        s.text = portProblem.empty() ? "порт закрыт" : portProblem;
    } else if (current && !current->started) {
        s.state = "waiting";
        s.program = current->outgoing.name;
        // Seconds are rounded up: 1500 ms left gives (1500 + 999) / 1000 = 2 s; an overdue send
        // shows 0.
        const std::int64_t left = (current->startAtMs - now + 999) / 1000;
        s.text = "ждёт " + std::to_string(std::max<std::int64_t>(left, 0)) + " с перед отправкой " + s.program;
    } else if (current) {
        s.program = current->outgoing.name;
        s.bytes = sender->WrittenTotal();
        const std::int64_t size = sender->FileSize() + machine.line.leader + machine.line.trailer;
        // 2048 bytes written of 4096 expected gives 50; a size of 0 gives -1, shown as 0 %.
        s.percent = size > 0 ? static_cast<int>(std::min<std::int64_t>(100, s.bytes * 100 / size)) : -1;
        if (sender->Waiting()) {
            s.state = "held";
            s.text = "ждёт станок перед отправкой " + s.program;
        } else if (sender->HeldMs() >= 1000) {
            s.state = "held";
            s.text = "станок держит линию " + std::to_string(sender->HeldMs() / 1000) + " с (" + s.program + ")";
        } else {
            s.state = "sending";
            s.text = (current->outgoing.drip ? "подаёт " : "отправляет ") + s.program + " " + std::to_string(std::max(s.percent, 0)) + " %";
        }
    } else if (catcher.Catching()) {
        s.state = "receiving";
        s.program = programOf(catcher.Head());
        s.bytes = catcher.Bytes();
        s.text = "принимает " + (s.program.empty() ? std::string() : s.program + " ") + sizeText(s.bytes);
    } else {
        s.state = "listening";
        s.text = "слушает";
    }
    // A reception running during a send is appended so both activities show.
    if (current && catcher.Catching()) s.text += "; принимает " + sizeText(catcher.Bytes());
    // The since time moves only when the state key changes, not on every pass.
    if (s.state != stateKey) {
        stateKey = s.state;
        stateSince = std::time(nullptr);
    }
    s.since = stateSince;
    s.lastResult = lastResult;
    s.lastAt = lastAt;
    // Only the queue length and the swap need the lock; the rest was built from worker-only state.
    std::lock_guard lock(shared);
    s.queued = static_cast<int>(queue.size());
    published = std::move(s);
}

DncLine::DncLine(Machine machine, LineEnvironment environment)
    : machine_(std::move(machine)), environment_(std::move(environment)), worker_(std::make_unique<Worker>(machine_, environment_))
{
    // The status is filled before the thread starts, so Status is meaningful at once.
    worker_->published.machine = machine_.name;
    worker_->published.port = machine_.line.device;
    worker_->published.state = "absent";
    // A non-empty startHeld keeps the port closed until Serve.
    worker_->heldBy = environment_.startHeld;
}

DncLine::~DncLine()
{
    RequestEnd();
    if (thread_.joinable()) thread_.join();
}

void DncLine::Start()
{
    // A second Start while the thread runs does nothing.
    if (!thread_.joinable()) thread_ = std::thread([this] { worker_->run(); });
}

void DncLine::RequestEnd()
{
    worker_->ending = true;
    // The empty call wakes the loop so it sees ending without waiting out its wait.
    worker_->calls.post([] {});
}

LineStatus DncLine::Status() const
{
    std::lock_guard lock(worker_->shared);
    return worker_->published;
}

int DncLine::Queue(Outgoing outgoing, std::string& error) { return worker_->enqueue(std::move(outgoing), error); }

void DncLine::HoldElsewhere(const std::string& holder)
{
    {
        std::lock_guard lock(worker_->shared);
        // Only the holder text is set here; the worker closes the port at its next quiet moment.
        worker_->heldBy = "линию держит " + (holder.empty() ? std::string("другой сервер DNC") : holder);
    }
    worker_->calls.post([] {});
}

void DncLine::Serve()
{
    {
        std::lock_guard lock(worker_->shared);
        worker_->heldBy.clear();
    }
    // The wake makes the worker try to open the port on its next pass.
    worker_->calls.post([] {});
}

void DncLine::StopWork()
{
    Worker* worker = worker_.get();
    // Posted rather than called, because stopWork touches state only the line's thread may touch.
    worker->calls.post([worker] { worker->stopWork("остановлено по команде kvtool dnc stop"); });
}

}  // namespace kv::dnc
