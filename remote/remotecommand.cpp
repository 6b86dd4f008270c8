/*
 * Builds the command service's request, sends it over a fresh connection on each Execute, and
 * reads back at most a four-byte status. Execute clears the previous outcome first, so LastStatus,
 * LastError, CommandDone and OutcomeText describe only the latest call. Every early failure goes
 * through fail, which records host, port and reason and returns 1.
 */
#include "remote/remotecommand.h"

#include "core/tcpconnect.h"

#include <Poco/Exception.h>

namespace kv {
namespace {

void appendLittleEndian32(std::string& out, std::uint32_t value)
{
    // Low byte first, so 1 becomes bytes 01 00 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

void TKVRemoteCommand::SetHost(const std::string& address)
{
    // The port found in the address is dropped. When the address does not parse, such as a '['
    // with no ']', the whole text is kept as the host.
    const auto parsed = splitHostPort(address, port_);
    host_ = parsed ? parsed->host : address;
}

std::string TKVRemoteCommand::BuildRequest(const std::string& command)
{
    // MaxCommandLength is 4096 − 8 − 1 = 4087, so a request never exceeds 4096 bytes. For "sync"
    // the length field is 5 and the request is 8 + 4 + 1 = 13 bytes.
    if (command.size() > MaxCommandLength) return {};
    std::string request;
    request.reserve(8 + command.size() + 1);
    appendLittleEndian32(request, 1);
    appendLittleEndian32(request, static_cast<std::uint32_t>(command.size() + 1));
    request += command;
    request.push_back('\0');
    return request;
}

int TKVRemoteCommand::fail(const std::string& reason)
{
    lastError_ = (host_.empty() ? std::string("(адрес не задан)") : host_) + ":" + std::to_string(port_) + ": " + reason;
    return 1;
}

std::string TKVRemoteCommand::OutcomeText() const
{
    if (!lastError_.empty()) return lastError_;
    // A recorded error wins over a status. A missing status counts as 0, giving empty text.
    if (lastStatus_.value_or(0) != 0) return "контроллер не выполнил команду: статус " + std::to_string(*lastStatus_);
    return {};
}

int TKVRemoteCommand::Execute()
{
    // Reset before the checks, so a failure before connecting leaves no status from an earlier
    // call.
    lastStatus_.reset();
    lastError_.clear();
    const std::string request = BuildRequest(StringCommand);
    if (request.empty()) return fail("команда длиннее " + std::to_string(MaxCommandLength) + " байт");
    if (port_ < 1 || port_ > 65535) return fail("порт вне 1…65535");
    if (host_.empty()) return fail("адрес контроллера не задан");
    // With SIGPIPE ignored, a peer closing during the send makes sendBytes fail instead of the
    // signal ending the process.
    ignoreBrokenPipe();
    try {
        Poco::Net::StreamSocket socket = connectTo(host_, port_, ConnectTimeoutMs);
        // Milliseconds are converted to the microseconds that Poco::Timespan counts.
        const Poco::Timespan answerTimeout(static_cast<Poco::Timespan::TimeDiff>(AnswerTimeoutMs) * 1000);
        socket.setSendTimeout(answerTimeout);
        socket.setReceiveTimeout(answerTimeout);
        std::size_t sent = 0;
        // sendBytes may send only part of the buffer, so the loop continues from where it stopped.
        while (sent < request.size()) {
            const int n = socket.sendBytes(request.data() + sent, static_cast<int>(request.size() - sent));
            if (n <= 0) return fail("команда не отправлена");
            sent += static_cast<std::size_t>(n);
        }
        // Fewer than four bytes leaves no status, yet Execute still returns 0 and CommandDone is
        // true.
        unsigned char answer[4];
        // Any answer, or none, ends the exchange; a whole one is the status.
        if (socket.receiveBytes(answer, sizeof answer) == static_cast<int>(sizeof answer))
            lastStatus_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(answer[0]) | static_cast<std::uint32_t>(answer[1]) << 8 |
                                                    static_cast<std::uint32_t>(answer[2]) << 16 |
                                                    static_cast<std::uint32_t>(answer[3]) << 24);
        socket.close();
        return 0;
    } catch (const Poco::TimeoutException&) {
        // connectTo turns its own timeouts into NetException, so this catches only send and
        // receive timeouts. With AnswerTimeoutMs 10000 it reports 10 s.
        return fail("нет ответа за " + std::to_string(AnswerTimeoutMs / 1000) + " с");
    } catch (const Poco::Exception& error) {
        return fail(error.displayText());
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

}  // namespace kv
