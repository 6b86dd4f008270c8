// Writes a file's chunks on a second thread while the caller prepares the
// next ones, so that reading, transforming and writing a large file overlap.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace kv {

class ChunkWriter {
public:
    // Chunks go to `fd` one after another from offset `start`.
    ChunkWriter(int fd, off_t start, std::size_t chunkSize, std::size_t bufferCount);
    ~ChunkWriter();
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    std::size_t chunkSize() const { return chunkSize_; }

    // A free buffer of chunkSize() bytes, or nullptr once a write failed.
    unsigned char* acquire();
    // Queues the first `size` bytes of a buffer from acquire().
    void submit(unsigned char* buffer, std::size_t size);
    // Gives back a buffer from acquire() that holds nothing to write.
    void release(unsigned char* buffer);
    // Waits for every queued write; false when one failed (errno is then set).
    bool finish();

private:
    void run();

    int fd_;
    off_t offset_;
    std::size_t chunkSize_;
    std::vector<std::vector<unsigned char>> buffers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<unsigned char*> free_;
    std::deque<std::pair<unsigned char*, std::size_t>> queued_;
    bool closing_ = false;
    int error_ = 0;
    std::thread thread_;
};

}  // namespace kv
