// A DNC server's side of the shop's server: it takes each served machine's
// line there before serving it (a line another server holds is left to that
// one, closed at its next quiet moment), writes the lines' states at most
// twice a second each, and takes its lines again when the server comes back
// after an absence; meanwhile the lines go on serving as they were.
#pragma once

#include "dnc/dncline.h"
#include "shop/shopconnection.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::dnc {

class ShopLines {
public:
    using Lines = std::function<std::vector<std::shared_ptr<DncLine>>()>;
    using Say = std::function<void(const std::string&)>;
    // How often the lines are looked at, and the server tried again when away.
    static constexpr int StepMs = 500;
    static constexpr int RetryMs = 3000;

    ShopLines(ShopConnection connection, std::string pc, Lines lines, Say say);
    // Marks this server's lines stale on the shop's server, lets them go, ends.
    ~ShopLines();
    ShopLines(const ShopLines&) = delete;
    ShopLines& operator=(const ShopLines&) = delete;

    // Looks again now (a reload changed the lines).
    void wake();

private:
    void run();

    ShopConnection connection_;
    std::string pc_;
    Lines lines_;
    Say say_;
    std::mutex lock_;
    std::condition_variable woken_;
    bool wake_ = false;
    std::atomic<bool> ending_{false};
    std::thread thread_;
};

}  // namespace kv::dnc
