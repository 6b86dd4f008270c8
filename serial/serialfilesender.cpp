#include "serial/serialfilesender.h"

#include "core/localfile.h"
#include "update/updatepackage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {

SerialFileSender::Start SerialFileSender::Begin(const std::string& path)
{
    openError_.clear();
    file_.reset(openRegularFileForReading(path, openError_));
    if (file_.get() < 0) return Start::CannotOpen;
    struct stat info {};
    if (::fstat(file_.get(), &info) != 0 || info.st_size <= 0) {
        file_.close();
        return Start::Empty;
    }
    fileSize_ = info.st_size;
    sending_ = true;
    failed_ = false;
    draining_ = false;
    writtenTotal_ = 0;
    readTotal_ = 0;
    lastCarried_ = -1;
    stalledMs_ = 0;
    // The allowance lasts until the send has ended, the last chunk included.
    if (port_.GetFlowControl() != 0 && !extraDelayChanged_) {
        savedExtraDelay_ = port_.GetWTOExtraDelayTime();
        port_.SetWTOExtraDelayTime(HeldLineLimitMs);
        extraDelayChanged_ = true;
    }
    sendNextChunk(false);
    return Start::Started;
}

void SerialFileSender::sendNextChunk(bool endAtShortChunk)
{
    ssize_t n;
    do {
        n = ::read(file_.get(), buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        const std::string reason = std::strerror(errno);
        failed_ = true;
        Stop();
        if (OnReadError) OnReadError(reason);
        if (OnIdle) OnIdle(true);
        return;
    }
    chunkSize_ = n;
    readTotal_ += n;
    // The end of the file is settled before the chunk goes out: its
    // OnWriteDone may come at once, from inside SendData.
    if (endAtShortChunk && n < static_cast<ssize_t>(ChunkSize)) {
        endReading();
        if (OnIdle) OnIdle(false);
    }
    if (n == 0) {
        allHandedOver();
        return;
    }
    // The port's time-out for this chunk, counted from its last progress.
    chunkTimeOutMs_ = n * static_cast<std::int64_t>(port_.GetWTOCharDelayTime()) / 1000 + port_.GetWTOExtraDelayTime();
    // Only the port's own answer decides: OnWriteDone may already have run,
    // or may still be on its way from the worker.
    if (!port_.SendData(buffer_.data(), static_cast<std::uint32_t>(n))) transferError(Failure::NotStarted);
}

void SerialFileSender::endReading()
{
    file_.close();
    sending_ = false;
}

void SerialFileSender::restoreTimeOut()
{
    if (!extraDelayChanged_) return;
    port_.SetWTOExtraDelayTime(savedExtraDelay_);
    extraDelayChanged_ = false;
}

void SerialFileSender::allHandedOver()
{
    chunkSize_ = 0;
    restoreTimeOut();
    draining_ = true;
    Tick();
}

void SerialFileSender::transferError(Failure why)
{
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
    lastCarried_ = carriedBytes;
    if (OnProgress) OnProgress(carriedBytes);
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
