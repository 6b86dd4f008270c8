/*
 * Splits operator-typed addresses into host and port and makes TCP connections with a time limit.
 * connectTo takes a literal address or resolves the name, then for each address starts a
 * non-blocking connection and waits in awaitConnection, which polls in steps of at most 25 ms so
 * stopRequested is asked between waits. The first socket that connects is returned in blocking
 * mode; otherwise the text of the last failure is thrown. ignoreBrokenPipe sets SIGPIPE to be
 * ignored for the process.
 */
#include "core/tcpconnect.h"

#include "core/startupsettings.h"

#include <Poco/Net/DNS.h>
#include <Poco/Net/HostEntry.h>
#include <Poco/Net/NetException.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace kv {

std::optional<HostAndPort> splitHostPort(const std::string& address, int defaultPort)
{
    HostAndPort result{address, defaultPort};
    std::string portText;
    // A bracketed host runs up to the first ']', so "[::1]:21" gives host "::1" and port 21.
    if (!address.empty() && address.front() == '[') {
        const auto close = address.find(']');
        if (close == std::string::npos) return std::nullopt;
        result.host = address.substr(1, close - 1);
        const std::string rest = address.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            portText = rest.substr(1);
        }
    } else if (const auto colon = address.find(':');
               colon != std::string::npos && address.find(':', colon + 1) == std::string::npos) {
        result.host = address.substr(0, colon);
        portText = address.substr(colon + 1);
    } else {
        return result;  // no port, or a bare IPv6 address
    }
    // "host:" with nothing after the colon keeps the default port.
    if (portText.empty()) return result;
    const auto port = parseInteger(portText);
    // parseInteger would accept "$15" or "+21"; the digit check leaves only plain decimal ports,
    // and 0 or anything above 65535 is refused.
    if (!port || *port < 1 || *port > 65535 || portText.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    result.port = *port;
    return result;
}

namespace {

// Waits for a pending connection to be made or refused: 0 once made, else
// the system's error number (ETIMEDOUT when the limit passed).
int awaitConnection(Poco::Net::StreamSocket& socket, int timeoutMs, const std::function<bool()>& stopRequested)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd entry{socket.impl()->sockfd(), POLLOUT, 0};
    for (;;) {
        if (stopRequested && stopRequested()) throw ConnectStopped{};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        // The limit is checked before each wait, so a zero or negative timeoutMs gives ETIMEDOUT
        // without polling.
        if (left <= 0) return ETIMEDOUT;
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 25)));
        if (ready < 0 && errno != EINTR) return errno;
        // An interrupted poll or an empty step goes round again, asking stopRequested once more.
        if (ready <= 0) continue;
        int error = 0;
        socklen_t length = sizeof error;
        // A writable socket means the attempt has ended; SO_ERROR then tells whether it was made
        // (0) or refused.
        if (::getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        return error;
    }
}

}  // namespace

Poco::Net::StreamSocket connectTo(const std::string& host, int port, int timeoutMs, const std::function<bool()>& stopRequested)
{
    using namespace Poco::Net;
    if (host.empty()) throw Poco::InvalidArgumentException("no address given");
    std::vector<IPAddress> addresses;
    IPAddress literal;
    if (IPAddress::tryParse(host, literal)) {
        addresses.push_back(literal);
    } else {
        // A failed lookup throws here, outside the loop over addresses, and so reaches the caller
        // directly.
        const HostEntry entry = DNS::hostByName(host);
        addresses = entry.addresses();
    }
    std::string lastError = "no address found for " + host;
    for (const auto& address : addresses) {
        try {
            StreamSocket socket;
            socket.connectNB(SocketAddress(address, static_cast<Poco::UInt16>(port)));
            const int error = awaitConnection(socket, timeoutMs, stopRequested);
            if (error == 0) {
                socket.setBlocking(true);
                return socket;
            }
            // The time limit is reported in whole seconds, rounded down: 2500 ms reads "within 2
            // s".
            lastError = error == ETIMEDOUT ? "no answer from " + host + " within " + std::to_string(timeoutMs / 1000) + " s"
                                           : std::strerror(error);
        } catch (const Poco::Exception& error) {
            // ConnectStopped is no Poco::Exception, so a stop request leaves the loop at once
            // instead of trying the next address.
            lastError = error.message().empty() ? error.displayText() : error.message();
        }
    }
    throw Poco::Net::NetException(lastError);
}

}  // namespace kv

#include <csignal>

namespace kv {

void ignoreBrokenPipe()
{
    // A function-local static is initialised once, so the handler is set on the first call only.
    static const bool done = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

}  // namespace kv
