#include "ftp/ftpclient.h"

#include "core/digestedbuffers.h"
#include "core/replacementfile.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/localfile.h"
#include "ftp/ftpnames.h"
#include "ftp/ftpreply.h"
#include "ftp/passivereply.h"
#include "ftp/ftpsocket.h"
#include "core/tcpconnect.h"

#include <Poco/Net/NetException.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kv {
namespace {

constexpr std::size_t TransferChunk = 1024 * 1024;
// How long a stopped transfer waits for the server's word on it before the
// reply is left owed to the next command.
constexpr int StopGraceMs = 50;
// How long a goodbye waits for the server's answer.
constexpr int QuitGraceMs = 1000;
// How long a load stopped while the server decides on its rename waits for
// that decision, so that the operator is told what the controller holds.
constexpr int RenameSettleMs = 5000;
// A listing slower than this many bytes in a reply limit has stalled.
constexpr std::int64_t ListingFloorBytes = 1024;
const std::string StoppedByOperator = "остановлено оператором";

// A load stopped while the server decided on its rename, with no decision
// heard: what the controller holds is not known.
struct RenameUndecided {
    std::string text;
};

// A negative reply from the server; the session goes on.
struct FtpReplyError {
    int status;
    std::string reply;
};

// The control connection cannot be used any more.
struct SessionLost {
    std::string reason;
};

// Anything else that makes one operation fail while the session goes on: a
// local file, a refused data connection, a name that cannot be sent.
struct OperationFailed {
    std::string text;
};

std::string systemReason() { return std::strerror(errno); }

std::string seconds(int limitMs) { return std::to_string(limitMs / 1000) + " с"; }

// CR, LF and NUL would end or cut a command on the control connection.
void requireSafe(const std::string& text, const std::string& what)
{
    for (char c : text) {
        const char* name = c == '\r' ? "возврат каретки (CR)" : c == '\n' ? "перевод строки (LF)" : c == '\0' ? "нулевой символ (NUL)" : nullptr;
        if (name) throw OperationFailed{what + " \"" + displayName(text) + "\" содержит " + name + " и не может быть передано серверу"};
    }
}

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
    // The first report comes with the first bytes.
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now() - std::chrono::seconds(1);
};

// The SHA-256 of the first `size` bytes of a short file, read from its start.
std::string digestOfShortFile(int fd, std::size_t size)
{
    const auto bytes = std::make_unique_for_overwrite<char[]>(size + 1);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, bytes.get() + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    Sha256 digest;
    digest.update(bytes.get(), got);
    return digest.hex();
}

// The SHA-256 of the file's first `size` bytes, read a megabyte at a time.
std::string digestOfFile(int fd, std::int64_t size)
{
    std::vector<char> buffer(TransferChunk);
    Sha256 digest;
    for (std::int64_t done = 0; done < size;) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size - done, static_cast<std::int64_t>(buffer.size())));
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        digest.update(buffer.data(), static_cast<std::size_t>(n));
        done += n;
    }
    return digest.hex();
}

// The first run of 64 hexadecimal digits in a reply, in lower case: a
// SHA-256 as HASH ("213 SHA-256 0-9 9f86… name") or XSHA256 gives it.
std::string sha256InReply(const std::string& text)
{
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        run = std::isxdigit(static_cast<unsigned char>(text[i])) ? run + 1 : 0;
        const bool ends = i + 1 == text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1]));
        if (run == 64 && ends) {
            std::string digest = text.substr(i + 1 - 64, 64);
            for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return digest;
        }
    }
    return {};
}

// A name in the current folder that no one else uses, for a file on its way.
std::string temporaryRemoteName()
{
    static std::mt19937_64 random(std::random_device{}() ^ static_cast<std::uint64_t>(::getpid()));
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = ".kvload-";
    for (int i = 0; i < 8; ++i) name += letters[random() % (sizeof letters - 1)];
    return name + ".tmp";
}

}  // namespace

// One logged-on session: the control connection and what is known of the
// server.
class FtpSession {
public:
    FtpSession(const Poco::Net::StreamSocket& control, std::string where, int limitMs, std::function<bool()> interrupted)
        : control_(control), where_(std::move(where)), limitMs_(limitMs), interrupted_(std::move(interrupted))
    {
        control_.interrupted = interrupted_;
    }

    const std::string& where() const { return where_; }
    int limitMs() const { return limitMs_; }
    bool machineListing = false;
    // The command that gives a file's SHA-256 ("HASH" after OPTS HASH
    // SHA-256, or "XSHA256"); empty when the server has none.
    std::string sha256Command;
    FtpNameCodec names;

    // The next reply, whole, within the limit.
    FtpReply read()
    {
        if (auto reply = nextReply(Deadline::afterMs(limitMs_))) return *reply;
        throw SessionLost{"нет полного ответа за " + seconds(limitMs_)};
    }

    // True while a reply the server owes to a stopped command is unread.
    bool owesReply() const { return owedReplies_ > 0; }

    // A temporary file a stopped load left while the server still owed its
    // word on it: removed before the next command, or at goodbye.
    void removeLater(const std::string& name) { leftBehind_.push_back(name); }

    FtpReply command(const std::string& verb, const std::string& argument = std::string())
    {
        send(line(verb, argument));
        return read();
    }

