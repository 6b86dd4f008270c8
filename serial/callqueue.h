// The owner's side of a port's hand-over for a program without a window: the
// calls the worker queues (and any other thread's), run on the owner's
// thread when it waits here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace kv {

class CallQueue {
public:
    void post(std::function<void()> call)
    {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        ready_.notify_one();
    }
    // Runs what is queued, waiting up to `ms` for something.
    void runFor(int ms)
    {
        std::deque<std::function<void()>> calls;
        {
            std::unique_lock lock(mutex_);
            ready_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !calls_.empty(); });
            calls.swap(calls_);
        }
        for (auto& call : calls) call();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> calls_;
};

}  // namespace kv
