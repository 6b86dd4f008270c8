// kvtool send and recv: a file over the serial line and from it, through the
// window's own send loop and reception.
#include "tools/kvtool.h"
#include "tools/kvtool_dnc.h"

#include "core/journal.h"
#include "core/text.h"

#include "core/transfermeter.h"
#include "core/replacementfile.h"
#include "serial/callqueue.h"
#include "serial/serialfilereceiver.h"
#include "serial/serialfilesender.h"
#include "serial/serialline.h"
#include "serial/serialport.h"
#include "serial/serialsettings.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <cstdlib>

namespace {

using kv::CallQueue;

// Gives the journal's text for the line: the port together with its rate, frame, parity, stop bits
// and flow, as lineDescription formats them.
std::string describe(const std::string& port, const LineArguments& line)
{
    return kv::lineDescription(port, line.rate, line.dataBits, line.parity, line.stopBits, line.flow);
}

// A port opened with the line settings, its hand-overs run by `mainThread`.
// The verb's name leads any message.
class OpenedPort {
public:
    // Setup runs in a fixed order: call forwarding, the error handler, the rate, the frame format,
    // flow control, the port name, and then activation. Any failure prints a message and returns
    // with opened_ false, so callers check opened() before using port.
    OpenedPort(const char* verb, const std::string& name, const LineArguments& line, CallQueue& mainThread) : name_(name)
    {
        // The port hands its calls to mainThread's queue. They run only when the verb calls
        // runFor, so every handler executes on the verb's own thread. Both verbs declare the queue
        // before this object, so the queue outlives the port.
        port.SetMainThreadPost([&mainThread](std::function<void()> call) { mainThread.post(std::move(call)); });
        port.SetOnProcessError([this](kv::TSerialPort*, std::uint32_t place, std::uint32_t code, const std::string& msg,
                                      std::uint8_t noise) {
            // Only errors with noise 0 are kept. They are stored as "message (place, strerror of
            // code)" for the failure messages that follow.
            if (noise == 0) lastError = msg + " (" + std::to_string(place) + ", " + std::strerror(static_cast<int>(code)) + ")";
        });
        port.SetBaudRate(line.rate);
        // A frame format the port refuses stops setup before the port is opened. lastError may
        // hold the port's reason.
        if (!port.SetLineFormat(static_cast<std::uint8_t>(line.dataBits), static_cast<std::uint8_t>(line.stopBits),
                                static_cast<std::uint8_t>(line.parity))) {
            std::fprintf(stderr, "kvtool %s: the line cannot take %s: %s\n", verb,
                         kv::lineFormatText(line.dataBits, line.stopBits, line.parity).c_str(), lastError.c_str());
            return;
        }
        port.SetFlowControl(kv::flowCodeForIndex(line.flow));
        port.SetCommPort(name);
        port.SetActive(true);
        // A port that reports active but has raised an error is still treated as not opened.
        if (!port.GetActive() || !lastError.empty()) {
            std::fprintf(stderr, "kvtool %s: %s: %s\n", verb, name.c_str(), lastError.c_str());
            // The DNC server holds its lines all day: the way to them is its queue.
            if (const std::string machine = dncMachineOnPort(name); !machine.empty())
                sayLine("kvtool " + std::string(verb) + ": порт держит сервер DNC (станок «" + machine + "»); отправка через него: kvtool dnc send \"" +
                        machine + "\" FILE");
            // On this path the port name may belong to a line the DNC server holds. In that case
            // the user has just been pointed at kvtool dnc send instead.
            return;
        }
        opened_ = true;
    }
    bool opened() const { return opened_; }
    const std::string& name() const { return name_; }

