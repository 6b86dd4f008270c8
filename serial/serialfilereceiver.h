// Writes what the controller sends into a file: the program the operator
// takes from the machine. The port's owner passes on the bytes as they come
// (and the line errors it hears of); the receiver writes them through a
// temporary file beside the target, which takes the target's place only
// when the reception ends well, so a stopped or failed one leaves the file
// that was there whole. The window's "Принять" and kvtool recv run this.
#pragma once

#include "core/sha256.h"

#include "core/replacementfile.h"
#include "serial/serialport.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct ReceiveOptions {
    // The reception ends when the line has been quiet this long after its
    // first byte; before the first byte it waits until stopped.
    int idleMs = 5000;
    // NUL bytes before the program (tape leader) are written too.
    bool keepLeader = false;
    // A reception that brings more than this ends, the old file kept: a far
    // end that never stops does not fill the disk.
    static constexpr int DefaultLimitMb = 64;
    std::int64_t maxBytes = static_cast<std::int64_t>(DefaultLimitMb) * 1024 * 1024;
};

class SerialFileReceiver {
public:
    // Line errors whose position is kept; more are only counted.
    static constexpr std::size_t KeptErrorPositions = 5;

    enum class End {
        QuietLine,    // the line fell quiet: the file is in place
        Stopped,      // the operator stopped it: the old file stays
        WriteFailed,  // the file could not be written: the old file stays
        PortLost,     // the device went away: the old file stays
        TooLarge,     // more than the size limit came: the old file stays
    };

    explicit SerialFileReceiver(TSerialPort& port) : port_(port) {}
    // Ends a reception still running as stopped, without a word.
    ~SerialFileReceiver()
    {
        OnEnd = nullptr;
        Stop();
    }
    SerialFileReceiver(const SerialFileReceiver&) = delete;
    SerialFileReceiver& operator=(const SerialFileReceiver&) = delete;

    // Starts a reception into `path`; false with the reason in Error().
    bool Begin(const std::string& path, const ReceiveOptions& options = ReceiveOptions());
    const std::string& Error() const { return error_; }

    // Bytes the controller sent.
    void Received(std::string_view bytes);
    // A parity or framing error was heard about now: it is placed at the
    // bytes received so far.
    void LineError();
    // Called now and then by the owner (a tenth of a second): bytes waiting
    // in the driver are fetched at once and keep the line from counting as
    // quiet; a quiet line ends the reception.
    void Tick();
    // Ends the reception without keeping what came (the operator's "Стоп").
    void Stop();
    void Fail(End why);

    bool Receiving() const { return static_cast<bool>(out_); }
    // Bytes written to the file, the dropped leader not counted.
    std::int64_t Total() const { return total_; }
    // Bytes heard from the line, leader included.
    std::int64_t Heard() const { return heard_; }
    // The SHA-256 of the bytes written, once the reception has ended.
    const std::string& Digest() const { return digestHex_; }
    int ErrorCount() const { return errorCount_; }
    // Where the first errors came, as counts of bytes heard before them.
    const std::vector<std::int64_t>& ErrorPositions() const { return errorPositions_; }

    // The bytes written so far ("Приём :N байт").
    std::function<void(std::int64_t total)> OnProgress;
    std::function<void(End why)> OnEnd;

private:
    void finish(End why);

    TSerialPort& port_;
    std::unique_ptr<ReplacementFile> out_;
    ReceiveOptions options_;
    std::string error_;
    bool programStarted_ = false;
    std::int64_t total_ = 0;
    Sha256 digest_;
    std::string digestHex_;
    std::int64_t heard_ = 0;
    std::int64_t lastByteAtMs_ = 0;
    int errorCount_ = 0;
    std::vector<std::int64_t> errorPositions_;
};

}  // namespace kv
