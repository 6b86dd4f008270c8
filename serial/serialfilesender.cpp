#include "serial/serialfilesender.h"

#include "core/localfile.h"
#include "serial/serialline.h"
#include "update/updatepackage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {

SerialFileSender::Start SerialFileSender::Begin(const std::string& path, const SendOptions& options)
{
    openError_.clear();
    if (!port_.GetActive()) return Start::PortClosed;
    const std::int32_t flow = port_.GetFlowControl();
    if (options.waitForMachine && flow == 0) return Start::NoGoAhead;
    file_.reset(openRegularFileForReading(path, openError_));
    if (file_.get() < 0) return Start::CannotOpen;
    if (!readFileVersion(file_.get(), fileVersion_) || fileVersion_.size <= 0) {
        file_.close();
        return Start::Empty;
    }
    options_ = options;
    converter_.emplace(options.endOfBlock);
    pending_.assign(static_cast<std::size_t>(std::max(options.leader, 0)), '\0');
    fileEnded_ = false;
    handedOverAll_ = false;
    fileSize_ = fileVersion_.size;
    sending_ = true;
    failed_ = false;
    draining_ = false;
    writtenTotal_ = 0;
    readTotal_ = 0;
    digest_.reset();
    fileDigest_.clear();
    lastCarried_ = -1;
    stalledMs_ = 0;
    lastProgressAtMs_ = serialline::monotonicMs();
    // The time-outs last until the send has ended, the last chunk included.
    setTimeOuts(options.dripFeed || options.waitForMachine);
    // Under XON/XOFF the first chunk waits here for the machine's XON, read
    // as data (see Received); under the hardware modes the line itself
    // holds it until CTS or DSR.
    awaitingXon_ = options.waitForMachine && (flow & 0x100);
    if (awaitingXon_)
        port_.SuspendOutputXonXoff(true);
    else
        sendNextChunk(false);
    return Start::Started;
}

void SerialFileSender::Received(std::string_view bytes)
{
    if (!awaitingXon_ || bytes.find(port_.GetXONChar()) == std::string_view::npos) return;
    endWaitForXon();
    sendNextChunk(false);
}

void SerialFileSender::endWaitForXon()
{
    if (!awaitingXon_) return;
    awaitingXon_ = false;
    port_.SuspendOutputXonXoff(false);
}

void SerialFileSender::setTimeOuts(bool unlimited)
{
    const std::int32_t flow = port_.GetFlowControl();
    if (!unlimited && flow == 0) return;
    if (!timeOutsChanged_) {
        savedCharDelay_ = port_.GetWTOCharDelayTime();
        savedExtraDelay_ = port_.GetWTOExtraDelayTime();
        timeOutsChanged_ = true;
    }
    // Both zero: the port waits for as long as the line is held.
    port_.SetWTOCharDelayTime(unlimited ? 0 : savedCharDelay_);
    port_.SetWTOExtraDelayTime(unlimited ? 0 : heldLineLimitMs_);
}

