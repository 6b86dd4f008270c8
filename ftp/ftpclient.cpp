#include "ftp/ftpclient.h"

#include "app/replacementfile.h"
#include "ftp/ftplisting.h"
#include "ftp/ftpnames.h"
#include "remote/tcpconnect.h"

#include <Poco/Net/DialogSocket.h>
#include <Poco/Net/FTPClientSession.h>
#include <Poco/Net/NetException.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kv {
namespace {

constexpr std::size_t TransferChunk = 256 * 1024;

// A negative reply from the server to a command.
struct FtpReplyError {
    int status;
    std::string reply;
};

// A problem with a file on this computer; the session is not affected.
struct LocalFileError {
    std::string text;
};

std::string systemReason() { return std::strerror(errno); }

// Calls `report` at most ten times a second; `finish` always reports.
class ProgressThrottle {
public:
    explicit ProgressThrottle(const std::function<void(std::int64_t)>& report) : report_(report) {}
    void update(std::int64_t done)
    {
        const auto now = std::chrono::steady_clock::now();
        if (report_ && now - last_ >= std::chrono::milliseconds(100)) {
            last_ = now;
            report_(done);
        }
    }
    void finish(std::int64_t done)
    {
        if (report_) report_(done);
    }

private:
    const std::function<void(std::int64_t)>& report_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace

// The Poco session with raw access to data connections, so that transfers
// and machine listings run without extra copies.
class FtpSession : public Poco::Net::FTPClientSession {
public:
    // The server's greeting is read by readGreeting(), under the session's
    // time limit.
    FtpSession(const Poco::Net::StreamSocket& control, std::string where)
        : FTPClientSession(control, false), where_(std::move(where))
    {
    }

    const std::string& where() const { return where_; }
    void readGreeting()
    {
        std::string reply;
        const int status = _pControlSocket->receiveStatusMessage(reply);
        if (status / 100 != 2) throw FtpReplyError{status, reply};
    }
    bool machineListing = false;
    FtpNameCodec names;
    Poco::Timespan dataTimeout;

    // Sends a command; the reply, or FtpReplyError when it is not `expected`
    // (the first digit of the status).
    std::string command(const std::string& name, const std::string& argument, int expected = 2)
    {
        std::string reply;
        const int status = argument.empty() ? sendCommand(name, reply) : sendCommand(name, argument, reply);
        if (status / 100 != expected) throw FtpReplyError{status, reply};
        return reply;
    }

    Poco::Net::StreamSocket openData(const std::string& name, const std::string& argument)
    {
        try {
            Poco::Net::StreamSocket data = establishDataConnection(name, argument);
            data.setReceiveTimeout(dataTimeout);
            data.setSendTimeout(dataTimeout);
            return data;
        } catch (const Poco::Net::FTPException& error) {
            // Poco puts "<command> command failed: " before the server's reply.
            std::string reply = error.message();
            if (const auto colon = reply.find(" failed: "); colon != std::string::npos) reply.erase(0, colon + 9);
            throw FtpReplyError{error.code(), reply};
        }
    }

