// The DNC server's control socket: a Unix socket that `kvtool dnc` and the
// window talk to, one JSON object per line each way.
//
//   {"cmd":"status"}
//     -> {"ok":true,"lines":[{"machine":…,"port":…,"state":…,"text":…,
//         "program":…,"percent":…,"bytes":…,"since":…,"last":…,
//         "lastAt":…,"queued":…}, …]}
//   {"cmd":"send","machine":NAME,"name":FILE NAME,"data":BASE64,
//    "drip":false,"who":USER}
//     -> {"ok":true,"queued":N}
//   {"cmd":"stop","machine":NAME}          -> {"ok":true}
//   {"cmd":"reload"}                       -> {"ok":true,"said":…}
// A request that cannot be met answers {"ok":false,"error":WORDS}.
//
// Only the server's own user, root and members of the control group may
// connect (the socket's mode, and each peer's credentials checked again).
#pragma once

#include "dnc/linestatus.h"

#include <Poco/JSON/Object.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace kv::dnc {

// Where the socket is when nobody names it: $KVDNC_SOCKET, else the
// service's runtime folder ($RUNTIME_DIRECTORY), else
// $XDG_RUNTIME_DIR/kvdnc, else /run/kvdnc; control.sock in it.
std::string defaultControlSocket();
// The socket a client reaches when nobody names it: $KVDNC_SOCKET, else the
// user's own server's ($XDG_RUNTIME_DIR/kvdnc) when one is there, else the
// service's (/run/kvdnc).
std::string reachableControlSocket();

class ControlServer {
public:
    using Handler = std::function<Poco::JSON::Object(const Poco::JSON::Object& request)>;
    // `group`: besides the server's own user and root, who may connect.
    ControlServer(std::string path, gid_t group, std::size_t maxRequestBytes, Handler handler);
    // Stops listening, ends every connection and removes the socket.
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Makes the socket (its folder too) and starts listening; false with
    // the reason in `error`.
    bool Listen(std::string& error);

private:
    void acceptLoop();
    void serve(int fd);
    bool allowed(int fd) const;

    std::string path_;
    gid_t group_;
    std::size_t maxRequestBytes_;
    Handler handler_;
    int listener_ = -1;
    int wakeRead_ = -1, wakeWrite_ = -1;
    std::atomic<bool> ending_{false};
    std::thread acceptor_;
    std::mutex connectionsLock_;
    std::list<std::pair<int, std::thread>> connections_;
};

// The largest program a client sends: the server refuses what is over its
// own reception limit anyway, the client never reads more than this.
inline constexpr std::int64_t MaxClientSendBytes = 256LL * 1024 * 1024;

// One line of the protocol as an object; nullopt when it is not a JSON object.
std::optional<Poco::JSON::Object> parseControlLine(const std::string& line);

// The requests clients make, and the lines of a status answer.
Poco::JSON::Object commandRequest(const std::string& command, const std::string& machine = std::string());
Poco::JSON::Object sendRequest(const std::string& machine, const std::string& name, const std::string& bytes, bool drip,
                               const std::string& who);
std::vector<LineStatus> linesOf(const Poco::JSON::Object& answer);

// One request to the server at `path`; the answer, or nullopt with the
// reason in `error` (no server, refused, no answer within `timeoutMs`).
std::optional<Poco::JSON::Object> askControl(const std::string& path, const Poco::JSON::Object& request, std::string& error,
                                             int timeoutMs = 10000);

// The machine whose line the server at `socket` holds on `port` (by its
// device, links followed); empty when none answers or none holds it.
std::string machineHoldingPort(const std::string& socket, const std::string& port);

}  // namespace kv::dnc