bool SerialFileSender::fill(std::string& reason)
{
    char block[ChunkSize];
    while (!fileEnded_ && pending_.size() < ChunkSize) {
        // Never past the size the file had: bytes added meanwhile do not
        // reach the line.
        const auto left = static_cast<std::size_t>(std::max<std::int64_t>(fileSize_ - readTotal_, 0));
        const ssize_t n = left == 0 ? 0 : ::read(file_.get(), block, std::min(sizeof block, left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reason = std::strerror(errno);
            return false;
        }
        if (n == 0) {
            // A file written to while it was read goes no further.
            reason = changedWhileRead(file_.get(), fileVersion_, readTotal_);
            if (!reason.empty()) return false;
            fileDigest_ = digest_.hex();
            converter_->finish(pending_);
            pending_.append(static_cast<std::size_t>(std::max(options_.trailer, 0)), '\0');
            fileEnded_ = true;
            break;
        }
        readTotal_ += n;
        digest_.update(block, static_cast<std::size_t>(n));
        converter_->convert(std::string_view(block, static_cast<std::size_t>(n)), pending_);
    }
    return true;
}

void SerialFileSender::sendNextChunk(bool endAtLastChunk)
{
    std::string reason;
    if (!fill(reason)) {
        failed_ = true;
        Stop();
        if (OnReadError) OnReadError(reason);
        if (OnIdle) OnIdle(true);
        return;
    }
    const std::size_t n = std::min(ChunkSize, pending_.size());
    std::copy_n(pending_.begin(), n, buffer_.begin());
    pending_.erase(0, n);
    chunkSize_ = static_cast<std::int64_t>(n);
    // The end of the file is settled before the chunk goes out: its
    // OnWriteDone may come at once, from inside SendData.
    if (endAtLastChunk && fileEnded_ && pending_.empty()) {
        endReading();
        if (OnIdle) OnIdle(false);
    }
    if (n == 0) {
        allHandedOver();
        return;
    }
    // The port's time-out for this chunk, counted from its last progress.
    chunkTimeOutMs_ = chunkSize_ * static_cast<std::int64_t>(port_.GetWTOCharDelayTime()) / 1000 + port_.GetWTOExtraDelayTime();
    // Only the port's own answer decides: OnWriteDone may already have run,
    // or may still be on its way from the worker.
    if (port_.SendData(buffer_.data(), static_cast<std::uint32_t>(n))) return;
    // A device that went away says so itself (OnPortLost): the send stays
    // busy until then and fails as lost, not as refused.
    if (!port_.Lost()) transferError(Failure::NotStarted);
}

void SerialFileSender::endReading()
{
    file_.close();
    sending_ = false;
}

void SerialFileSender::restoreTimeOut()
{
    if (!timeOutsChanged_) return;
    port_.SetWTOCharDelayTime(savedCharDelay_);
    port_.SetWTOExtraDelayTime(savedExtraDelay_);
    timeOutsChanged_ = false;
}

void SerialFileSender::allHandedOver()
{
    chunkSize_ = 0;
    handedOverAll_ = !failed_;
    restoreTimeOut();
    draining_ = true;
    Tick();
}

void SerialFileSender::transferError(Failure why)
{
    endWaitForXon();
    failed_ = true;
    chunkSize_ = 0;
    draining_ = false;
    endReading();
    restoreTimeOut();
    if (OnIdle) OnIdle(true);
    if (OnTransferError) OnTransferError(why);
}

void SerialFileSender::WriteDone()
{
    if (chunkSize_ == 0) return;  // nothing of ours is in flight
    const std::int64_t written = port_.GetWrittenBytes();
    writtenTotal_ += written;
    if (written != chunkSize_) {
        stalledMs_ = chunkTimeOutMs_;
        transferError(Failure::LineStopped);
        return;
    }
    if (!sending_) {
        allHandedOver();
        return;
    }
    report(carried());
    sendNextChunk(true);
}

std::int64_t SerialFileSender::carried()
{
    // What the driver still holds has not reached the line; the count
    // never goes back.
    const std::int64_t onTheLine = writtenTotal_ - static_cast<std::int64_t>(port_.OutputQueued());
    return std::max(onTheLine, std::max<std::int64_t>(lastCarried_, 0));
}

void SerialFileSender::report(std::int64_t carriedBytes)
{
    if (carriedBytes == lastCarried_) return;
    // The machine's go-ahead came: from now on a held line is held as in
    // any send.
    if (options_.waitForMachine && carriedBytes > 0 && lastCarried_ <= 0 && !options_.dripFeed && chunkSize_ > 0)
        setTimeOuts(false);
    lastCarried_ = carriedBytes;
    lastProgressAtMs_ = serialline::monotonicMs();
    if (OnProgress) OnProgress(carriedBytes);
}

std::int64_t SerialFileSender::HeldMs() const
{
    if (!Busy() || lastCarried_ >= writtenTotal_ + chunkSize_) return 0;
    return serialline::monotonicMs() - lastProgressAtMs_;
}

void SerialFileSender::Tick()
{
    if (!Busy() || failed_) return;
    if (draining_ && !port_.GetActive()) {
        // Closed before the driver had sent it all: nothing more to tell.
        draining_ = false;
        return;
    }
    if (draining_ && port_.OutputQueued() == 0) {
        draining_ = false;
        if (OnDelivered) OnDelivered(writtenTotal_);
        return;
    }
    report(carried());
}

void SerialFileSender::Stop()
{
    // Stopped before the machine's go-ahead: nothing of the program may go
    // out later.
    if (Waiting() && chunkSize_ > 0) port_.ClearTxDQueue();
    endWaitForXon();
    chunkSize_ = 0;
    draining_ = false;
    if (sending_ || file_.get() >= 0) endReading();
    restoreTimeOut();
}

void SerialFileSender::Fail(Failure why)
{
    if (sending_ || chunkSize_ > 0) transferError(why);
}

std::string prepareUpdatePackage(const std::string& path, std::string& message)
{
    switch (CheckUpdatePackage(path)) {
    case -1:
        message = "Ошибка загрузки файла!";
        return std::string();
    case 0: {
        const auto slash = path.rfind('/');
        const auto dot = path.rfind('.');
        const std::string target = (dot != std::string::npos && (slash == std::string::npos || dot > slash) ? path.substr(0, dot) : path) + ".upd";
        if (MakeUpdatePackage(path, target) != 0) {
            // The Part's words, and the reason on a line of its own.
            message = "Ошибка при конвертации!";
            if (!LastUpdatePackageError().empty()) message.append("\n").append(LastUpdatePackageError());
            return std::string();
        }
        return target;
    }
    default:
        return path;
    }
}

}  // namespace kv

namespace kv {

bool fileHoldsEither(const std::string& path, char first, char second)
{
    std::string reason;
    FileDescriptor file(openRegularFileForReading(path, reason));
    if (file.get() < 0) return false;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        const char* begin = buffer;
        const char* end = buffer + n;
        if (std::find(begin, end, first) != end || std::find(begin, end, second) != end) return true;
    }
}

}  // namespace kv