    // A rename: RNFR and RNTO go out together and their replies are read in
    // turn, one round trip instead of two. RNTO's reply is the outcome; a
    // refused RNFR is, with RNTO's "no RNFR first" read and set aside. A stop
    // while waiting leaves every unread reply owed.
    FtpReply rename(const std::string& from, const std::string& to)
    {
        send(line("RNFR", from) + line("RNTO", to));
        FtpReply ready;
        try {
            ready = read();
        } catch (const OperationFailed&) {
            ++owedReplies_;  // RNTO's as well
            throw;
        }
        const FtpReply renamed = read();
        if (ready.status / 100 != 3) throw FtpReplyError{ready.status, ready.text};
        return renamed;
    }

    // A command line, its argument checked.
    static std::string line(const std::string& verb, const std::string& argument)
    {
        requireSafe(argument, "Имя");
        return (argument.empty() ? verb : verb + " " + argument) + "\r\n";
    }

    // Sends command lines once the replies owed to stopped commands are read.
    void send(const std::string& lines)
    {
        readOwedReplies();
        removeLeftBehind();
        try {
            control_.sendAll(lines, limitMs_);
        } catch (const SocketInterrupted&) {
            // Part of the line may have gone: the session cannot go on.
            throw SessionLost{StoppedByOperator};
        } catch (const SocketTimeout&) {
            throw SessionLost{"сервер не принимает команду уже " + seconds(limitMs_)};
        } catch (const SocketLost& lost) {
            throw SessionLost{lost.reason};
        }
    }

    // The reply text, or FtpReplyError when its first digit is not `expected`.
    std::string expect(const std::string& verb, const std::string& argument, int expected = 2)
    {
        const FtpReply reply = command(verb, argument);
        if (reply.status / 100 != expected) throw FtpReplyError{reply.status, reply.text};
        return reply.text;
    }

    // Opens a passive data connection and sends the command that uses it.
    // False when the server answered at once that there is nothing to send.
    bool openData(TimedSocket& data, const std::string& verb, const std::string& argument)
    {
        const Poco::Net::SocketAddress address(control_.peerAddress().host(), passivePort());
        try {
            data = TimedSocket(connectTo(address.host().toString(), address.port(), limitMs_, interrupted_));
            data.interrupted = interrupted_;
        } catch (const ConnectStopped&) {
            throw OperationFailed{StoppedByOperator};
        } catch (const Poco::Exception& error) {
            throw OperationFailed{"не удалось открыть соединение данных на порт " + std::to_string(address.port()) + ": " +
                                  (error.message().empty() ? error.displayText() : error.message())};
        }
        const FtpReply reply = command(verb, argument);
        if (reply.status / 100 == 1) return true;
        data.close();
        if (reply.status / 100 == 2) return false;
        throw FtpReplyError{reply.status, reply.text};
    }

    // Reads from the data connection; fails when nothing comes for the limit.
    std::size_t receiveData(TimedSocket& data, char* buffer, std::size_t size)
    {
        return moveData(data, "нет данных уже ", [&] { return data.receiveSome(buffer, size, Deadline::afterMs(limitMs_)); });
    }

    // Reads from the data connection until `deadline`; nullopt when it passed
    // first.
    std::optional<std::size_t> receiveDataUntil(TimedSocket& data, char* buffer, std::size_t size, Deadline deadline)
    {
        return moveData(data, "нет данных уже ", [&]() -> std::optional<std::size_t> {
            try {
                return data.receiveSome(buffer, size, deadline);
            } catch (const SocketTimeout&) {
                return std::nullopt;
            }
        });
    }

    void sendData(TimedSocket& data, const char* bytes, std::size_t size)
    {
        moveData(data, "сервер не принимает данные уже ", [&] { data.sendAll(bytes, size, limitMs_); });
    }

    std::size_t sendFileData(TimedSocket& data, int fd, off_t& offset, std::size_t count)
    {
        return moveData(data, "сервер не принимает данные уже ", [&] { return data.sendFile(fd, offset, count, limitMs_); });
    }

    // The server's reply after the data connection closed.
    void finishTransfer()
    {
        const FtpReply reply = read();
        if (reply.status / 100 != 2) throw FtpReplyError{reply.status, reply.text};
    }

    // The operator stopped a transfer: the data connection goes, and the
    // session goes on. The server's word on the broken transfer is heard if it
    // comes at once, and otherwise read before the next command.
    [[noreturn]] void stopTransfer(TimedSocket& data) { abandonTransfer(data, StoppedByOperator); }

    // Ends a transfer from this side for `reason`, the session going on.
    [[noreturn]] void abandonTransfer(TimedSocket& data, const std::string& reason)
    {
        data.close();
        if (!nextReply(Deadline::afterMs(StopGraceMs))) ++owedReplies_;
        throw OperationFailed{reason};
    }

    // After a transfer ended early: the server's word on it, then the failure.
    [[noreturn]] void finishAfterBrokenTransfer(const std::string& reason)
    {
        const FtpReply reply = read();
        if (reply.status / 100 != 2) throw FtpReplyError{reply.status, reply.text};
        throw OperationFailed{reason};
    }

