#include "serial/serialfilesender.h"

#include "app/localfile.h"
#include "update/updatepackage.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {

SerialFileSender::Start SerialFileSender::Begin(const std::string& path)
{
    std::string reason;
    file_.reset(openRegularFileForReading(path, reason));
    if (file_.get() < 0) return Start::CannotOpen;
    struct stat info {};
    if (::fstat(file_.get(), &info) != 0 || info.st_size <= 0) {
        file_.close();
        return Start::Empty;
    }
    fileSize_ = info.st_size;
    sending_ = true;
    failed_ = false;
    writtenTotal_ = 0;
    readTotal_ = 0;
    if (port_.GetFlowControl() != 0) {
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
    if (n == 0) return;
    const std::uint64_t before = writesDone_;
    port_.SendData(buffer_.data(), static_cast<std::uint32_t>(n));
    // A write that could not be started raises no OnWriteDone.
    if (writesDone_ == before && !port_.GetSendInProgress()) transferError();
}

void SerialFileSender::endReading()
{
    file_.close();
    sending_ = false;
    if (extraDelayChanged_) {
        port_.SetWTOExtraDelayTime(savedExtraDelay_);
        extraDelayChanged_ = false;
    }
}

void SerialFileSender::transferError()
{
    failed_ = true;
    chunkSize_ = 0;
    endReading();
    if (OnTransferError) OnTransferError();
    if (OnIdle) OnIdle(true);
}

void SerialFileSender::WriteDone()
{
    ++writesDone_;
    if (chunkSize_ == 0 && !sending_) return;  // nothing of ours is in flight
    const std::int64_t written = port_.GetWrittenBytes();
    writtenTotal_ += written;
    if (written != chunkSize_) {
        transferError();
        return;
    }
    if (!sending_) {
        chunkSize_ = 0;
        if (OnIdle) OnIdle(true);
        return;
    }
    if (OnProgress) OnProgress(readTotal_);
    sendNextChunk(true);
}

void SerialFileSender::Stop()
{
    chunkSize_ = 0;
    if (sending_ || file_.get() >= 0) endReading();
}

void SerialFileSender::Fail()
{
    if (sending_) transferError();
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
            message = "Ошибка при конвертации!";
            return std::string();
        }
        return target;
    }
    default:
        return path;
    }
}

}  // namespace kv
