// Sockets of an FTP session used with poll() and time limits, so that no
// wait lasts longer than its limit whatever the peer does.
#pragma once

#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace kv {

// A point in time a whole wait must end by.
class Deadline {
public:
    static Deadline afterMs(int ms) { return Deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)); }
    // Milliseconds left, 0 once passed.
    int remainingMs() const;

private:
    explicit Deadline(std::chrono::steady_clock::time_point end) : end_(end) {}
    std::chrono::steady_clock::time_point end_;
};

// The limit ran out: nothing (or not enough) came in time.
struct SocketTimeout {};
// The connection failed: the peer closed it or the system reported an error.
struct SocketLost {
    std::string reason;
};
// The wait was interrupted on request (see TimedSocket::interrupted).
struct SocketInterrupted {};

class TimedSocket {
public:
    TimedSocket() = default;
    explicit TimedSocket(const Poco::Net::StreamSocket& socket);

    bool isOpen() const { return open_; }
    Poco::Net::SocketAddress peerAddress() const { return socket_.peerAddress(); }
    // The system's descriptor, for a watch on the connection while idle; -1
    // when closed.
    int descriptor() const { return open_ ? static_cast<int>(socket_.impl()->sockfd()) : -1; }

    // Up to `size` bytes, waiting until `deadline` for the first; 0 when the
    // peer ended the stream. Throws SocketTimeout or SocketLost.
    std::size_t receiveSome(char* buffer, std::size_t size, Deadline deadline);
    // Sends everything; fails with SocketTimeout when the peer takes no byte
    // for `idleLimitMs` in a row.
    void sendAll(const char* data, std::size_t size, int idleLimitMs);
    void sendAll(const std::string& data, int idleLimitMs) { sendAll(data.data(), data.size(), idleLimitMs); }
    // Up to `count` bytes of the file `fd` from `offset` (moved on), straight
    // from the file to the connection; fewer only where the file ends.
    // Fails like sendAll.
    std::size_t sendFile(int fd, off_t& offset, std::size_t count, int idleLimitMs);
    void shutdownSend();
    void close();

    // Asked about forty times a second during every wait; true ends the wait
    // with SocketInterrupted.
    std::function<bool()> interrupted;

private:
    // Waits for `events`; false when the deadline passed.
    bool wait(short events, Deadline deadline);

    Poco::Net::StreamSocket socket_;
    bool open_ = false;
};

}  // namespace kv