    // The final reply a stopped command still owes, waited for at most
    // `ms` whatever stop is pending; nullopt when it did not come.
    std::optional<FtpReply> settleOwedReply(int ms)
    {
        const Uninterrupted uninterrupted(control_);
        const Deadline deadline = Deadline::afterMs(ms);
        while (owedReplies_ > 0) {
            const auto reply = nextReply(deadline);
            if (!reply) return std::nullopt;
            if (reply->status / 100 == 1) continue;
            if (--owedReplies_ == 0) return reply;
        }
        return std::nullopt;
    }

    // Says goodbye, waiting a moment at most: the answer changes nothing.
    // What a stopped load left behind is removed first, within the same wait.
    void quit()
    {
        // Bounded by its own deadline, the goodbye is not cut short by a stop.
        const Uninterrupted uninterrupted(control_);
        const Deadline deadline = Deadline::afterMs(QuitGraceMs);
        if (!leftBehind_.empty()) {
            while (owedReplies_ > 0) {
                const auto reply = nextReply(deadline);
                if (!reply) return;
                if (reply->status / 100 != 1) --owedReplies_;
            }
            for (const std::string& name : std::exchange(leftBehind_, {})) {
                control_.sendAll("DELE " + name + "\r\n", StopGraceMs);
                if (!nextReply(deadline)) return;
            }
        }
        const std::string line = "QUIT\r\n";
        control_.sendAll(line, StopGraceMs);
        nextReply(deadline);
    }

    void close() { control_.close(); }
    int descriptor() const { return control_.descriptor(); }

    // What the server sent unasked, read without waiting: a 421 or the end
    // of the connection ends the session (SessionLost); anything else is
    // set aside.
    void takeUnasked()
    {
        if (owedReplies_ > 0) return;
        // The socket said it is readable: what is there comes at once.
        nextReply(Deadline::afterMs(20));
    }

private:
    // A wait with a deadline of its own, which a stop does not cut short.
    class Uninterrupted {
    public:
        explicit Uninterrupted(TimedSocket& socket) : socket_(socket), saved_(std::exchange(socket.interrupted, nullptr)) {}
        ~Uninterrupted() { socket_.interrupted = std::move(saved_); }
        Uninterrupted(const Uninterrupted&) = delete;
        Uninterrupted& operator=(const Uninterrupted&) = delete;

    private:
        TimedSocket& socket_;
        std::function<bool()> saved_;
    };

    // The next reply, or nullopt when `deadline` passed first. A stop while
    // waiting leaves the reply owed and fails the operation.
    std::optional<FtpReply> nextReply(Deadline deadline)
    {
        for (;;) {
            if (auto reply = reader_.next()) {
                if (reply->status == 421) throw SessionLost{reply->text};
                return reply;
            }
            if (!reader_.protocolError().empty()) throw SessionLost{"сервер прислал " + reader_.protocolError()};
            char buffer[4096];
            std::size_t n = 0;
            try {
                n = control_.receiveSome(buffer, sizeof buffer, deadline);
            } catch (const SocketTimeout&) {
                return std::nullopt;
            } catch (const SocketLost& lost) {
                throw SessionLost{lost.reason};
            } catch (const SocketInterrupted&) {
                ++owedReplies_;
                throw OperationFailed{StoppedByOperator};
            }
            if (n == 0) throw SessionLost{"сервер закрыл соединение"};
            reader_.feed(std::string_view(buffer, n));
        }
    }

    void removeLeftBehind()
    {
        for (const std::string& name : std::exchange(leftBehind_, {})) {
            const std::string line = "DELE " + name + "\r\n";
            control_.sendAll(line, limitMs_);
            read();
        }
    }

    // Replies to stopped commands, read and set aside. A preliminary reply
    // (1xx) announces one more.
    void readOwedReplies()
    {
        while (owedReplies_ > 0) {
            --owedReplies_;
            if (read().status / 100 == 1) ++owedReplies_;
        }
    }

    // The port of a passive data connection; the address is always the
    // control connection's, whatever the server names.
    int passivePort()
    {
        const auto misunderstood = [](const FtpReply& reply) {
            return OperationFailed{"ответ сервера о пассивном режиме не понят: " + reply.text};
        };
        if (!extendedPassiveRefused_) {
            const FtpReply reply = command("EPSV");
            if (reply.status == 229) {
                if (const auto port = extendedPassivePortOf(reply.text)) return *port;
                throw misunderstood(reply);
            }
            if (reply.status / 100 != 5) throw FtpReplyError{reply.status, reply.text};
            extendedPassiveRefused_ = true;
        }
        const FtpReply reply = command("PASV");
        if (reply.status != 227) throw FtpReplyError{reply.status, reply.text};
        if (const auto port = passivePortOf(reply.text)) return *port;
        throw misunderstood(reply);
    }

    TimedSocket control_;
    FtpReplyReader reader_;
    std::string where_;
    // One move of data: a stop, a stall and a broken data connection each end
    // the transfer their own way.
    template <typename Move>
    auto moveData(TimedSocket& data, const char* stalled, Move move) -> decltype(move())
    {
        try {
            if (interrupted_ && interrupted_()) throw SocketInterrupted{};
            return move();
        } catch (const SocketInterrupted&) {
            stopTransfer(data);
        } catch (const SocketTimeout&) {
            throw SessionLost{stalled + seconds(limitMs_)};
        } catch (const SocketLost& lost) {
            data.close();
            finishAfterBrokenTransfer("соединение данных прервано: " + lost.reason);
        }
    }

