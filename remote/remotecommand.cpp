#include "remote/remotecommand.h"

#include "core/tcpconnect.h"

#include <Poco/Exception.h>

namespace kv {
namespace {

void appendLittleEndian32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

void TKVRemoteCommand::SetHost(const std::string& address)
{
    const auto parsed = splitHostPort(address, port_);
    host_ = parsed ? parsed->host : address;
}

std::string TKVRemoteCommand::BuildRequest(const std::string& command)
{
    if (command.size() > MaxCommandLength) return {};
    std::string request;
    request.reserve(8 + command.size() + 1);
    appendLittleEndian32(request, 1);
    appendLittleEndian32(request, static_cast<std::uint32_t>(command.size() + 1));
    request += command;
    request.push_back('\0');
    return request;
}

int TKVRemoteCommand::Execute()
{
    const std::string request = BuildRequest(StringCommand);
    if (request.empty() || port_ < 1 || port_ > 65535) return 1;
    ignoreBrokenPipe();
    try {
        Poco::Net::StreamSocket socket = connectTo(host_, port_, ConnectTimeoutMs);
        const Poco::Timespan answerTimeout(static_cast<Poco::Timespan::TimeDiff>(AnswerTimeoutMs) * 1000);
        socket.setSendTimeout(answerTimeout);
        socket.setReceiveTimeout(answerTimeout);
        std::size_t sent = 0;
        while (sent < request.size()) {
            const int n = socket.sendBytes(request.data() + sent, static_cast<int>(request.size() - sent));
            if (n <= 0) return 1;
            sent += static_cast<std::size_t>(n);
        }
        char answer[4];
        socket.receiveBytes(answer, sizeof answer);  // any answer, or none, ends the exchange
        socket.close();
        return 0;
    } catch (const Poco::Exception&) {
        return 1;
    } catch (const std::exception&) {
        return 1;
    }
}

}  // namespace kv