    // These members are public so each verb can wire its own handlers. lostReason is filled by the
    // verb's port-lost handler.
    kv::TSerialPort port;
    std::string lastError;
    std::string lostReason;

private:
    std::string name_;
    bool opened_ = false;
};

// A program written for one send and removed after it.
struct TemporaryProgram {
    // path stays empty until mkstemp has created the file, so an early failure unlinks nothing.
    // Once the path is set, destroying this object removes the file.
    std::string path;
    ~TemporaryProgram()
    {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// Reads the whole program into memory and lets planRestart build a header and the remainder. Only
// lathe is set on default machine settings. The header plus the rest is written to a new temporary
// file, which the caller sends in place of the original.
std::unique_ptr<TemporaryProgram> restartProgram(const std::string& file, const kv::program::RestartAt& at, bool lathe, double safeHeight)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        sayLine("kvtool send: " + file + ": файл не открывается");
        return nullptr;
    }
    std::ostringstream text;
    text << in.rdbuf();
    kv::program::MachineSettings machine;
    machine.lathe = lathe;
    // A program planRestart cannot restart at the given point is refused with its reason, and
    // nothing is sent.
    const kv::program::Restart restart = kv::program::planRestart(text.str(), at, machine, safeHeight);
    if (!restart.refusal.empty()) {
        sayLine("kvtool send --from: " + restart.refusal);
        return nullptr;
    }
    sayLine("начало со строки " + std::to_string(restart.line) + "; перед ним:\n" + restart.header);
    auto temporary = std::make_unique<TemporaryProgram>();
    const char* folder = std::getenv("TMPDIR");
    // TMPDIR is used when it is set and not empty, otherwise /tmp. mkstemp replaces the XXXXXX in
    // place, which is why pattern is a mutable string.
    std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/kvtool-restart.XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        sayLine("kvtool send: временный файл не создан: " + std::string(std::strerror(errno)));
        return nullptr;
    }
    temporary->path = pattern;
    const std::string bytes = restart.header + restart.rest;
    const bool written = kv::writeAllAt(fd, bytes.data(), bytes.size(), 0);
    ::close(fd);
    // Returning nullptr destroys temporary, whose destructor unlinks the partly written file.
    if (!written) {
        sayLine("kvtool send: временный файл не записан");
        return nullptr;
    }
    return temporary;
}

}  // namespace