    // The server's reply after the data connection closed.
    void finishTransfer()
    {
        std::string reply;
        const int status = _pControlSocket->receiveStatusMessage(reply);
        if (status / 100 != 2) throw FtpReplyError{status, reply};
    }

private:
    std::string where_;
};

TFtpClient::TFtpClient() { ignoreBrokenPipe(); }
TFtpClient::~TFtpClient() { Disconnect(); }

int TFtpClient::ConnectionState() const { return session_ ? 1 : 0; }

int TFtpClient::fail(const std::string& text)
{
    errorText_ = text;
    return 0;
}

int TFtpClient::Connect()
{
    Disconnect();
    if (Hostname.empty()) return fail("No controller address given: type the controller's address first.");
    const auto address = splitHostPort(Hostname, Poco::Net::FTPClientSession::FTP_PORT);
    if (!address) return fail("The address \"" + Hostname + "\" is not valid: use host, host:port or [IPv6]:port.");
    const std::string where = address->host + ":" + std::to_string(address->port);
    const Poco::Timespan replyTimeout(static_cast<Poco::Timespan::TimeDiff>(ReplyTimeout) * 1000000);
    try {
        Poco::Net::StreamSocket control = connectTo(address->host, address->port, ConnectTimeout * 1000);
        control.setReceiveTimeout(replyTimeout);
        control.setSendTimeout(replyTimeout);
        auto session = std::make_unique<FtpSession>(control, where);
        session->setTimeout(replyTimeout);
        session->dataTimeout = replyTimeout;
        try {
            session->readGreeting();
        } catch (const FtpReplyError& error) {
            return fail(where + " is not ready for a session: " + (error.status ? error.reply : "it closed the connection"));
        }
        try {
            session->login(Username, Password);
        } catch (const Poco::Net::FTPException& error) {
            return fail("Log-on as \"" + Username + "\" to " + where + " refused: " + error.message());
        }
        session->setFileType(Poco::Net::FTPClientSession::TYPE_BINARY);
        std::string features;
        if (session->sendCommand("FEAT", features) / 100 == 2) {
            const auto has = [&features](const char* feature) {
                return features.find(std::string("\n ") + feature) != std::string::npos ||
                       features.find(std::string("\n") + feature) != std::string::npos;
            };
            session->machineListing = has("MLST");
            if (has("UTF8")) {
                std::string reply;
                session->names.setServerUsesUtf8(session->sendCommand("OPTS UTF8 ON", reply) / 100 == 2);
            }
        }
        session_ = std::move(session);
        errorText_.clear();
        return 1;
    } catch (const Poco::TimeoutException&) {
        return fail("No answer from " + where + " within " + std::to_string(ReplyTimeout) + " s.");
    } catch (const Poco::Exception& error) {
        return fail("Cannot connect to " + where + ": " + (error.message().empty() ? error.displayText() : error.message()));
    }
}

void TFtpClient::Disconnect()
{
    if (!session_) return;
    try {
        session_->close();  // sends QUIT and closes the control connection
    } catch (const Poco::Exception&) {
        // The session ends here whatever the server said.
    }
    session_.reset();
}

int TFtpClient::run(const std::string& what, const std::function<void(FtpSession&)>& operation)
{
    if (!session_) return fail(what + ": not connected to the controller.");
    const std::string where = session_->where();
    const auto lost = [&](const std::string& reason) {
        session_.reset();
        return fail(what + ": the connection to " + where + " was lost (" + reason + "). Connect again.");
    };
    try {
        operation(*session_);
        errorText_.clear();
        return 1;
    } catch (const FtpReplyError& error) {
        if (error.status == 0) return lost("the server closed it");
        if (error.status == 421) return lost(error.reply);
        return fail(what + ": " + error.reply);
    } catch (const LocalFileError& error) {
        return fail(what + ": " + error.text);
    } catch (const Poco::TimeoutException&) {
        return lost("no answer within " + std::to_string(ReplyTimeout) + " s");
    } catch (const Poco::Net::FTPException& error) {
        if (error.code() == 0 || error.code() == 421) return lost(error.message());
        return fail(what + ": " + error.message());
    } catch (const Poco::Exception& error) {
        return lost(error.message().empty() ? error.displayText() : error.message());
    } catch (const std::exception& error) {
        return fail(what + ": " + error.what());
    }
}

int TFtpClient::ChangeRemoteDir(const std::string& path)
{
    return run("Cannot open folder " + path,
               [&](FtpSession& session) { session.command("CWD", session.names.pathToServer(path)); });
}

std::string TFtpClient::GetCurrentRemoteDir()
{
    std::string directory;
    run("Cannot read the current folder", [&](FtpSession& session) {
        const std::string reply = session.command("PWD", "");
        // 257 "dir" comment; a quote inside the name is doubled.
        const auto open = reply.find('"');
        std::string raw;
        for (auto i = open == std::string::npos ? reply.size() : open + 1; i < reply.size(); ++i) {
            if (reply[i] == '"') {
                if (i + 1 < reply.size() && reply[i + 1] == '"') {
                    raw += '"';
                    ++i;
                    continue;
                }
                break;
            }
            raw += reply[i];
        }
        directory = session.names.pathToDisplay(raw);
    });
    return directory;
}

std::string TFtpClient::GetCurrentDirListing(const std::string&)
{
    std::string document;
    run("Cannot list the folder", [&](FtpSession& session) {
        Poco::Net::StreamSocket data = session.openData(session.machineListing ? "MLSD" : "LIST", "");
        std::string reply;
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            const int n = data.receiveBytes(buffer.data(), static_cast<int>(buffer.size()));
            if (n <= 0) break;
            reply.append(buffer.data(), static_cast<std::size_t>(n));
        }
        data.close();
        session.finishTransfer();
        auto entries = parseListing(reply, session.machineListing);
        for (auto& entry : entries) entry.name = session.names.toDisplay(entry.name);
        document = listingDocument(entries);
    });
    return document;
}

int TFtpClient::PutFile(const std::string& localFilename, const std::string& remoteFilename)
{
    return run("Cannot load " + localFilename + " into the controller as " + remoteFilename, [&](FtpSession& session) {
        FileDescriptor in(::open(localFilename.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info {};
        if (in.get() < 0 || ::fstat(in.get(), &info) != 0) throw LocalFileError{systemReason()};
        if (S_ISDIR(info.st_mode)) throw LocalFileError{"it is a folder"};

        Poco::Net::StreamSocket data = session.openData("STOR", session.names.pathToServer(remoteFilename));
        ProgressThrottle progress(OnPutProgress);
        std::vector<char> buffer(TransferChunk);
        std::int64_t done = 0;
        for (;;) {
            const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const std::string reason = systemReason();
                data.close();
                try {
                    session.finishTransfer();
                } catch (const FtpReplyError&) {
                }
                throw LocalFileError{"reading the file failed: " + reason};
            }
            if (n == 0) break;
            for (ssize_t sent = 0; sent < n;)
                sent += data.sendBytes(buffer.data() + sent, static_cast<int>(n - sent));
            done += n;
            progress.update(done);
        }
        data.shutdownSend();
        data.close();
        session.finishTransfer();
        progress.finish(done);
    });
}

int TFtpClient::GetFile(const std::string& remoteFilename, const std::string& localFilename)
{
    return run("Cannot save " + remoteFilename + " from the controller to " + localFilename, [&](FtpSession& session) {
        // The file arrives beside the target and replaces it only when whole.
        struct stat existing {};
        if (::stat(localFilename.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))
            throw LocalFileError{"that is a folder"};
        ReplacementFile out(localFilename);
        if (!out.ok()) throw LocalFileError{"cannot create the file: " + out.error()};

        Poco::Net::StreamSocket data = session.openData("RETR", session.names.pathToServer(remoteFilename));
        ProgressThrottle progress(OnGetProgress);
        std::vector<char> buffer(TransferChunk);
        std::int64_t done = 0;
        for (;;) {
            const int n = data.receiveBytes(buffer.data(), static_cast<int>(buffer.size()));
            if (n <= 0) break;
            if (!writeAllAt(out.fd(), buffer.data(), static_cast<std::size_t>(n), done)) {
                const std::string reason = systemReason();
                data.close();
                try {
                    session.finishTransfer();
                } catch (const FtpReplyError&) {
                }
                throw LocalFileError{"writing the file failed: " + reason};
            }
            done += n;
            progress.update(done);
        }
        data.close();
        session.finishTransfer();

        if (!out.commit()) throw LocalFileError{"cannot replace the file: " + out.error()};
        progress.finish(done);
    });
}

}  // namespace kv
