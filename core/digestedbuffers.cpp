#include "core/digestedbuffers.h"

namespace kv {

DigestedBuffers::DigestedBuffers(std::size_t bufferSize, std::size_t count) : bufferSize_(bufferSize)
{
    for (std::size_t i = 0; i < count; ++i) {
        // Left uninitialised: a short stream touches only the pages it fills.
        storage_.push_back(std::make_unique_for_overwrite<char[]>(bufferSize));
        free_.push_back(storage_.back().get());
    }
}

DigestedBuffers::~DigestedBuffers()
{
    {
        std::lock_guard guard(lock_);
        ending_ = true;
        queued_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

char* DigestedBuffers::next()
{
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return !free_.empty(); });
    char* buffer = free_.back();
    free_.pop_back();
    return buffer;
}

void DigestedBuffers::digest(char* buffer, std::size_t size)
{
    // Until the thread runs nobody else touches the digest or the lists.
    if (!thread_.joinable()) {
        if (inline_ + size <= InlineBytes) {
            inline_ += size;
            sha_.update(buffer, size);
            free_.push_back(buffer);
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    {
        std::lock_guard guard(lock_);
        queued_.emplace_back(buffer, size);
    }
    changed_.notify_all();
}

std::string DigestedBuffers::finish()
{
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return queued_.empty() && free_.size() == storage_.size(); });
    // The thread is idle and every buffer is back: the digest is whole.
    return sha_.hex();
}

void DigestedBuffers::run()
{
    std::unique_lock guard(lock_);
    for (;;) {
        changed_.wait(guard, [this] { return ending_ || !queued_.empty(); });
        if (ending_) return;
        const auto [buffer, size] = queued_.front();
        queued_.pop_front();
        // The buffer is this thread's until it goes back to the free list.
        guard.unlock();
        sha_.update(buffer, size);
        guard.lock();
        free_.push_back(buffer);
        changed_.notify_all();
    }
}

}  // namespace kv
