/*
 * Carries a call from the worker to the main thread and blocks the worker on a condition variable
 * until the main thread has run it or Cancel() ends the wait. Call queues a shared Task, and
 * RunPending drains the queue, marking each task done under the mutex.
 */
#include "serial/handover.h"

namespace kv {

void HandOver::SetPost(Post post)
{
    std::lock_guard lock(mutex_);
    post_ = std::move(post);
}

bool HandOver::Call(std::function<void()> call)
{
    auto task = std::make_shared<Task>();
    task->call = std::move(call);
    Post post;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return false;
        queue_.push_back(task);
        post = post_;
    }
    // The post is made outside the lock, so an event loop that runs the wake-up at once cannot
    // deadlock on the mutex.
    if (post) {
        // The wake-up keeps the queue alive; it runs nothing after Cancel().
        post([self = shared_from_this()] { self->RunPending(); });
    }
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return task->done || cancelled_; });
    return task->done;
}

void HandOver::RunPending()
{
    for (;;) {
        std::shared_ptr<Task> task;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_ || queue_.empty()) return;
            task = queue_.front();
            queue_.pop_front();
        }
        // The call runs unlocked, so it may queue another call or cancel without deadlocking.
        task->call();
        {
            std::lock_guard lock(mutex_);
            task->done = true;
        }
        finished_.notify_all();
    }
}

void HandOver::Cancel()
{
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        queue_.clear();
    }
    finished_.notify_all();
}

}  // namespace kv
