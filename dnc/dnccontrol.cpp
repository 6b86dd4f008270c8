/*
 * Runs and talks to the DNC control socket. ControlServer binds a Unix stream socket, and one
 * accept thread waits on it and on a wake pipe. It checks each peer's credentials and starts a
 * thread per connection, which reads newline-ended JSON requests, hands them to the handler and
 * writes one JSON answer line for each. The connection list, guarded by connectionsLock_, is
 * shared by the accept thread, the connection threads and the destructor. On the client side,
 * askControl makes one connection per request, and the other free functions build requests and
 * read status answers.
 */
#include "dnc/dnccontrol.h"

#include "serial/serialline.h"

#include <Poco/Base64Encoder.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace kv::dnc {
namespace {

// A connection with no complete request for this long is closed by serve.
constexpr int IdleConnectionMs = 30000;
// At this many live connections a new one is refused with an error line.
constexpr std::size_t MaxConnections = 16;

std::string environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    // An unset variable reads as empty, which the callers treat as not named.
    return value ? value : "";
}

bool addressOf(const std::string& path, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL, so a path of exactly its size is
    // refused.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Waits until `fd` can be read or written; false at the time-out or an error.
bool ready(int fd, short events, int timeoutMs)
{
    pollfd wait{fd, events, 0};
    for (;;) {
        const int got = ::poll(&wait, 1, timeoutMs);
        if (got < 0 && errno == EINTR) continue;
        // POLLHUP counts as ready so that the following send or recv sees the closed peer and
        // fails, rather than the wait running out. EINTR restarts the wait with the full time-out.
        return got > 0 && (wait.revents & (events | POLLHUP));
    }
}

bool sendAll(int fd, const std::string& text, int timeoutMs)
{
    std::size_t sent = 0;
    while (sent < text.size()) {
        if (!ready(fd, POLLOUT, timeoutMs)) return false;
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. MSG_DONTWAIT keeps
        // the socket's own blocking mode out of it, since the waiting is done by ready. The
        // time-out applies to each wait, not to the whole text.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads up to the next line break into `line`, keeping what follows in
// `rest`; false at the end, an error, the time-out or a line over `bound`.
bool readLine(int fd, std::string& rest, std::string& line, std::size_t bound, int timeoutMs)
{
    for (;;) {
        // A buffered line is returned before any read, so several requests arriving in one packet
        // are handled one by one. The LF is dropped, but a CR before it is kept.
        if (const auto end = rest.find('\n'); end != std::string::npos) {
            line = rest.substr(0, end);
            rest.erase(0, end + 1);
            return true;
        }
        // The bound is checked only when no line end is buffered, so rest may exceed it by up to
        // one read. serve tells this case apart afterwards by rest's size.
        if (rest.size() > bound) return false;
        if (!ready(fd, POLLIN, timeoutMs)) return false;
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // recv returning 0 means the peer closed; it ends the loop like an error.
        if (n <= 0) return false;
        rest.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string toLine(const Poco::JSON::Object& object)
{
    std::ostringstream out;
    object.stringify(out);
    // The added LF is what readLine on the other side waits for.
    return out.str() + "\n";
}

Poco::JSON::Object failure(const std::string& error)
{
    Poco::JSON::Object answer;
    answer.set("ok", false);
    answer.set("error", error);
    return answer;
}

bool memberOf(uid_t uid, gid_t gid, gid_t group)
{
    // The primary group is checked first. Otherwise the user's name is looked up and its groups
    // are listed, at most 256 of them; a lookup that fails counts as not a member.
    if (gid == group) return true;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    std::vector<gid_t> groups(256);
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) return false;
    for (int i = 0; i < count; ++i)
        if (groups[static_cast<std::size_t>(i)] == group) return true;
    return false;
}

}  // namespace

std::string defaultControlSocket()
{
    // A named socket wins outright. RUNTIME_DIRECTORY may list several folders separated by
    // colons, and only the first is used, so /run/a:/run/b gives /run/a/control.sock.
    if (std::string named = environmentValue("KVDNC_SOCKET"); !named.empty()) return named;
    std::string folder = environmentValue("RUNTIME_DIRECTORY");
    if (const auto colon = folder.find(':'); colon != std::string::npos) folder.resize(colon);
    if (folder.empty()) {
        const std::string runtime = environmentValue("XDG_RUNTIME_DIR");
        folder = runtime.empty() ? "/run/kvdnc" : runtime + "/kvdnc";
    }
    return folder + "/control.sock";
}

std::optional<Poco::JSON::Object> parseControlLine(const std::string& line)
{
    try {
        Poco::JSON::Parser parser;
        const Poco::Dynamic::Var value = parser.parse(line);
        // Anything that is not an object, such as an array or a number, gives nullopt, and so does
        // any parse error; callers need no exception handling.
        if (value.type() == typeid(Poco::JSON::Object::Ptr))
            if (const auto object = value.extract<Poco::JSON::Object::Ptr>()) return *object;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::string reachableControlSocket()
{
    if (std::string named = environmentValue("KVDNC_SOCKET"); !named.empty()) return named;
    const std::string runtime = environmentValue("XDG_RUNTIME_DIR");
    std::error_code error;
    // Unlike defaultControlSocket, the user's own folder is used only when its socket file exists;
    // an error from the check counts as absent.
    if (!runtime.empty() && std::filesystem::exists(runtime + "/kvdnc/control.sock", error)) return runtime + "/kvdnc/control.sock";
    return "/run/kvdnc/control.sock";
}

ControlServer::ControlServer(std::string path, gid_t group, std::size_t maxRequestBytes, Handler handler)
    : path_(std::move(path)), group_(group), maxRequestBytes_(maxRequestBytes), handler_(std::move(handler))
{
}

ControlServer::~ControlServer()
{
    // The flag and the pipe byte wake acceptLoop from its poll and stop it. Joining it first means
    // no connection is added while the rest are being ended.
    ending_ = true;
    if (wakeWrite_ >= 0) [[maybe_unused]] const auto woke = ::write(wakeWrite_, "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard guard(connectionsLock_);
        // Shutting down each socket makes the blocked readLine in serve return at once, so the
        // joins below do not wait out the idle time-out.
        for (auto& [fd, thread] : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined outside the lock, because each connection thread takes connectionsLock_ as it
    // finishes.
    for (auto& [fd, thread] : connections_) thread.join();
    // The socket file is removed only if this server got as far as creating its listener.
    if (listener_ >= 0) {
        ::close(listener_);
        ::unlink(path_.c_str());
    }
    for (int fd : {wakeRead_, wakeWrite_})
        if (fd >= 0) ::close(fd);
}

bool ControlServer::Listen(std::string& error)
{
    sockaddr_un address{};
    if (!addressOf(path_, address)) {
        error = path_ + ": путь слишком длинный для сокета";
        return false;
    }
    const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
    std::error_code made;
    // The folder is given mode 0750 only when this call creates it; an existing folder keeps its
    // mode.
    if (!folder.empty() && !std::filesystem::exists(folder, made)) {
        std::filesystem::create_directories(folder, made);
        ::chmod(folder.c_str(), 0750);
    }
    // A socket left by a server that was killed is taken over; a live one is not.
    if (std::string unused; askControl(path_, [] {
            Poco::JSON::Object ping;
            ping.set("cmd", "status");
            return ping;
        }(), unused, 1000)) {
        // A status request answered within a second means a live server. Any failure, such as a
        // refused connection to a leftover file, lets the old path be unlinked and reused.
        error = path_ + ": другой сервер DNC уже слушает здесь";
        return false;
    }
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // umask is process-wide, so it is set only around bind and then restored. 0117 leaves the
    // socket file at mode 0660, read and write for owner and group.
    const mode_t previous = ::umask(0117);
    const bool bound = listener_ >= 0 && ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::umask(previous);
    if (!bound || ::listen(listener_, 16) != 0) {
        error = path_ + ": " + std::strerror(errno);
        return false;
    }
    // Where the group cannot be given, the socket keeps the server's own and
    // its members alone (besides the user and root) get in.
    [[maybe_unused]] const int grouped = ::chown(path_.c_str(), static_cast<uid_t>(-1), group_);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return false;
    }
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    // The acceptor is started last, after the listener and the wake pipe it polls are in place.
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
}

void ControlServer::acceptLoop()
{
    while (!ending_) {
        pollfd waits[2] = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        // poll blocks with no time-out; only a connection or the destructor's byte on the wake
        // pipe wakes it, and an interrupted poll just loops.
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) break;
        if (ending_) break;
        // A wake without a pending connection loops back to check ending_.
        if (!(waits[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard guard(connectionsLock_);
        // Connections that ended are reaped before a new one is counted.
        for (auto it = connections_.begin(); it != connections_.end();) {
            // An fd of -1 marks a connection thread that has finished and closed its socket, so
            // its join returns at once.
            if (it->first < 0) {
                it->second.join();
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
        // Only a full server explains the refusal to the peer; a peer that fails the credential
        // check is closed without an answer.
        if (connections_.size() >= MaxConnections || !allowed(fd)) {
            if (connections_.size() >= MaxConnections) sendAll(fd, toLine(failure("слишком много соединений")), 1000);
            ::close(fd);
            continue;
        }
        connections_.emplace_back(fd, std::thread());
        // connections_ is a list, so this element's address stays valid while others are added and
        // erased, and the thread keeps a reference to it. The lock held here also keeps the
        // thread's final marking from running before its std::thread is stored.
        auto& slot = connections_.back();
        slot.second = std::thread([this, fd, &slot] {
            serve(fd);
            std::lock_guard done(connectionsLock_);
            ::close(fd);
            // Marked under the lock, after the close, so the next reap in acceptLoop joins it.
            slot.first = -1;
        });
    }
}

bool ControlServer::allowed(int fd) const
{
    ucred peer{};
    socklen_t size = sizeof peer;
    // SO_PEERCRED gives the credentials the peer had when it connected; if they cannot be read,
    // the peer is refused.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
    return peer.uid == ::geteuid() || peer.uid == 0 || memberOf(peer.uid, peer.gid, group_);
}

void ControlServer::serve(int fd)
{
    std::string rest, line;
    // One answer per request line, in order. The loop ends on idle time-out, close, an over-long
    // request or server shutdown.
    while (!ending_ && readLine(fd, rest, line, maxRequestBytes_, IdleConnectionMs)) {
        const std::optional<Poco::JSON::Object> request = parseControlLine(line);
        Poco::JSON::Object answer;
        if (!request) {
            answer = failure("запрос не JSON-объект");
        } else {
            try {
                // A handler that throws is answered with the exception's text instead of ending
                // the connection.
                answer = handler_(*request);
            } catch (const std::exception& error) {
                answer = failure(error.what());
            }
        }
        if (!sendAll(fd, toLine(answer), 10000)) return;
    }
    // Only an over-long request leaves more than maxRequestBytes_ in rest, so this is the one
    // ending that gets a final error line.
    if (rest.size() > maxRequestBytes_) sendAll(fd, toLine(failure("запрос длиннее " + std::to_string(maxRequestBytes_) + " байт")), 1000);
}

Poco::JSON::Object commandRequest(const std::string& command, const std::string& machine)
{
    Poco::JSON::Object request;
    request.set("cmd", command);
    // An empty machine leaves the key out rather than sending an empty name.
    if (!machine.empty()) request.set("machine", machine);
    return request;
}

Poco::JSON::Object sendRequest(const std::string& machine, const std::string& name, const std::string& bytes, bool drip,
                               const std::string& who)
{
    std::ostringstream encoded;
    {
        Poco::Base64Encoder encoder(encoded);
        // Line length 0 keeps the Base64 text on one line. Closing the encoder in its own block
        // writes the final padding before encoded is read.
        encoder.rdbuf()->setLineLength(0);
        encoder.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        encoder.close();
    }
    Poco::JSON::Object request = commandRequest("send", machine);
    request.set("name", name);
    request.set("data", encoded.str());
    request.set("drip", drip);
    request.set("who", who);
    return request;
}

std::vector<LineStatus> linesOf(const Poco::JSON::Object& answer)
{
    std::vector<LineStatus> lines;
    if (const auto array = answer.getArray("lines"))
        for (std::size_t i = 0; i < array->size(); ++i)
            if (const auto object = array->getObject(static_cast<unsigned>(i))) lines.push_back(statusFromJson(*object));
    return lines;
}

std::optional<Poco::JSON::Object> askControl(const std::string& path, const Poco::JSON::Object& request, std::string& error, int timeoutMs)
{
    sockaddr_un address{};
    if (!addressOf(path, address)) {
        error = path + ": путь слишком длинный для сокета";
        return std::nullopt;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // errno here comes from socket or connect, whichever failed.
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = "сервер DNC не отвечает (" + path + ": " + std::strerror(errno) + ")";
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    std::string rest, line;
    std::optional<Poco::JSON::Object> answer;
    if (!sendAll(fd, toLine(request), timeoutMs))
        // A server that refuses the peer may close before the request is written: the same refusal.
        error = "сервер DNC не ответил (соединение закрыто)";
    else if (!readLine(fd, rest, line, 64 * 1024 * 1024, timeoutMs))
        error = "сервер DNC не ответил";
    else if (!(answer = parseControlLine(line)))
        error = "ответ сервера DNC не JSON-объект";
    ::close(fd);
    // The socket is closed on every path after connect, and a nullopt answer always comes with
    // error set.
    return answer;
}

std::string machineHoldingPort(const std::string& socket, const std::string& port)
{
    std::string error;
    const auto answer = askControl(socket, commandRequest("status"), error, 2000);
    // No server, or no answer, reads as nobody holding the port.
    if (!answer) return {};
    std::error_code failed;
    // Both paths are made canonical so that a link and the device it names match; the plain name
    // comparison also catches ports given the same way on both sides.
    const auto device = std::filesystem::weakly_canonical(serialline::devicePath(port), failed);
    for (const LineStatus& line : linesOf(*answer)) {
        const auto held = std::filesystem::weakly_canonical(serialline::devicePath(line.port), failed);
        if (held == device || line.port == port) return line.machine;
    }
    return {};
}

}  // namespace kv::dnc
