// kvtool send: a file over the serial line, through the window's send loop.
#include "tools/kvtool.h"

#include "serial/serialfilesender.h"
#include "serial/serialport.h"
#include "serial/serialsettings.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

int sendUsage()
{
    std::fprintf(stderr,
                 "usage: kvtool send PORT FILE [-b RATE] [-d DATABITS] [-p none|odd|even|mark|space]\n"
                 "                  [-s 1|1.5|2] [-f none|xonxoff|rtscts|dtrdsr] [-u]\n"
                 "                  [--wait] [--drip] [--leader N] [--trailer N] [--eob asis|crlf|lf|cr]\n");
    return 2;
}

// The main thread's side of the port's hand-over: calls queued by the
// worker, run here.
class CallQueue {
public:
    void post(std::function<void()> call)
    {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        ready_.notify_one();
    }
    // Runs what is queued, waiting up to `ms` for something.
    void runFor(int ms)
    {
        std::deque<std::function<void()>> calls;
        {
            std::unique_lock lock(mutex_);
            ready_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !calls_.empty(); });
            calls.swap(calls_);
        }
        for (auto& call : calls) call();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> calls_;
};

int indexOf(const char* value, std::initializer_list<const char*> names)
{
    int index = 0;
    for (const char* name : names) {
        if (std::strcmp(value, name) == 0) return index;
        ++index;
    }
    return -1;
}

}  // namespace