    int limitMs_;
    std::function<bool()> interrupted_;
    bool extendedPassiveRefused_ = false;
    int owedReplies_ = 0;
    std::vector<std::string> leftBehind_;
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
    beginOperation();
    if (Hostname.empty()) return fail("Не указан адрес контроллера: сначала введите адрес.");
    const auto address = splitHostPort(Hostname, 21);
    if (!address) return fail("Адрес \"" + Hostname + "\" неверен: укажите узел, узел:порт или [IPv6]:порт.");
    const std::string where = address->host + ":" + std::to_string(address->port);
    const int limitMs = ReplyTimeout * 1000;
    try {
        requireSafe(Username, "Имя пользователя");
        requireSafe(Password, "Пароль");
        const auto stopRequested = [this] { return waitTick(); };
        auto session = std::make_unique<FtpSession>(connectTo(address->host, address->port, ConnectTimeout * 1000, stopRequested),
                                                    where, limitMs, stopRequested);
        FtpReply greeting = session->read();
        if (greeting.status == 120) greeting = session->read();
        if (greeting.status / 100 != 2) return fail(where + " не готов к сеансу: " + greeting.text);

        FtpReply logon = session->command("USER", Username);
        if (logon.status == 331) logon = session->command("PASS", Password);
        if (logon.status / 100 != 2) return fail("Вход как \"" + Username + "\" на " + where + " отклонён: " + logon.text);

        session->expect("TYPE", "I");
        const FtpReply features = session->command("FEAT");
        if (features.status / 100 == 2) {
            const auto has = [&features](const char* feature) {
                return features.text.find(std::string("\n ") + feature) != std::string::npos ||
                       features.text.find(std::string("\n") + feature) != std::string::npos;
            };
            session->machineListing = has("MLST");
            // The HASH draft lists its algorithms after the word: "HASH SHA-256*;SHA-1".
            const auto hashLine = features.text.find("HASH ");
            const bool hashOffersSha256 = hashLine != std::string::npos &&
                                          features.text.substr(hashLine, features.text.find('\n', hashLine) - hashLine).find("SHA-256") != std::string::npos;
            if (hashOffersSha256 && session->command("OPTS", "HASH SHA-256").status / 100 == 2)
                session->sha256Command = "HASH";
            else if (has("XSHA256"))
                session->sha256Command = "XSHA256";
            if (has("UTF8")) session->names.setServerUsesUtf8(session->command("OPTS", "UTF8 ON").status / 100 == 2);
        }
        session_ = std::move(session);
        errorText_.clear();
        return 1;
    } catch (const SessionLost& lost) {
        return fail("Сеанс с " + where + " прерван: " + lost.reason + ".");
    } catch (const FtpReplyError& error) {
        return fail(where + " отклонил сеанс: " + error.reply);
    } catch (const ConnectStopped&) {
        return fail("Подключение к " + where + " " + StoppedByOperator + ".");
    } catch (const OperationFailed& error) {
        if (error.text == StoppedByOperator) return fail("Подключение к " + where + " " + StoppedByOperator + ".");
        return fail(error.text + ".");
    } catch (const Poco::TimeoutException&) {
        return fail("Нет ответа от " + where + " за " + std::to_string(ConnectTimeout) + " с.");
    } catch (const Poco::Exception& error) {
        return fail("Не удалось подключиться к " + where + ": " + (error.message().empty() ? error.displayText() : error.message()));
    }
}

void TFtpClient::Disconnect()
{
    if (!session_) return;
    try {
        session_->quit();
    } catch (...) {
        // The session ends here whatever the server said.
    }
    session_->close();
    session_.reset();
}

int TFtpClient::KeepAlive()
{
    return run("Связь с контроллером", [](FtpSession& session) { session.expect("NOOP", ""); });
}

int TFtpClient::CheckIdle()
{
    return run("Связь с контроллером", [](FtpSession& session) { session.takeUnasked(); });
}

int TFtpClient::ControlDescriptor() const { return session_ ? session_->descriptor() : -1; }

bool TFtpClient::waitTick()
{
    if (OnWait) OnWait();
    // A stop is taken once: what follows it (removing a temporary file) runs.
    const bool stop = cancelRequested_;
    cancelRequested_ = false;
    if (stop) stopped_ = true;
    return stop;
}

void TFtpClient::beginOperation()
{
    if (!inSet_) cancelRequested_ = false;
    stopped_ = false;
}

int TFtpClient::run(const std::string& what, const std::function<void(FtpSession&)>& operation)
{
    beginOperation();
    if (!session_) return fail(what + ": нет подключения к контроллеру.");
    const std::string where = session_->where();
    try {
        operation(*session_);
        errorText_.clear();
        return 1;
    } catch (const FtpReplyError& error) {
        return fail(what + ": " + error.reply);
    } catch (const OperationFailed& error) {
        return fail(what + ": " + error.text + ".");
    } catch (const SessionLost& lost) {
        // A broken session is closed without a word to the server.
        session_->close();
        session_.reset();
        return fail(what + ": связь с " + where + " потеряна (" + lost.reason + "). Подключитесь заново.");
    } catch (const std::exception& error) {
        return fail(what + ": " + error.what());
    }
}

