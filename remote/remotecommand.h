// Client of the controller's command service: one TCP connection per
// command line, a fixed request and a short answer that is not interpreted.
//
// Request: 32-bit little-endian kind (1), 32-bit little-endian length (text
// bytes + 1), the text's bytes as held, a zero byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kv {

class TKVRemoteCommand {
public:
    static constexpr int DefaultPort = 6100;
    static constexpr std::size_t RequestSize = 4096;
    static constexpr std::size_t MaxCommandLength = RequestSize - 8 - 1;

    // The command line's bytes, sent exactly as held.
    std::string StringCommand;

    const std::string& GetHost() const { return host_; }
    // "host", "host:port" or "[ipv6]:port": only the host part is kept, the
    // port of an FTP address is not the command service's.
    void SetHost(const std::string& address);
    int GetPort() const { return port_; }
    void SetPortA(int port) { port_ = port; }

    // Time limits in milliseconds.
    int ConnectTimeoutMs = 5000;
    int AnswerTimeoutMs = 10000;

    // 0 when the exchange completed, 1 when it failed; a port outside
    // 1…65535 fails without a connection.
    int Execute();
    // What the last Execute learned. The service answers with the command's
    // status (32-bit little-endian, 0 when it ran well); none when it closed
    // without a whole answer.
    std::optional<std::int32_t> LastStatus() const { return lastStatus_; }
    // Why the last exchange failed, in words: the host, the port and the
    // system's reason.
    const std::string& LastError() const { return lastError_; }
    // The exchange completed and the controller did not say the command
    // failed.
    bool CommandDone() const { return lastError_.empty() && lastStatus_.value_or(0) == 0; }
    // What the last command came to, for the operator: empty when done, the
    // status or the reason otherwise.
    std::string OutcomeText() const;

    // The request bytes for a command, or empty when it is too long.
    static std::string BuildRequest(const std::string& command);

private:
    int fail(const std::string& reason);

    std::string host_;
    int port_ = DefaultPort;
    std::optional<std::int32_t> lastStatus_;
    std::string lastError_;
};

}  // namespace kv