int kvtoolSend(SendArguments arguments)
{
    const std::string& portName = arguments.port;
    std::string file = arguments.file;
    const LineArguments& line = arguments.line;
    const bool updates = arguments.updates;
    kv::SendOptions& options = arguments.options;

    // An update package is sent byte for byte. No leader, no trailer and unchanged end-of-block
    // keep it exactly as prepared. prepareUpdatePackage returns the path to send, or an empty path
    // and a message.
    if (updates) {
        // A package goes out byte for byte.
        options.leader = options.trailer = 0;
        options.endOfBlock = kv::EndOfBlock::AsIs;
        std::string message;
        file = kv::prepareUpdatePackage(file, message);
        if (file.empty()) {
            sayLine(message);
            return 1;
        }
    }

    // A restart: the header and the rest of the program, from a private
    // temporary file removed at the end.
    std::unique_ptr<TemporaryProgram> restarted;
    // The update package has already been prepared by this point, but --from with -u is still
    // refused with status 2.
    if (arguments.restart) {
        if (updates) {
            sayLine("kvtool send: --from is for part programs, not with -u");
            return 2;
        }
        restarted = restartProgram(file, *arguments.restart, arguments.lathe, arguments.safeHeight);
        if (!restarted) return 1;
        // From here on, file is the temporary path. arguments.file is kept for the journal's
        // localPath and name.
        file = restarted->path;
    }

    CallQueue mainThread;
    OpenedPort opened("send", portName, line, mainThread);
    if (!opened.opened()) return 1;
    kv::TSerialPort& port = opened.port;
    const std::string& lastError = opened.lastError;
    std::string& lostReason = opened.lostReason;

    kv::SerialFileSender sender(port);
    const bool showProgress = ::isatty(STDERR_FILENO);
    bool failed = false;
    std::string failure;
    kv::JournalRecord record("RS232", kv::journal::ToMachine, describe(portName, line));
    record.entry.localPath = absolutePath(arguments.file);
    // A restart is journalled under the program it came from.
    const std::string& sentName = restarted ? arguments.file : file;
    // Keeps what follows the last slash. For "/home/a/O1234.nc" that gives "O1234.nc"; with no
    // slash, npos+1 wraps to 0 and the whole name is kept.
    record.entry.remoteName = sentName.substr(sentName.rfind('/') + 1);
    record.entry.mode = updates ? "Обновления" : "УП";
    // Fills the entry from the sender and records it. expectedBytes counts leader and trailer: a
    // 1000-byte file with 50 of each expects 1100. recordInJournal flushes, so the entry is
    // written before the verb returns.
    const auto ended = [&](const char* result, const std::string& message) {
        record.entry.bytes = sender.WrittenTotal();
        record.entry.expectedBytes = sender.FileSize() + options.leader + options.trailer;
        record.entry.sha256 = sender.FileDigest();
        recordInJournal(record.finish(result, message));
    };
    kv::TransferMeter meter;
    // The meter is updated on every report. The progress line is rewritten in place with a
    // carriage return and an erase-to-end-of-line only when stderr is a terminal.
    sender.OnProgress = [&](std::int64_t carried) {
        meter.update(carried, kv::serialline::monotonicMs());
        if (showProgress)
            std::fprintf(stderr, "\rЗагрузка :%lld байт  %s\033[K", static_cast<long long>(carried), meter.text().c_str());
    };
    // Each failure sets failed, which ends the wait loop, and keeps a message for both the journal
    // and the screen. The newline first moves off the progress line.
    sender.OnTransferError = [&](kv::SerialFileSender::Failure why) {
        failed = true;
        std::fprintf(stderr, "%s", showProgress ? "\n" : "");
        switch (why) {
        case kv::SerialFileSender::Failure::LineStopped: {
            char seconds[32];
            // Stalled time is shown in seconds with one decimal: 12345 ms becomes "12.3".
            std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(sender.StalledMs()) / 1000.0);
            failure = std::string("Ошибка передачи данных\nПопробуйте уменьшить скорость обмена!\nКонтроллер не принимает данные уже ") +
                      seconds + " с.";
            break;
        }
        case kv::SerialFileSender::Failure::NotStarted:
            failure = "Ошибка передачи данных\nПорт не принял данные: " + lastError;
            break;
        case kv::SerialFileSender::Failure::ClosedByOperator:
            // The same failure reads differently depending on whether a stop signal caused it or
            // the port was closed in some other way.
            failure = stopSignal != 0 ? "Передача остановлена" : "Передача остановлена: порт закрыт";
            break;
        case kv::SerialFileSender::Failure::PortLost:
            failure = "Передача прервана: порт " + portName + " отключён: " + lostReason;
            break;
        }
        sayLine(failure);
    };
    sender.OnReadError = [&](const std::string& reason) {
        failed = true;
        failure = file + ": " + reason;
        sayLine(failure);
    };
    port.SetEventHandler(kv::TSerialPort::Event::OnWriteDone, [&sender](kv::TSerialPort*) { sender.WriteDone(); });
    port.SetEventHandler(kv::TSerialPort::Event::OnRxClusterEvent, [&sender](kv::TSerialPort* from) {
        if (from->NextClusterSize() >= 0) sender.Received(from->ReadNextClusterAsString());
    });
    // lostReason is set before Fail, so both the PortLost message and the PortClosed start case
    // can quote it.
    port.SetOnPortLost([&](kv::TSerialPort*, int error) {
        lostReason = std::strerror(error);
        sender.Fail(kv::SerialFileSender::Failure::PortLost);
    });

    // This is only a warning: the send goes ahead with the file unchanged.
    if ((port.GetFlowControl() & 0x100) && kv::fileHoldsEither(file, port.GetXONChar(), port.GetXOFFChar()))
        std::fprintf(stderr, "kvtool send: warning: %s holds 0x11 (XON) or 0x13 (XOFF) bytes; under XON/XOFF the controller "
                             "takes them for flow control\n", file.c_str());
    // The meter starts with an unknown total and is restarted with the real one once Begin reports
    // Started.
    meter.start(-1, kv::serialline::monotonicMs());
    // The first chunk goes out inside Begin: from then on a signal must
    // stop the send and say so.
    watchStopSignals();
    // Every start failure except NoGoAhead also writes a Failed journal entry. NoGoAhead is
    // refused before anything is journalled.
    switch (sender.Begin(file, options)) {
    case kv::SerialFileSender::Start::NoGoAhead:
        std::fprintf(stderr, "kvtool send: --wait needs a flow control mode (-f xonxoff, rtscts or dtrdsr): the machine's "
                             "go-ahead is its XON, CTS or DSR\n");
        return 1;
    case kv::SerialFileSender::Start::CannotOpen:
        sayLine("Can't open File!\n" + sender.OpenError());
        ended(kv::journal::Failed, "Can't open File!\n" + sender.OpenError());
        return 1;
    case kv::SerialFileSender::Start::PortClosed:
        sayLine("kvtool send: порт " + portName + " закрыт: " + lostReason);
        ended(kv::journal::Failed, "порт закрыт: " + lostReason);
        return 1;
    case kv::SerialFileSender::Start::Empty:
        std::fprintf(stderr, "File is empty!\n");
        ended(kv::journal::Failed, "File is empty!");
        return 1;
    case kv::SerialFileSender::Start::Started:
        // The total the meter expects is the file size plus leader and trailer, the same sum the
        // journal entry uses.
        meter.start(sender.FileSize() + options.leader + options.trailer, kv::serialline::monotonicMs());
        break;
    }
    // The send is over when the driver has sent its last byte.
    while (!failed && sender.Busy()) {
        mainThread.runFor(100);
        if (stopSignal != 0) {
            // Stopped: what the driver still holds is dropped, so the port
            // closes at once; the file is closed with the send.
            sender.Fail(kv::SerialFileSender::Failure::ClosedByOperator);
            port.ClearTxDQueue();
            break;
        }
        sender.Tick();
        if (!showProgress) continue;
        // A wait for the machine's go-ahead is shown in preference to a drip-feed hold. A hold is
        // shown only once it reaches one second, in whole seconds.
        if (sender.Waiting())
            std::fprintf(stderr, "\rОжидание станка…");
        else if (options.dripFeed && sender.HeldMs() >= 1000)
            std::fprintf(stderr, "\rСтанок приостановил приём: %lld с", static_cast<long long>(sender.HeldMs() / 1000));
    }
    // A stopped send is journalled as Stopped with its failure text, and the exit status comes
    // from stoppedStatus rather than 0 or 1.
    if (stopSignal != 0) {
        ended(kv::journal::Stopped, failure);
        return stoppedStatus();
    }
    // A send counts as done only if the sender reports completion and no failure callback ran.
    const bool done = sender.Complete() && !failed;
    ended(done ? kv::journal::Done : kv::journal::Failed, failure);
    if (done) sayDone("Передано", sentName, record.entry);
    return done ? 0 : 1;
}