int kvtoolSend(int argc, char* argv[])
{
    if (argc < 2) return sendUsage();
    const std::string portName = argv[0];
    std::string file = argv[1];
    std::uint32_t rate = 57600;
    int dataBits = 8, parity = 0, stopBits = 0, flow = 0;
    bool updates = false;
    kv::SendOptions options;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "-u" || option == "--wait" || option == "--drip") {
            (option == "-u" ? updates : option == "--wait" ? options.waitForMachine : options.dripFeed) = true;
            continue;
        }
        if (i + 1 >= argc) return sendUsage();
        const char* value = argv[++i];
        if (option == "-b") {
            char* end = nullptr;
            const unsigned long parsed = std::strtoul(value, &end, 10);
            if (!*value || *end || parsed == 0 || parsed > 100000000) return sendUsage();
            rate = static_cast<std::uint32_t>(parsed);
        } else if (option == "-d") {
            dataBits = indexOf(value, {"5", "6", "7", "8"});
            if (dataBits < 0) return sendUsage();
            dataBits += 5;
        } else if (option == "-p") {
            if ((parity = indexOf(value, {"none", "odd", "even", "mark", "space"})) < 0) return sendUsage();
        } else if (option == "-s") {
            if ((stopBits = indexOf(value, {"1", "1.5", "2"})) < 0) return sendUsage();
        } else if (option == "-f") {
            if ((flow = indexOf(value, {"none", "xonxoff", "rtscts", "dtrdsr"})) < 0) return sendUsage();
        } else if (option == "--leader" || option == "--trailer") {
            char* end = nullptr;
            const long count = std::strtol(value, &end, 10);
            if (!*value || *end || count < 0 || count > 100000) return sendUsage();
            (option == "--leader" ? options.leader : options.trailer) = static_cast<int>(count);
        } else if (option == "--eob") {
            const auto form = kv::endOfBlockNamed(value);
            if (!form) return sendUsage();
            options.endOfBlock = *form;
        } else {
            return sendUsage();
        }
    }

    if (updates) {
        // A package goes out byte for byte.
        options.leader = options.trailer = 0;
        options.endOfBlock = kv::EndOfBlock::AsIs;
        std::string message;
        file = kv::prepareUpdatePackage(file, message);
        if (file.empty()) {
            std::fprintf(stderr, "%s\n", message.c_str());
            return 1;
        }
    }

    CallQueue mainThread;
    kv::TSerialPort port;
    port.SetMainThreadPost([&mainThread](std::function<void()> call) { mainThread.post(std::move(call)); });
    std::string lastError;
    std::string lostReason;
    port.SetOnProcessError([&lastError](kv::TSerialPort*, std::uint32_t place, std::uint32_t code, const std::string& msg,
                                        std::uint8_t noise) {
        if (noise == 0) lastError = msg + " (" + std::to_string(place) + ", " + std::strerror(static_cast<int>(code)) + ")";
    });
    port.SetBaudRate(rate);
    if (!port.SetLineFormat(static_cast<std::uint8_t>(dataBits), static_cast<std::uint8_t>(stopBits), static_cast<std::uint8_t>(parity))) {
        std::fprintf(stderr, "kvtool send: the line cannot take %s: %s\n", kv::lineFormatText(dataBits, stopBits, parity).c_str(),
                     lastError.c_str());
        return 1;
    }
    port.SetFlowControl(kv::flowCodeForIndex(flow));
    port.SetCommPort(portName);
    port.SetActive(true);
    if (!port.GetActive()) {
        std::fprintf(stderr, "kvtool send: %s: %s\n", portName.c_str(), lastError.c_str());
        return 1;
    }
    if (!lastError.empty()) {
        std::fprintf(stderr, "kvtool send: %s: %s\n", portName.c_str(), lastError.c_str());
        return 1;
    }

    kv::SerialFileSender sender(port);
    const bool showProgress = ::isatty(STDERR_FILENO);
    bool failed = false;
    sender.OnProgress = [&](std::int64_t carried) {
        if (showProgress) std::fprintf(stderr, "\rЗагрузка :%lld байт", static_cast<long long>(carried));
    };
    sender.OnDelivered = [&](std::int64_t total) {
        if (showProgress) std::fprintf(stderr, "\rПередано %lld байт\n", static_cast<long long>(total));
    };
    sender.OnTransferError = [&](kv::SerialFileSender::Failure why) {
        failed = true;
        std::fprintf(stderr, "%s", showProgress ? "\n" : "");
        switch (why) {
        case kv::SerialFileSender::Failure::LineStopped:
            std::fprintf(stderr, "Ошибка передачи данных\nПопробуйте уменьшить скорость обмена!\n"
                                 "Контроллер не принимает данные уже %.1f с.\n", static_cast<double>(sender.StalledMs()) / 1000.0);
            break;
        case kv::SerialFileSender::Failure::NotStarted:
            std::fprintf(stderr, "Ошибка передачи данных\nПорт не принял данные: %s\n", lastError.c_str());
            break;
        case kv::SerialFileSender::Failure::ClosedByOperator:
            std::fprintf(stderr, "Передача остановлена: порт закрыт\n");
            break;
        case kv::SerialFileSender::Failure::PortLost:
            std::fprintf(stderr, "Передача прервана: порт %s отключён: %s\n", portName.c_str(), lostReason.c_str());
            break;
        }
    };
    sender.OnReadError = [&](const std::string& reason) {
        failed = true;
        std::fprintf(stderr, "%s: %s\n", file.c_str(), reason.c_str());
    };
    port.SetEventHandler(kv::TSerialPort::Event::OnWriteDone, [&sender](kv::TSerialPort*) { sender.WriteDone(); });
    port.SetEventHandler(kv::TSerialPort::Event::OnRxClusterEvent, [&sender](kv::TSerialPort* from) {
        if (from->NextClusterSize() >= 0) sender.Received(from->ReadNextClusterAsString());
    });
    port.SetOnPortLost([&](kv::TSerialPort*, int error) {
        lostReason = std::strerror(error);
        sender.Fail(kv::SerialFileSender::Failure::PortLost);
    });

    if ((port.GetFlowControl() & 0x100) && kv::fileHoldsEither(file, port.GetXONChar(), port.GetXOFFChar()))
        std::fprintf(stderr, "kvtool send: warning: %s holds 0x11 (XON) or 0x13 (XOFF) bytes; under XON/XOFF the controller "
                             "takes them for flow control\n", file.c_str());
    switch (sender.Begin(file, options)) {
    case kv::SerialFileSender::Start::NoGoAhead:
        std::fprintf(stderr, "kvtool send: --wait needs a flow control mode (-f xonxoff, rtscts or dtrdsr): the machine's "
                             "go-ahead is its XON, CTS or DSR\n");
        return 1;
    case kv::SerialFileSender::Start::CannotOpen:
        std::fprintf(stderr, "Can't open File!\n%s\n", sender.OpenError().c_str());
        return 1;
    case kv::SerialFileSender::Start::Empty:
        std::fprintf(stderr, "File is empty!\n");
        return 1;
    case kv::SerialFileSender::Start::Started:
        break;
    }
    // The send is over when the driver has sent its last byte.
    while (!failed && sender.Busy()) {
        mainThread.runFor(100);
        sender.Tick();
        if (!showProgress) continue;
        if (sender.Waiting())
            std::fprintf(stderr, "\rОжидание станка…");
        else if (options.dripFeed && sender.HeldMs() >= 1000)
            std::fprintf(stderr, "\rСтанок приостановил приём: %lld с", static_cast<long long>(sender.HeldMs() / 1000));
    }
    return sender.Complete() && !failed ? 0 : 1;
}