int TFtpClient::ChangeRemoteDir(const std::string& path)
{
    return run("Не удалось открыть каталог " + path, [&](FtpSession& session) {
        session.expect("CWD", session.names.pathToServer(path));
        session.names.folderChanged();
    });
}

int TFtpClient::ChangeRemoteDirOnServer(const std::string& serverPath)
{
    return run("Не удалось открыть каталог " + ShownServerPath(serverPath), [&](FtpSession& session) {
        session.expect("CWD", serverPath);
        session.names.folderChanged();
    });
}

std::string TFtpClient::ShownServerPath(const std::string& serverPath) const
{
    return session_ ? session_->names.pathToDisplay(serverPath) : displayName(serverPath);
}

int TFtpClient::MakeRemoteDir(const std::string& name)
{
    return run("Не удалось создать каталог " + name, [&](FtpSession& session) { session.expect("MKD", session.names.toServer(name)); });
}

int TFtpClient::DeleteRemoteFile(const std::string& serverName)
{
    return run("Не удалось удалить " + displayName(serverName), [&](FtpSession& session) { session.expect("DELE", serverName); });
}

std::string TFtpClient::GetCurrentRemoteDir()
{
    std::string directory;
    run("Не удалось прочитать текущий каталог", [&](FtpSession& session) {
        const std::string reply = session.expect("PWD", "");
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
        session.names.setCurrentPath(raw, directory);
    });
    return directory;
}

std::optional<std::string> TFtpClient::CurrentRemoteDirOnServer()
{
    std::optional<std::string> directory;
    run("Не удалось прочитать текущий каталог", [&](FtpSession& session) {
        const FtpReply reply = session.command("PWD");
        if (reply.status / 100 != 2) throw FtpReplyError{reply.status, reply.text};
        const auto path = pwdPathOf(reply, MaxPathBytes);
        if (!path)
            throw OperationFailed{"ответ на PWD не понят (нужен 257 и путь в кавычках, до " + std::to_string(MaxPathBytes) +
                                  " байт): " + visibleText(boundedText(reply.text, 200))};
        session.names.setCurrentPath(*path, session.names.pathToDisplay(*path));
        directory = *path;
    });
    return directory;
}

int TFtpClient::ListCurrentDir(const std::function<void(const FtpEntry&, const std::string&)>& onEntry)
{
    return run("Не удалось получить список каталога", [&](FtpSession& session) {
        TimedSocket data;
        session.names.beginListing();
        if (!session.openData(data, session.machineListing ? "MLSD" : "LIST", "")) return;
        std::int64_t entries = 0;
        std::int64_t bytes = 0;
        bool tooLarge = false;
        ListingLineSplitter splitter(session.machineListing, [&](FtpEntry&& entry) {
            if (tooLarge) return;
            if (++entries > MaxListingEntries) {
                tooLarge = true;
                return;
            }
            std::string raw = std::move(entry.name);
            entry.name = session.names.addListed(raw);
            onEntry(entry, raw);
        });
        std::vector<char> buffer(64 * 1024);
        // The listing must bring ListingFloorBytes in every stretch of the
        // reply limit, however the bytes are spread over it.
        Deadline stretchEnd = Deadline::afterMs(session.limitMs());
        std::int64_t bytesAtStretchStart = 0;
        for (;;) {
            const auto received = session.receiveDataUntil(data, buffer.data(), buffer.size(), stretchEnd);
            if (received && *received == 0) break;
            if (received) {
                bytes += static_cast<std::int64_t>(*received);
                if (bytes > MaxListingBytes) tooLarge = true;
                if (!tooLarge) splitter.feed(std::string_view(buffer.data(), *received));
                if (tooLarge || splitter.overlong()) break;
            }
            if (stretchEnd.remainingMs() == 0) {
                if (bytes - bytesAtStretchStart < ListingFloorBytes)
                    session.abandonTransfer(data, "список каталога идёт медленнее " + std::to_string(ListingFloorBytes / 1024) +
                                                      " КиБ за " + seconds(session.limitMs()));
                stretchEnd = Deadline::afterMs(session.limitMs());
                bytesAtStretchStart = bytes;
            }
        }
        if (!tooLarge && !splitter.overlong()) splitter.finish();
        data.close();
        session.names.endListing();
        if (tooLarge || splitter.overlong()) {
            // The server ends the transfer it can no longer send; its answer
            // tells whether the session goes on.
            session.read();
            if (splitter.overlong())
                throw OperationFailed{"строка списка каталога длиннее " + std::to_string(ListingLineSplitter::MaxLineLength / 1024) +
                                      " КиБ: это не список файлов"};
            throw OperationFailed{"список каталога длиннее " + std::to_string(MaxListingEntries) + " записей или " +
                                  std::to_string(MaxListingBytes / (1024 * 1024)) + " МиБ: больше, чем принимает загрузчик"};
        }
        session.finishTransfer();
    });
}

std::string TFtpClient::GetCurrentDirListing(const std::string&)
{
    ListingDocumentWriter document;
    if (!ListCurrentDir([&document](const FtpEntry& shown, const std::string& raw) { document.add(shown, raw); }))
        return std::string();
    return document.finish();
}

