// Sends a file over a TSerialPort as a plain byte stream: 1024-byte chunks,
// each started from the OnWriteDone of the one before. The window's RS232
// load and kvtool send both run this loop; they differ only in how they show
// progress and failures.
#pragma once

#include "core/replacementfile.h"
#include "serial/serialport.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace kv {

class SerialFileSender {
public:
    static constexpr std::size_t ChunkSize = 1024;
    // Under a flow mode a held line is the controller pacing the load: a
    // chunk fails only when the line has been held this long.
    static constexpr std::uint16_t HeldLineLimitMs = 30000;

    enum class Start { Started, CannotOpen, Empty };
    // Why a send ended before its last byte.
    enum class Failure {
        LineStopped,       // the line took nothing for the chunk's time-out
        NotStarted,        // the port refused the write (closed, say)
        ClosedByOperator,  // the operator closed the port
        PortLost,          // the device went away
    };

    explicit SerialFileSender(TSerialPort& port) : port_(port) {}
    ~SerialFileSender() { Stop(); }
    SerialFileSender(const SerialFileSender&) = delete;
    SerialFileSender& operator=(const SerialFileSender&) = delete;

    // Opens the file and sends the first chunk. CannotOpen leaves the
    // reason in words in OpenError().
    Start Begin(const std::string& path);
    const std::string& OpenError() const { return openError_; }
    // The port's OnWriteDone: settles the chunk and sends the next.
    void WriteDone();
    // Called now and then (a tenth of a second) by the owner: reports the
    // bytes the line has carried, and the end of the send once the driver
    // has sent the last of them.
    void Tick();
    // Ends the send at once, without a word (the window closes, say).
    void Stop();
    // Ends the send as failed, for the reason given.
    void Fail(Failure why);

    // The file is being read and handed over (the last chunk may still be
    // in flight when this turns false).
    bool Sending() const { return sending_; }
    // Anything of the send is still under way: reading, a chunk in flight,
    // or bytes waiting in the driver.
    bool Busy() const { return sending_ || chunkSize_ > 0 || draining_; }
    std::int64_t FileSize() const { return fileSize_; }
    std::int64_t ReadTotal() const { return readTotal_; }
    std::int64_t WrittenTotal() const { return writtenTotal_; }
    // True once a send ended with every byte of the file written.
    bool Complete() const { return !sending_ && !failed_ && writtenTotal_ == fileSize_ && fileSize_ > 0; }
    // The time without progress after which the last chunk failed, in ms.
    std::int64_t StalledMs() const { return stalledMs_; }

    // The bytes the line has carried so far ("Загрузка :N байт").
    std::function<void(std::int64_t carried)> OnProgress;
    // Every byte has been handed over, or the send failed: the load button
    // comes back; `clearProgress` when the progress text goes too.
    std::function<void(bool clearProgress)> OnIdle;
    // The last byte has left the driver ("Передано N байт").
    std::function<void(std::int64_t total)> OnDelivered;
    // The send ended before its last byte.
    std::function<void(Failure why)> OnTransferError;
    // The file could not be read; the reason in words.
    std::function<void(const std::string& reason)> OnReadError;

private:
    // Reads the next chunk and hands it to the port. With `endAtShortChunk`
    // a chunk short of 1024 bytes ends the reading first.
    void sendNextChunk(bool endAtShortChunk);
    void endReading();
    // The send is over: the port gets its own write time-out back.
    void restoreTimeOut();
    void transferError(Failure why);
    // Every byte is with the driver: wait for it to leave.
    void allHandedOver();
    // What the line has carried: handed over less what the driver holds.
    std::int64_t carried();
    // Tells OnProgress of a new count.
    void report(std::int64_t carriedBytes);

    TSerialPort& port_;
    FileDescriptor file_;
    std::array<char, ChunkSize> buffer_{};
    std::string openError_;
    bool sending_ = false;
    bool failed_ = false;
    bool draining_ = false;
    std::int64_t fileSize_ = 0;
    std::int64_t chunkSize_ = 0;
    std::int64_t chunkTimeOutMs_ = 0;
    std::int64_t stalledMs_ = 0;
    std::int64_t readTotal_ = 0;
    std::int64_t writtenTotal_ = 0;
    std::int64_t lastCarried_ = -1;
    std::uint16_t savedExtraDelay_ = 0;
    bool extraDelayChanged_ = false;
};

// The updates mode's step before a send: a file that is not yet an update
// package is converted to the same path with ".upd". The path to send, or
// empty with `message` set to the operator's text.
std::string prepareUpdatePackage(const std::string& path, std::string& message);

// True when the file holds either byte: under XON/XOFF the controller takes
// them for flow control, not for part of the program.
bool fileHoldsEither(const std::string& path, char first, char second);

}  // namespace kv
