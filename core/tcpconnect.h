// Addresses as operators type them, and TCP connections with a time limit.
#pragma once

#include <Poco/Net/StreamSocket.h>
#include <functional>
#include <optional>
#include <string>

namespace kv {

struct HostAndPort {
    std::string host;
    int port = 0;
};

// "host", "host:port", "[ipv6]", "[ipv6]:port" or a bare IPv6 address;
// `defaultPort` when none is given; nullopt for a malformed port.
std::optional<HostAndPort> splitHostPort(const std::string& address, int defaultPort);

// The connection attempt was given up on request (see connectTo).
struct ConnectStopped {};

// Connects to the first address of `host` that answers within the limit.
// Throws Poco::Exception with the system's reason when none does.
// `stopRequested` is asked about forty times a second while a connection is
// pending; true gives up with ConnectStopped. The name lookup itself cannot
// be given up.
Poco::Net::StreamSocket connectTo(const std::string& host, int port, int timeoutMs,
                                  const std::function<bool()>& stopRequested = {});

}  // namespace kv

namespace kv {
// A write to a socket the peer closed must fail with an error, not end the
// process.
void ignoreBrokenPipe();
}  // namespace kv
