// Buffers of a transfer whose bytes get a SHA-256 digest on a thread of its
// own, so that the digest costs the transfer no time: the transfer fills a
// buffer, moves its bytes, hands it over for the digest, and takes the next
// free one. Buffers come back once the digest is done with them; with all of
// them in use, next() waits. The first InlineBytes are digested at once by
// the caller: a short stream (a part program) costs no thread.
#pragma once

#include "core/sha256.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv {

class DigestedBuffers {
public:
    static constexpr std::size_t InlineBytes = 64 * 1024;

    explicit DigestedBuffers(std::size_t bufferSize, std::size_t count = 4);
    // An unfinished digest is abandoned.
    ~DigestedBuffers();
    DigestedBuffers(const DigestedBuffers&) = delete;
    DigestedBuffers& operator=(const DigestedBuffers&) = delete;

    std::size_t bufferSize() const { return bufferSize_; }
    // A buffer to fill; it belongs to the caller until handed over.
    char* next();
    // Hands over the first `size` bytes of a buffer from next(), in the order
    // of the stream; a buffer not to be digested goes back with size 0.
    void digest(char* buffer, std::size_t size);
    // The digest of everything handed over, once the thread is done with it.
    std::string finish();

private:
    void run();

    const std::size_t bufferSize_;
    std::vector<std::unique_ptr<char[]>> storage_;
    Sha256 sha_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<char*> free_;
    std::deque<std::pair<char*, std::size_t>> queued_;
    bool ending_ = false;
    // Bytes digested by the caller before the thread started.
    std::size_t inline_ = 0;
    std::thread thread_;
};

}  // namespace kv
