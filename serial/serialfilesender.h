// Sends a file over a TSerialPort as a plain byte stream: 1024-byte chunks,
// each started from the OnWriteDone of the one before. The window's RS232
// load and kvtool send both run this loop; they differ only in how they show
// progress and failures.
#pragma once

#include "core/sha256.h"

#include "core/localfile.h"
#include "core/replacementfile.h"
#include "serial/endofblock.h"
#include "serial/serialport.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// What a send does beyond passing the file's bytes as they are. The default
// is the plain send.
struct SendOptions {
    // The first byte goes out only after the controller's go-ahead: its XON
    // under XON/XOFF, CTS or DSR under the hardware modes. The wait has no
    // time limit.
    bool waitForMachine = false;
    // A held line never fails the send, however long the hold.
    bool dripFeed = false;
    // NUL bytes before and after the program.
    int leader = 0;
    int trailer = 0;
    EndOfBlock endOfBlock = EndOfBlock::AsIs;

    bool plain() const
    {
        return !waitForMachine && !dripFeed && leader == 0 && trailer == 0 && endOfBlock == EndOfBlock::AsIs;
    }
};

class SerialFileSender {
public:
    static constexpr std::size_t ChunkSize = 1024;
    // Under a flow mode a held line is the controller pacing the load: a
    // chunk fails only when the line has been held this long.
    static constexpr std::uint16_t HeldLineLimitMs = 30000;

    enum class Start {
        Started,
        CannotOpen,
        Empty,
        NoGoAhead,   // waiting for the machine needs a flow control mode
        PortClosed,  // the port is not open (closed, or lost with its device)
    };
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
    Start Begin(const std::string& path, const SendOptions& options = SendOptions());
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
    // The SHA-256 of the file's bytes, taken as they were read for the line
    // (before leader, trailer and end-of-block forms); empty until the whole
    // file was read.
    const std::string& FileDigest() const { return fileDigest_; }
    // True once a send ended with every byte of the file written.
    bool Complete() const { return !sending_ && !failed_ && handedOverAll_; }
    // The time without progress after which the last chunk failed, in ms.
    std::int64_t StalledMs() const { return stalledMs_; }
    // Waiting for the machine's go-ahead: nothing has reached the line yet.
    bool Waiting() const { return awaitingXon_ || (Busy() && options_.waitForMachine && lastCarried_ <= 0); }
    // Bytes the controller sent: the port's owner passes them on, for the
    // XON a send may be waiting for.
    void Received(std::string_view bytes);
    // How long the line has carried nothing while bytes wait for it, in ms;
    // 0 while it moves.
    std::int64_t HeldMs() const;
    // A held line fails a send that is not a drip feed after this long.
    void SetHeldLineLimitMs(std::uint16_t ms) { heldLineLimitMs_ = ms; }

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
    // Takes the next chunk of what goes to the line and hands it to the
    // port. With `endAtLastChunk` the last chunk ends the reading first.
    void sendNextChunk(bool endAtLastChunk);
    // Reads the file until a chunk's worth waits to go out, or the file has
    // ended (the trailer then follows); false with `reason` when it cannot
    // be read.
    bool fill(std::string& reason);
    // The port's write time-outs for the send: none at all, or the held
    // line's limit under a flow mode.
    void setTimeOuts(bool unlimited);
    // The machine's XON came, or the send ended: XON/XOFF pace the line again.
    void endWaitForXon();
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
    SendOptions options_;
    std::optional<EndOfBlockConverter> converter_;
    // Converted bytes not yet handed to the port.
    std::string pending_;
    bool fileEnded_ = false;
    bool awaitingXon_ = false;
    bool handedOverAll_ = false;
    std::uint16_t heldLineLimitMs_ = HeldLineLimitMs;
    std::int64_t lastProgressAtMs_ = 0;
    FileDescriptor file_;
    FileVersion fileVersion_;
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
    Sha256 digest_;
    std::string fileDigest_;
    std::int64_t writtenTotal_ = 0;
    std::int64_t lastCarried_ = -1;
    std::uint16_t savedExtraDelay_ = 0;
    std::uint32_t savedCharDelay_ = 0;
    bool timeOutsChanged_ = false;
};

// The updates mode's step before a send: a file that is not yet an update
// package is converted to the same path with ".upd". The path to send, or
// empty with `message` set to the operator's text.
std::string prepareUpdatePackage(const std::string& path, std::string& message);

// True when the file holds either byte: under XON/XOFF the controller takes
// them for flow control, not for part of the program.
bool fileHoldsEither(const std::string& path, char first, char second);

}  // namespace kv
