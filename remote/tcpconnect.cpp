/*
 * Splits a typed address into host and port, opens a TCP connection within a time limit, and sets
 * SIGPIPE aside once per process. splitHostPort accepts a bracketed IPv6 address with an optional
 * port, or host:port with a single colon. Two or more colons without brackets are kept whole as a
 * host. connectTo tries each resolved address in turn and throws only after every one has failed.
 */
#include "remote/tcpconnect.h"

#include "app/startupsettings.h"

#include <Poco/Net/DNS.h>
#include <Poco/Net/HostEntry.h>
#include <Poco/Net/NetException.h>

namespace kv {

std::optional<HostAndPort> splitHostPort(const std::string& address, int defaultPort)
{
    HostAndPort result{address, defaultPort};
    std::string portText;
    // "[::1]:6100" gives host "::1" and port text "6100"; "[::1]" keeps the default port.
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
    // "host:" keeps the default port.
    if (portText.empty()) return result;
    const auto port = parseInteger(portText);
    // Besides the range check, any character other than a digit, such as a sign, rejects the port.
    if (!port || *port < 1 || *port > 65535 || portText.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    result.port = *port;
    return result;
}

Poco::Net::StreamSocket connectTo(const std::string& host, int port, int timeoutMs)
{
    using namespace Poco::Net;
    if (host.empty()) throw Poco::InvalidArgumentException("no address given");
    std::vector<IPAddress> addresses;
    IPAddress literal;
    // A literal address skips the DNS lookup.
    if (IPAddress::tryParse(host, literal)) {
        addresses.push_back(literal);
    } else {
        const HostEntry entry = DNS::hostByName(host);
        addresses = entry.addresses();
    }
    const Poco::Timespan timeout(static_cast<Poco::Timespan::TimeDiff>(timeoutMs) * 1000);
    // If the lookup yields no addresses, the loop never runs and this message is thrown.
    std::string lastError = "no address found for " + host;
    for (const auto& address : addresses) {
        try {
            StreamSocket socket;
            socket.connect(SocketAddress(address, static_cast<Poco::UInt16>(port)), timeout);
            return socket;
        } catch (const Poco::TimeoutException&) {
            // Each failed address overwrites lastError, so the last one's reason is reported, in
            // whole seconds for a timeout.
            lastError = "no answer from " + host + " within " + std::to_string(timeoutMs / 1000) + " s";
        } catch (const Poco::Exception& error) {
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
    // A function-local static is initialised once, so later calls do nothing.
    static const bool done = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

}  // namespace kv