int kvtoolRecv(RecvArguments arguments)
{
    const std::string& portName = arguments.port;
    const std::string& file = arguments.file;
    const LineArguments& line = arguments.line;
    kv::ReceiveOptions& options = arguments.options;

    // Without --max-bytes on the command line, the limit comes from the settings file's shop-floor
    // options. With no usable settings file, the parsed default stays.
    if (!arguments.limitGiven) {
        // The window's limit, unless the line names one.
        if (const std::string settings = settingsFilePath(); !settings.empty()) {
            kv::SendOptions unusedSend;
            kv::ReceiveOptions windows;
            // readShopFloorOptions fills send and receive options together; only the receive limit
            // is used.
            kv::readShopFloorOptions(kv::TIniFile(settings), unusedSend, windows);
            options.maxBytes = windows.maxBytes;
        }
    }
    CallQueue mainThread;
    OpenedPort opened("recv", portName, line, mainThread);
    if (!opened.opened()) return 1;
    kv::TSerialPort& port = opened.port;

    kv::SerialFileReceiver receiver(port);
    const bool showProgress = ::isatty(STDERR_FILENO);
    // This stays empty until OnEnd fires. The loop below runs until it holds a reason.
    std::optional<kv::SerialFileReceiver::End> ended;
    kv::TransferMeter meter;
    meter.start(-1, kv::serialline::monotonicMs());
    receiver.OnProgress = [&](std::int64_t total) {
        meter.update(total, kv::serialline::monotonicMs());
        if (showProgress) std::fprintf(stderr, "\rПриём :%lld байт  %s\033[K", static_cast<long long>(total), meter.text().c_str());
    };
    receiver.OnEnd = [&](kv::SerialFileReceiver::End why) { ended = why; };
    port.SetEventHandler(kv::TSerialPort::Event::OnRxClusterEvent, [&receiver](kv::TSerialPort* from) {
        if (from->NextClusterSize() >= 0) receiver.Received(from->ReadNextClusterAsString());
    });
    // Each line error (parity or frame) is passed on. The receiver counts them and keeps their
    // positions for the report after the loop.
    port.SetEventHandler(kv::TSerialPort::Event::OnLineErrorEvent, [&receiver](kv::TSerialPort*) { receiver.LineError(); });
    port.SetOnPortLost([&](kv::TSerialPort*, int error) {
        opened.lostReason = std::strerror(error);
        receiver.Fail(kv::SerialFileReceiver::End::PortLost);
    });
    // From the moment the temporary file exists, a signal must remove it.
    watchStopSignals();
    // A failed start is said but not journalled: the journal record is created only after Begin
    // succeeds.
    if (!receiver.Begin(file, options)) {
        sayLine("kvtool recv: " + file + ": " + receiver.Error());
        return 1;
    }
    kv::JournalRecord record("RS232", kv::journal::FromMachine, describe(portName, line));
    record.entry.localPath = absolutePath(file);
    while (!ended) {
        mainThread.runFor(100);
        receiver.Tick();
        // Stop is requested on every pass while a signal is pending, but the loop still waits for
        // OnEnd to report how reception ended.
        if (stopSignal != 0) receiver.Stop();
    }
    if (showProgress) std::fprintf(stderr, "\n");
    if (receiver.ErrorCount() > 0) {
        std::fprintf(stderr, "Ошибки линии (чётность, кадр): %d, около байтов", receiver.ErrorCount());
        for (std::int64_t position : receiver.ErrorPositions()) std::fprintf(stderr, " %lld", static_cast<long long>(position));
        std::fprintf(stderr, "\n");
    }
    std::string said;
    int code = 1;
    const char* result = kv::journal::Failed;
    switch (*ended) {
    // A quiet line ends a normal reception. It is journalled as Done even with line errors, but
    // those errors make the exit status 1.
    case kv::SerialFileReceiver::End::QuietLine:
        said = "Принято " + kv::bytesCountText(receiver.Total());
        code = receiver.ErrorCount() > 0 ? 1 : 0;
        result = kv::journal::Done;
        break;
    case kv::SerialFileReceiver::End::Stopped:
        said = "Приём остановлен: " + file + " не изменён";
        code = stoppedStatus();
        result = kv::journal::Stopped;
        break;
    case kv::SerialFileReceiver::End::WriteFailed:
        said = "Приём прерван: " + file + ": " + receiver.Error() + "; файл не изменён";
        break;
    case kv::SerialFileReceiver::End::PortLost:
        said = "Приём прерван: порт " + portName + " отключён: " + opened.lostReason + "; файл не изменён";
        break;
    case kv::SerialFileReceiver::End::TooLarge:
        said = "Приём прерван: пришло больше " + std::to_string(options.maxBytes) + " байт (--max-bytes); файл не изменён";
        break;
    }
    const bool done = result == kv::journal::Done;
    // Successes are not said here: they are announced by sayDone only after the journal entry is
    // committed.
    if (!done) sayLine(said);
    // The line-error count is added after the message was printed, so it reaches only the
    // journal's message.
    if (receiver.ErrorCount() > 0) said += "; ошибки линии: " + std::to_string(receiver.ErrorCount());
    record.entry.bytes = receiver.Total();
    record.entry.sha256 = receiver.Digest();
    recordInJournal(record.finish(result, said));
    if (done) sayDone("Принято", file, record.entry);
    return code;
}
