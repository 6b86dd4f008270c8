// A DNC server's side of the shop's server: it takes each served machine's
// line there before serving it (a line another server holds is left to that
// one, closed at its next quiet moment), writes the lines' states at most
// twice a second each, and takes its lines again when the server comes back
// after an absence; meanwhile the lines go on serving as they were. Sends
// queued on the server for its lines are taken (told by NOTIFY, looked for
// every few seconds as well), one at a time per line and in order, sent
// as requested programs are, and their outcomes written back.
#pragma once

#include "dnc/dncline.h"
#include "shop/shopconnection.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv {
class ShopServer;
}

namespace kv::dnc {

class ShopLines {
public:
    using Lines = std::function<std::vector<std::shared_ptr<DncLine>>()>;
    using Say = std::function<void(const std::string&)>;
    // How often the lines are looked at, and the server tried again when away.
    static constexpr int StepMs = 500;
    static constexpr int RetryMs = 3000;
    // Waiting sends are looked for this often even without a notification,
    // and the sends of servers that went away set right.
    static constexpr int PollSendsMs = 5000;

    ShopLines(ShopConnection connection, std::string pc, Lines lines, Say say);
    // Marks this server's lines stale on the shop's server, lets them go, ends.
    ~ShopLines();
    ShopLines(const ShopLines&) = delete;
    ShopLines& operator=(const ShopLines&) = delete;

    // Looks again now (a reload changed the lines).
    void wake();

private:
    struct Outcome {
        std::int64_t id;
        std::string state;
        std::string message;
    };
    void run();
    // Sends of the shop for the lines this server holds, taken where a line
    // is free; false when the server was lost on the way.
    bool takeSends(ShopServer& server, const std::vector<std::shared_ptr<DncLine>>& lines, const std::set<std::string>& owned,
                   std::set<std::string>& lookAt);
    bool writeOutcomes(ShopServer& server);

    ShopConnection connection_;
    std::string pc_;
    Lines lines_;
    Say say_;
    std::mutex lock_;
    std::condition_variable woken_;
    std::atomic<bool> wake_{false};
    // Outcomes the lines reported, not yet written (guarded by lock_).
    std::vector<Outcome> outcomes_;
    // The shop's send each line is doing (this thread's alone).
    std::map<std::string, std::int64_t> inFlight_;
    std::atomic<bool> ending_{false};
    std::thread thread_;
};

}  // namespace kv::dnc
