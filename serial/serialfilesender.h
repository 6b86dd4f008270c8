// Sends a file over a TSerialPort as a plain byte stream: 1024-byte chunks,
// each started from the OnWriteDone of the one before. The window's RS232
// load and kvtool send both run this loop; they differ only in how they show
// progress and failures.
#pragma once

#include "app/replacementfile.h"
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

    explicit SerialFileSender(TSerialPort& port) : port_(port) {}
    ~SerialFileSender() { Stop(); }
    SerialFileSender(const SerialFileSender&) = delete;
    SerialFileSender& operator=(const SerialFileSender&) = delete;

    // Opens the file and sends the first chunk.
    Start Begin(const std::string& path);
    // The port's OnWriteDone: settles the chunk and sends the next.
    void WriteDone();
    // Ends the send at once, without a word (the window closes, say).
    void Stop();
    // Ends the send as a failed transfer (the port was closed under it).
    void Fail();

    bool Sending() const { return sending_; }
    std::int64_t FileSize() const { return fileSize_; }
    std::int64_t ReadTotal() const { return readTotal_; }
    std::int64_t WrittenTotal() const { return writtenTotal_; }
    // True once a send ended with every byte of the file written.
    bool Complete() const { return !sending_ && !failed_ && writtenTotal_ == fileSize_ && fileSize_ > 0; }

    // The bytes read so far, after each chunk ("Загрузка :N байт").
    std::function<void(std::int64_t readTotal)> OnProgress;
    // The send is over: the load button comes back; `clearProgress` when
    // the progress text goes too.
    std::function<void(bool clearProgress)> OnIdle;
    // A chunk was not written whole, or could not be started.
    std::function<void()> OnTransferError;
    // The file could not be read; the reason in words.
    std::function<void(const std::string& reason)> OnReadError;

private:
    // Reads the next chunk and hands it to the port. With `endAtShortChunk`
    // a chunk short of 1024 bytes ends the reading first.
    void sendNextChunk(bool endAtShortChunk);
    void endReading();
    void transferError();

    TSerialPort& port_;
    FileDescriptor file_;
    std::array<char, ChunkSize> buffer_{};
    bool sending_ = false;
    bool failed_ = false;
    std::int64_t fileSize_ = 0;
    std::int64_t chunkSize_ = 0;
    std::int64_t readTotal_ = 0;
    std::int64_t writtenTotal_ = 0;
    std::uint64_t writesDone_ = 0;
    std::uint16_t savedExtraDelay_ = 0;
    bool extraDelayChanged_ = false;
};

// The updates mode's step before a send: a file that is not yet an update
// package is converted to the same path with ".upd". The path to send, or
// empty with `message` set to the operator's text.
std::string prepareUpdatePackage(const std::string& path, std::string& message);

}  // namespace kv