int TFtpClient::PutFile(const std::string& localFilename, const std::string& remoteFilename, LocalLinks links)
{
    lastTransfer_ = {};
    return run("Не удалось загрузить " + localFilename + " в контроллер как " + remoteFilename, [&](FtpSession& session) {
        std::string reason;
        FileDescriptor in(openRegularFileForReading(localFilename, reason, links == LocalLinks::Follow));
        if (in.get() < 0) throw OperationFailed{reason};
        FileVersion version;
        if (!readFileVersion(in.get(), version)) throw OperationFailed{systemReason()};
        requireSafe(remoteFilename, "Имя");
        const std::string target = session.names.toServer(remoteFilename);
        const std::string temporary = temporaryRemoteName();

        // Whatever fails once the temporary file exists, the message says what
        // the controller holds, and the temporary file is removed where the
        // session still allows it.
        // A stop the server's rename overtook changed nothing: the load is done.
        const auto renamedDespiteStop = [this] { stopped_ = false; };
        enum class Stage { Sending, Stored, OldRemoved } stage = Stage::Sending;
        // The STOR went out: a server may make the copy before it answers.
        bool storeSent = false;
        // The server has taken the STOR: from then on bytes may be there.
        bool storeAccepted = false;
        const auto whatIsLeft = [&](bool sessionAlive) -> std::string {
            if (stage == Stage::OldRemoved)
                return "; старый " + remoteFilename + " удалён, новое содержимое лежит на контроллере под именем " + temporary;
            if (!storeAccepted) {
                // A copy the server may have begun goes too (a name of this
                // load's own: nothing else is touched).
                if (storeSent && sessionAlive && session.owesReply()) session.removeLater(temporary);
                return "; " + remoteFilename + " на контроллере не изменён";
            }
            if (sessionAlive && !session.owesReply()) {
                try {
                    if (session.command("DELE", temporary).status / 100 == 2)
                        return "; " + remoteFilename + " на контроллере не изменён";
                } catch (const SessionLost&) {
                }
            }
            if (sessionAlive && session.owesReply()) {
                // The server has not yet said what became of the copy.
                session.removeLater(temporary);
                return "; " + remoteFilename + " на контроллере не изменён, " +
                       (stage == Stage::Stored ? "копия " : "неполная копия ") + temporary + " будет удалена";
            }
            return std::string("; ") + (stage == Stage::Stored ? "новый файл целиком" : "неполная копия") +
                   " может остаться на контроллере под именем " + temporary + ", " + remoteFilename + " не изменён";
        };
        try {
            TimedSocket data;
            std::optional<DigestedBuffers> digested;
            storeSent = true;
            const bool sending = session.openData(data, "STOR", temporary);
            storeAccepted = true;
            if (sending) {
                ProgressThrottle progress(OnPutProgress);
                std::int64_t done = 0;
                const auto moved = [&](std::int64_t bytes) {
                    done += bytes;
                    lastTransfer_.bytes = done;
                    progress.update(done);
                };
                // A part program is read again for its digest while the
                // server closes the copy; a larger file is digested as it goes.
                const bool shortFile = version.size < static_cast<off_t>(TransferChunk);
                if (!DigestTransfers || shortFile) {
                    // The bytes go from the file to the connection by the
                    // kernel alone.
                    for (off_t offset = 0;;) {
                        const std::size_t n = session.sendFileData(data, in.get(), offset, TransferChunk);
                        if (n == 0) break;
                        moved(static_cast<std::int64_t>(n));
                    }
                } else {
                    DigestedBuffers& buffers = digested.emplace(TransferChunk);
                    for (;;) {
                        char* buffer = buffers.next();
                        const ssize_t n = ::read(in.get(), buffer, buffers.bufferSize());
                        if (n < 0 && errno == EINTR) {
                            buffers.digest(buffer, 0);
                            continue;
                        }
                        if (n < 0) {
                            const std::string readError = systemReason();
                            data.close();
                            session.read();
                            throw OperationFailed{"ошибка чтения файла: " + readError};
                        }
                        if (n == 0) {
                            buffers.digest(buffer, 0);
                            break;
                        }
                        session.sendData(data, buffer, static_cast<std::size_t>(n));
                        buffers.digest(buffer, static_cast<std::size_t>(n));
                        moved(n);
                    }
                }
                data.shutdownSend();
                data.close();
                // The digest is taken while the server closes the copy.
                if (digested) lastTransfer_.sha256 = digested->finish();
                if (DigestTransfers && shortFile) lastTransfer_.sha256 = digestOfShortFile(in.get(), static_cast<std::size_t>(done));
                session.finishTransfer();
                // A file written to while it was read is neither the old
                // content nor the new: its copy never takes the real name.
                if (const std::string changed = changedWhileRead(in.get(), version, done); !changed.empty())
                    throw OperationFailed{changed};
                progress.finish(done);
            }
            stage = Stage::Stored;
            if (VerifyLoads != Verify::None) {
                lastTransfer_.verified = verifyCopy(session, temporary, lastTransfer_.bytes, [&] {
                    if (lastTransfer_.sha256.empty()) lastTransfer_.sha256 = digestOfFile(in.get(), lastTransfer_.bytes);
                    return lastTransfer_.sha256;
                });
            }

            // The whole file is there: give it its name. A server that will
            // not rename over an existing file gets the old one removed first.
            // A stop while the server decides on the rename waits for its
            // decision: it alone says which file the controller now holds.
            const auto rename = [&] {
                try {
                    return session.rename(temporary, target);
                } catch (const OperationFailed& stopped) {
                    if (!session.owesReply()) throw;
                    const auto decided = session.settleOwedReply(RenameSettleMs);
                    if (!decided)
                        throw RenameUndecided{stopped.text + "; переименование " + temporary + " в " + remoteFilename +
                                              " отправлено, но сервер не ответил за " + seconds(RenameSettleMs) +
                                              ": какой из файлов на контроллере, покажет список каталога"};
                    // Refused: the stop holds, and no other way to the name is tried.
                    if (decided->status / 100 != 2) throw OperationFailed{stopped.text + " (" + decided->text + ")"};
                    return *decided;
                }
            };
            FtpReply renamed = rename();
            if (renamed.status / 100 == 2) return renamedDespiteStop();
            const FtpReply removed = session.command("DELE", target);
            if (removed.status / 100 != 2) throw FtpReplyError{renamed.status, renamed.text};
            stage = Stage::OldRemoved;
            renamed = rename();
            if (renamed.status / 100 != 2) throw FtpReplyError{renamed.status, renamed.text};
            renamedDespiteStop();
        } catch (const RenameUndecided& undecided) {
            throw OperationFailed{undecided.text};
        } catch (const SessionLost& lost) {
            throw SessionLost{lost.reason + whatIsLeft(false)};
        } catch (const FtpReplyError& error) {
            throw FtpReplyError{error.status, error.reply + whatIsLeft(true)};
        } catch (const OperationFailed& error) {
            throw OperationFailed{error.text + whatIsLeft(true)};
        }
    });
}

