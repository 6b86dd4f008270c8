#include "update/chunkwriter.h"

#include <cerrno>
#include <unistd.h>

namespace kv {

ChunkWriter::ChunkWriter(int fd, off_t start, std::size_t chunkSize, std::size_t bufferCount)
    : fd_(fd), offset_(start), chunkSize_(chunkSize), buffers_(bufferCount, std::vector<unsigned char>(chunkSize))
{
    for (auto& buffer : buffers_) free_.push_back(buffer.data());
    thread_ = std::thread([this] { run(); });
}

ChunkWriter::~ChunkWriter()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

unsigned char* ChunkWriter::acquire()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !free_.empty() || error_ != 0; });
    if (error_ != 0) return nullptr;
    unsigned char* buffer = free_.front();
    free_.pop_front();
    return buffer;
}

void ChunkWriter::submit(unsigned char* buffer, std::size_t size)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queued_.emplace_back(buffer, size);
    }
    changed_.notify_all();
}

void ChunkWriter::release(unsigned char* buffer)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(buffer);
    }
    changed_.notify_all();
}

bool ChunkWriter::finish()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return free_.size() == buffers_.size() || error_ != 0; });
    if (error_ == 0) return true;
    errno = error_;
    return false;
}

void ChunkWriter::run()
{
    for (;;) {
        std::pair<unsigned char*, std::size_t> chunk;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !queued_.empty() || closing_; });
            if (queued_.empty()) return;
            chunk = queued_.front();
            queued_.pop_front();
        }
        int error = 0;
        for (std::size_t done = 0; done < chunk.second && error == 0;) {
            const ssize_t n = ::pwrite(fd_, chunk.first + done, chunk.second - done, offset_ + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) error = n == 0 ? ENOSPC : errno;
            else done += static_cast<std::size_t>(n);
        }
        offset_ += static_cast<off_t>(chunk.second);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (error != 0 && error_ == 0) error_ = error;
            free_.push_back(chunk.first);
        }
        changed_.notify_all();
    }
}

}  // namespace kv
