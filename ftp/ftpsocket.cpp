/*
 * Runs each receive and send as a direct system call on a Poco socket switched to non-blocking
 * mode, and uses poll() in wait() only when a call would block. A receive waits until a deadline
 * the caller sets. A send restarts its idle deadline after every chunk the peer takes, so it fails
 * only when progress stops. close() clears open_, and from then on every transfer call throws
 * SocketLost before it touches the descriptor.
 */
#include "ftp/ftpsocket.h"

#include <algorithm>
#include <cerrno>
#include <sys/sendfile.h>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace kv {

int Deadline::remainingMs() const
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    // Time already past gives 0, which makes poll() return at once.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

TimedSocket::TimedSocket(const Poco::Net::StreamSocket& socket) : socket_(socket), open_(true)
{
    // Without this, recv() and send() could block beyond any deadline instead of returning EAGAIN.
    socket_.setBlocking(false);
}

bool TimedSocket::wait(short events, Deadline deadline)
{
    pollfd entry{socket_.impl()->sockfd(), events, 0};
    for (;;) {
        if (interrupted && interrupted()) throw SocketInterrupted{};
        const int left = deadline.remainingMs();
        // With an interrupted callback set, each poll() lasts at most 25 ms, so the callback is
        // asked again about forty times a second. Without one, a single poll() covers all the time
        // that is left.
        const int ready = ::poll(&entry, 1, interrupted ? std::min(left, 25) : left);
        if (ready > 0) return true;
        // A 25 ms slice that ran out with time still left loops and asks again, and EINTR loops as
        // well. Only a passed deadline gives false.
        if (ready == 0 && deadline.remainingMs() == 0) return false;
        if (ready < 0 && errno != EINTR) throw SocketLost{std::strerror(errno)};
    }
}

std::size_t TimedSocket::receiveSome(char* buffer, std::size_t size, Deadline deadline)
{
    if (!open_) throw SocketLost{"the connection is closed"};
    for (;;) {
        const ssize_t n = ::recv(socket_.impl()->sockfd(), buffer, size, 0);
        // 0 is the peer ending the stream and goes back to the caller unchanged.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw SocketLost{std::strerror(errno)};
        // The wait comes only after a call would block, so even a deadline that has already passed
        // gets one recv() attempt.
        if (!wait(POLLIN, deadline)) throw SocketTimeout{};
    }
}

void TimedSocket::sendAll(const char* data, std::size_t size, int idleLimitMs)
{
    if (!open_) throw SocketLost{"the connection is closed"};
    std::size_t sent = 0;
    Deadline idle = Deadline::afterMs(idleLimitMs);
    while (sent < size) {
        // MSG_NOSIGNAL keeps a peer that closed the connection from raising SIGPIPE; the failure
        // comes back as an errno and throws SocketLost.
        const ssize_t n = ::send(socket_.impl()->sockfd(), data + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            // The idle limit restarts after every chunk, so a slow but steady peer never times out
            // and the total time has no bound.
            idle = Deadline::afterMs(idleLimitMs);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw SocketLost{std::strerror(errno)};
        if (!wait(POLLOUT, idle)) throw SocketTimeout{};
    }
}

std::size_t TimedSocket::sendFile(int fd, off_t& offset, std::size_t count, int idleLimitMs)
{
    if (!open_) throw SocketLost{"the connection is closed"};
    std::size_t sent = 0;
    Deadline idle = Deadline::afterMs(idleLimitMs);
    while (sent < count) {
        // sendfile() moves offset on by the bytes it sent, so the caller's offset is already
        // advanced when this returns.
        const ssize_t n = ::sendfile(socket_.impl()->sockfd(), fd, &offset, count - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            idle = Deadline::afterMs(idleLimitMs);
            continue;
        }
        // 0 means the file ended before count bytes, and the shorter total is returned.
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw SocketLost{std::strerror(errno)};
        if (!wait(POLLOUT, idle)) throw SocketTimeout{};
    }
    return sent;
}

void TimedSocket::shutdownSend()
{
    // Only the sending side closes: the peer sees the end of the stream, and receiving is still
    // possible.
    if (open_) ::shutdown(socket_.impl()->sockfd(), SHUT_WR);
}

void TimedSocket::close()
{
    if (!open_) return;
    // open_ is cleared before the close, so the socket counts as closed even when close() throws.
    open_ = false;
    try {
        socket_.close();
    } catch (const Poco::Exception&) {
        // Nothing more can be done with a socket that fails to close.
    }
}

}  // namespace kv
