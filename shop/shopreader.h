// The shop's journal read on a thread of its own, so that a window never
// waits for the server: each request is answered by a callback on that
// thread, and a request made while an older one waits replaces it.
#pragma once

#include "shop/shopserver.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kv {

class ShopReader {
public:
    // What a request brought: the count of entries that pass the filter, or
    // a page of them; nullopt with the reason when the server could not say.
    struct Answer {
        std::uint64_t request = 0;
        std::int64_t offset = 0;
        std::optional<std::int64_t> count;
        std::optional<std::vector<ShopEntry>> entries;
        std::string error;
    };
    // `answered` runs on the reader's thread.
    ShopReader(ShopConnection connection, std::function<void(Answer)> answered);
    // A wait for the server under way ends within a tenth of a second.
    ~ShopReader();
    ShopReader(const ShopReader&) = delete;
    ShopReader& operator=(const ShopReader&) = delete;

    // Each returns the request's number, which its answer carries. A count
    // replaces every request not yet begun; a page replaces an older
    // request for the same page.
    std::uint64_t count(const JournalFilter& filter);
    std::uint64_t page(const JournalFilter& filter, std::int64_t offset, std::int64_t limit);

private:
    struct Request {
        std::uint64_t number = 0;
        JournalFilter filter;
        bool counting = false;
        std::int64_t offset = 0;
        std::int64_t limit = 0;
    };
    void run();
    Answer answer(ShopServer& server, const Request& request);

    const ShopConnection connection_;
    const std::function<void(Answer)> answered_;
    std::atomic<bool> ending_{false};
    std::mutex lock_;
    std::condition_variable asked_;
    // Guarded by lock_.
    std::deque<Request> requests_;
    std::uint64_t made_ = 0;
    std::thread thread_;
};

}  // namespace kv
