/*
 * Requests from count() and page() are queued under lock_ and taken in order by one worker thread,
 * which answers each through answered_ on that thread. A count empties the queue before it joins
 * it; a page drops only queued pages with its own offset. The worker keeps one server connection
 * and opens a new one when there is none or the old one is unreachable; a failed open is answered
 * with an Answer that carries only the error. The destructor sets ending_, wakes the worker and
 * joins it.
 */
#include "shop/shopreader.h"

#include <algorithm>

namespace kv {

ShopReader::ShopReader(ShopConnection connection, std::function<void(Answer)> answered)
    : connection_(std::move(connection)), answered_(std::move(answered))
{
    // Started in the body, once every member is built, because run() reads requests_ and ending_
    // at once.
    thread_ = std::thread([this] { run(); });
}

ShopReader::~ShopReader()
{
    {
        std::lock_guard guard(lock_);
        // Set under lock_ so the worker cannot test its wait condition, miss the flag and then
        // sleep through the notify below.
        ending_ = true;
    }
    asked_.notify_all();
    thread_.join();
}

std::uint64_t ShopReader::count(const JournalFilter& filter)
{
    std::lock_guard guard(lock_);
    requests_.clear();
    // Numbers only grow, so a caller can drop an answer older than its newest request. For
    // example, page(0), page(50) and then count() leave only the count, numbered 3, in the queue.
    requests_.push_back({++made_, filter, true, 0, 0});
    asked_.notify_all();
    return made_;
}

std::uint64_t ShopReader::page(const JournalFilter& filter, std::int64_t offset, std::int64_t limit)
{
    std::lock_guard guard(lock_);
    // A queued count stays. With pages at offsets 0 and 50 waiting, a second page(offset 50)
    // removes the first 50 and joins the back with a higher number.
    std::erase_if(requests_, [offset](const Request& older) { return !older.counting && older.offset == offset; });
    requests_.push_back({++made_, filter, false, offset, limit});
    asked_.notify_all();
    return made_;
}

void ShopReader::run()
{
    // Its own connection, opened on this thread when first needed and again
    // after it was lost.
    std::optional<ShopServer> server;
    for (;;) {
        Request request;
        {
            std::unique_lock guard(lock_);
            asked_.wait(guard, [this] { return ending_ || !requests_.empty(); });
            if (ending_) return;
            request = std::move(requests_.front());
            requests_.pop_front();
        }
        if (!server || !server->reachable()) {
            server.emplace(connection_);
            // The same flag that ends the loop also cuts short any wait inside the server calls.
            server->stopWhen(&ending_);
            if (!server->open()) {
                Answer failed;
                failed.request = request.number;
                failed.offset = request.offset;
                failed.error = server->error();
                // Dropped so that the next request tries a fresh connection.
                server.reset();
                if (!ending_) answered_(std::move(failed));
                continue;
            }
        }
        Answer answered = answer(*server, request);
        if (!ending_) answered_(std::move(answered));
    }
}

ShopReader::Answer ShopReader::answer(ShopServer& server, const Request& request)
{
    Answer answer;
    answer.request = request.number;
    answer.offset = request.offset;
    if (request.counting)
        answer.count = server.count(request.filter, std::string());
    else
        answer.entries = server.entries(request.filter, std::string(), request.offset, request.limit);
    // A count of zero still sets answer.count, so it is not treated as a failure.
    if (!answer.count && !answer.entries) answer.error = server.error();
    return answer;
}

}  // namespace kv