std::string TFtpClient::RemoteSha256(const std::string& serverName, bool readIfNeeded)
{
    std::string digest;
    run("Не удалось узнать SHA-256 " + displayName(serverName), [&](FtpSession& session) {
        if (!session.sha256Command.empty()) {
            const FtpReply reply = session.command(session.sha256Command, serverName);
            if (reply.status / 100 == 2) {
                digest = sha256InReply(reply.text);
                if (digest.empty())
                    throw OperationFailed{"в ответе сервера нет SHA-256: " + visibleText(boundedText(reply.text, 200))};
                return;
            }
            // A server may refuse its digest for some files: those are read.
            if (!readIfNeeded) throw FtpReplyError{reply.status, reply.text};
        }
        if (readIfNeeded) digest = readDigest(session, serverName).sha256;
    });
    return digest;
}

TFtpClient::ReadDigest TFtpClient::readDigest(FtpSession& session, const std::string& serverName)
{
    TimedSocket data;
    Sha256 digest;
    std::int64_t bytes = 0;
    if (session.openData(data, "RETR", serverName)) {
        std::vector<char> buffer(TransferChunk);
        for (;;) {
            if (waitTick()) session.stopTransfer(data);
            const std::size_t n = session.receiveData(data, buffer.data(), buffer.size());
            if (n == 0) break;
            digest.update(buffer.data(), n);
            bytes += static_cast<std::int64_t>(n);
        }
        data.close();
        session.finishTransfer();
    }
    return {bytes, digest.hex()};
}

TFtpClient::RemoteSize TFtpClient::RemoteFileSize(const std::string& serverName)
{
    const auto sizeOf = [](std::string_view digits) -> std::optional<std::int64_t> {
        const std::string text = trimBlanks(digits);
        char* end = nullptr;
        const long long bytes = std::strtoll(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || bytes < 0) return std::nullopt;
        return bytes;
    };
    RemoteSize size;
    bool noSizeCommand = false;
    const std::string what = "Не удалось узнать размер " + displayName(serverName);
    const bool asked = run(what, [&](FtpSession& session) {
        const FtpReply reply = session.command("SIZE", serverName);
        if (reply.status == 213) {
            const auto bytes = sizeOf(std::string_view(reply.text).substr(3));
            if (!bytes) throw OperationFailed{"ответ на SIZE не понят: " + visibleText(boundedText(reply.text, 200))};
            size = {RemoteSize::State::Known, *bytes};
        } else if (reply.status == 550) {
            size.state = RemoteSize::State::Missing;
        } else if (reply.status == 500 || reply.status == 502) {
            noSizeCommand = true;
        } else {
            throw FtpReplyError{reply.status, reply.text};
        }
    });
    if (!asked || !noSizeCommand) return size;
    // No SIZE on this server: the folder's listing says it.
    size.state = RemoteSize::State::Missing;
    bool sizeUnreadable = false;
    const bool listed = ListCurrentDir([&](const FtpEntry& shown, const std::string& raw) {
        if (raw != serverName || shown.kind != FtpEntry::Kind::File || shown.link) return;
        const auto bytes = sizeOf(shown.size);
        sizeUnreadable = !bytes;
        if (bytes) size = {RemoteSize::State::Known, *bytes};
    });
    if (!listed) return {};
    if (sizeUnreadable) {
        fail(what + ": в списке каталога нет его размера.");
        return {};
    }
    return size;
}

