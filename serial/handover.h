// Runs calls from the serial worker in the main thread and blocks the worker
// until each has run, without ever deadlocking a close.
//
// The worker queues a call and waits. The main thread runs queued calls
// when the posted wake-up reaches it (the owner's event loop), or whenever
// it waits for the worker itself (RunPending). Cancel() ends every wait at
// once and makes every queued call, and every later one, a no-op: after it
// no call runs, so none can touch an object being destroyed.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kv {

class HandOver : public std::enable_shared_from_this<HandOver> {
public:
    // `post` puts a wake-up into the main thread's event loop; it may be
    // empty, when the main thread only runs calls through RunPending.
    using Post = std::function<void(std::function<void()>)>;

    void SetPost(Post post);

    // Worker side: runs `call` in the main thread and returns after it ran,
    // or at once when cancelled (false).
    bool Call(std::function<void()> call);

    // Main thread side.
    void RunPending();
    void Cancel();

private:
    struct Task {
        std::function<void()> call;
        bool done = false;
    };

    std::mutex mutex_;
    std::condition_variable finished_;
    std::deque<std::shared_ptr<Task>> queue_;
    Post post_;
    bool cancelled_ = false;
};

}  // namespace kv