std::string TFtpClient::VerifiedText() const
{
    const std::string& how = lastTransfer_.verified;
    if (how == "hash") return "проверено по SHA-256 сервера";
    if (how == "read") return "проверено чтением копии";
    if (how == "size") return "проверено по размеру";
    return {};
}

std::string TFtpClient::verifyCopy(FtpSession& session, const std::string& copy, std::int64_t sentBytes,
                                   const std::function<std::string()>& sentDigest)
{
    // The digest of what was sent is taken only where it is compared (or a
    // mismatch names it): a check by size reads nothing more.
    std::string sentSha256;
    const auto sent = [&]() -> const std::string& {
        if (sentSha256.empty()) sentSha256 = sentDigest();
        return sentSha256;
    };
    const auto mismatch = [&](const std::string& held) {
        return OperationFailed{"Проверка не прошла: на станке записано " + held + "; отправлено " + std::to_string(sentBytes) +
                               " байт, SHA-256 " + sent()};
    };
    const bool hash = !session.sha256Command.empty() && (VerifyLoads == Verify::Best || VerifyLoads == Verify::Hash);
    if (hash) {
        const std::string digest = sha256InReply(session.expect(session.sha256Command, copy));
        if (digest.empty()) throw OperationFailed{"сервер не дал SHA-256 копии " + copy};
        if (digest != sent()) throw mismatch("содержимое с SHA-256 " + digest);
        return "hash";
    }
    const bool read = VerifyLoads == Verify::Read || VerifyLoads == Verify::Hash ||
                      (VerifyLoads == Verify::Best && sentBytes <= ReadBackLimit);
    if (read) {
        const ReadDigest held = readDigest(session, copy);
        if (held.bytes != sentBytes || held.sha256 != sent())
            throw mismatch(std::to_string(held.bytes) + " байт, SHA-256 " + held.sha256);
        return "read";
    }
    const std::string size = trimBlanks(session.expect("SIZE", copy).substr(3));
    if (size != std::to_string(sentBytes)) throw mismatch(size + " байт");
    return "size";
}

int TFtpClient::GetFile(const std::string& remoteFilename, const std::string& localFilename)
{
    if (!session_) return fail("Не удалось сохранить " + remoteFilename + " с контроллера в " + localFilename + ": нет подключения к контроллеру.");
    return getFile(remoteFilename, session_->names.toServer(remoteFilename), localFilename, -1);
}

int TFtpClient::GetFileByServerName(const std::string& serverName, const std::string& localFilename, std::int64_t listedBytes)
{
    return getFile(displayName(serverName), serverName, localFilename, listedBytes);
}

int TFtpClient::getFile(const std::string& shownName, const std::string& serverName, const std::string& localFilename,
                        std::int64_t listedBytes)
{
    lastTransfer_ = {};
    return run("Не удалось сохранить " + shownName + " с контроллера в " + localFilename, [&](FtpSession& session) {
        // The file arrives beside the target and replaces it only when whole.
        std::string reason;
        if (!targetCanBeReplaced(localFilename, reason)) throw OperationFailed{reason};
        ReplacementFile out(localFilename);
        if (!out.ok()) throw OperationFailed{"не удалось создать файл: " + out.error()};

        TimedSocket data;
        ProgressThrottle progress(OnGetProgress);
        std::int64_t done = 0;
        DigestedBuffers buffers(TransferChunk);
        // A server that gives its own digest confirms what arrived before
        // the local file is replaced, whether or not anyone keeps the digest.
        const bool confirming = VerifyLoads != Verify::None && !session.sha256Command.empty();
        const bool digesting = DigestTransfers || confirming;
        if (session.openData(data, "RETR", serverName)) {
            for (;;) {
                char* buffer = buffers.next();
                const std::size_t n = session.receiveData(data, buffer, buffers.bufferSize());
                if (n == 0) {
                    buffers.digest(buffer, 0);
                    break;
                }
                if (!out.write(buffer, n)) {
                    const std::string writeError = out.error();
                    data.close();
                    session.read();
                    throw OperationFailed{"ошибка записи файла: " + writeError};
                }
                buffers.digest(buffer, digesting ? n : 0);
                done += static_cast<std::int64_t>(n);
                lastTransfer_.bytes = done;
                progress.update(done);
            }
            data.close();
            session.finishTransfer();
        }
        if (digesting) lastTransfer_.sha256 = buffers.finish();
        if (listedBytes >= 0 && done != listedBytes)
            throw OperationFailed{"получено " + std::to_string(done) + " байт, а в списке каталога " + std::to_string(listedBytes) +
                                  "; " + localFilename + " не записан"};
        if (confirming) {
            const std::string held = sha256InReply(session.expect(session.sha256Command, serverName));
            if (held != lastTransfer_.sha256)
                throw OperationFailed{"Проверка не прошла: на станке SHA-256 " + (held.empty() ? std::string("не дан") : held) +
                                      ", получено " + std::to_string(done) + " байт, SHA-256 " + lastTransfer_.sha256 + "; " +
                                      localFilename + " не изменён"};
            lastTransfer_.verified = "hash";
        }
        if (!out.commit()) throw OperationFailed{"не удалось заменить файл: " + out.error()};
        progress.finish(done);
    });
}

}  // namespace kv
