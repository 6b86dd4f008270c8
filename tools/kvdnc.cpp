// kvdnc: the shop floor's DNC server. Holds the serial line of every machine
// the settings file marks as served, keeps what the machines punch, answers
// the requests their operators send, and takes sends and stops from
// `kvtool dnc` over its control socket. Runs in the foreground (systemd's
// kvdnc.service, or a shell); SIGHUP re-reads the settings, SIGTERM or
// SIGINT ends it.
#include "core/journal.h"
#include "core/settingslocation.h"
#include "core/text.h"
#include "dnc/dnccontrol.h"
#include "dnc/dncserver.h"

#include <CLI/CLI.hpp>
#include <Poco/Base64Decoder.h>
#include <Poco/JSON/Array.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <grp.h>
#include <mutex>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// say can be handed to the server as its reporting function, so the lock keeps each line whole
// when several threads write at once.
std::mutex sayLock;

// A line on standard error: systemd's journal keeps it, a shell shows it.
void say(const std::string& text)
{
    // Line breaks inside the text are made visible, so each message stays a single journal line.
    const std::string line = "kvdnc: " + kv::visibleText(text, kv::LineBreaks::MakeVisible) + "\n";
    std::lock_guard guard(sayLock);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Tells systemd (Type=notify) how the service stands; nothing without it.
void notifySystemd(const std::string& state)
{
    const char* socketPath = std::getenv("NOTIFY_SOCKET");
    if (!socketPath || !*socketPath) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath;
    // A path that would fill sun_path entirely is skipped.
    if (path.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    // A leading '@' marks an abstract socket name and becomes a zero byte; the length passed to
    // sendto counts no terminating zero, so the name matches exactly.
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size()));
    ::close(fd);
}

// Returns the path and reports a refusal through `refusal`; the caller treats an empty path or a
// non-empty refusal as failure.
std::string settingsFile(const std::string& named, std::string& refusal)
{
    kv::SettingsLocation location;
    if (!named.empty()) {
        location = kv::settingsLocationNamed(named);
    } else {
        // The window's own file: the program beside kvdnc.
        std::error_code error;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        location = kv::settingsLocationFor((self.parent_path() / "kvloader").string());
    }
    refusal = location.refusal;
    return location.path;
}

Poco::JSON::Object answer(bool ok)
{
    Poco::JSON::Object object;
    object.set("ok", ok);
    return object;
}

Poco::JSON::Object refused(const std::string& error)
{
    Poco::JSON::Object object = answer(false);
    object.set("error", error);
    return object;
}

std::string decoded(const std::string& base64)
{
    std::istringstream in(base64);
    Poco::Base64Decoder decoder(in);
    std::string bytes;
    bytes.assign(std::istreambuf_iterator<char>(decoder), std::istreambuf_iterator<char>());
    return bytes;
}

// One request of the control socket.
Poco::JSON::Object handle(kv::dnc::DncServer& server, const Poco::JSON::Object& request)
{
    // A missing "cmd" becomes an empty string and ends in the unknown-command refusal.
    const std::string command = request.optValue<std::string>("cmd", "");
    if (command == "status") {
        Poco::JSON::Array lines;
        for (const kv::dnc::LineStatus& status : server.Status()) lines.add(kv::dnc::statusToJson(status));
        Poco::JSON::Object object = answer(true);
        object.set("lines", lines);
        return object;
    }
    const std::string machine = request.optValue<std::string>("machine", "");
    // Stop gives false for a machine the server does not serve.
    if (command == "stop") return server.Stop(machine) ? answer(true) : refused("станок «" + machine + "» сервер DNC не обслуживает");
    if (command == "send") {
        kv::dnc::Outgoing outgoing;
        outgoing.name = request.optValue<std::string>("name", "");
        outgoing.bytes = decoded(request.optValue<std::string>("data", ""));
        outgoing.drip = request.optValue<bool>("drip", false);
        outgoing.origin = "kvtool dnc send (" + request.optValue<std::string>("who", "?") + ")";
        // Data that decodes to nothing is refused before it reaches the server.
        if (outgoing.bytes.empty()) return refused("программа пуста");
        std::string error;
        // Send gives a negative number and fills `error` when it refuses; otherwise the number is
        // sent back as "queued".
        const int queued = server.Send(machine, std::move(outgoing), error);
        if (queued < 0) return refused(error);
        Poco::JSON::Object object = answer(true);
        object.set("queued", queued);
        return object;
    }
    if (command == "reload") {
        Poco::JSON::Object object = answer(true);
        object.set("said", server.Reload());
        return object;
    }
    return refused("неизвестная команда «" + command + "»: status, send, stop, reload");
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app("kvdnc: the DNC server; serves the serial line of every machine marked for it in the settings file");
    std::string namedSettings, socketPath, groupName;
    app.add_option("--settings", namedSettings, "the settings file (default: the loader's own, as kvtool finds it)");
    app.add_option("--socket", socketPath, "the control socket (default: $KVDNC_SOCKET, the runtime folder's kvdnc/control.sock)");
    app.add_option("--group", groupName, "the group whose members may use the control socket (default: the server's own)");
    CLI11_PARSE(app, argc, argv);

    std::string refusal;
    const std::string settings = settingsFile(namedSettings, refusal);
    // An empty path with no refusal is reported as a missing home folder.
    if (settings.empty() || !refusal.empty()) {
        say("файл настроек не годится: " + (refusal.empty() ? std::string("нет домашней папки") : refusal));
        return 1;
    }
    // Without --group, the socket's group is the server's effective group.
    gid_t controlGroup = ::getegid();
    if (!groupName.empty()) {
        const struct group* found = ::getgrnam(groupName.c_str());
        if (!found) {
            say("группы «" + groupName + "» нет");
            return 1;
        }
        controlGroup = found->gr_gid;
    }
    if (socketPath.empty()) socketPath = kv::dnc::defaultControlSocket();

    // Signals are taken by this thread alone, as they come.
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, signal);
    // Blocked before the server and the control socket start their threads, so any thread started
    // later inherits the mask and these signals reach only sigwaitinfo below.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a socket whose client has gone then gives an error instead of ending the server.
    std::signal(SIGPIPE, SIG_IGN);

    say("запуск: настройки " + settings + ", журнал " + kv::Journal::defaultPath() + ", сокет " + socketPath);
    kv::dnc::DncServer server(settings, kv::Journal::defaultPath(), say);
    // A send carries its program as base64: the reception limit, a third more.
    const auto requestBound = static_cast<std::size_t>(server.receiveLimitBytes() / 3 * 4 + 65536);
    kv::dnc::ControlServer control(socketPath, controlGroup, std::max<std::size_t>(requestBound, 96u << 20),
                                   [&server](const Poco::JSON::Object& request) { return handle(server, request); });
    std::string error;
    // Listen runs before the settings are first loaded, so a socket that cannot be opened ends the
    // server with status 1 before any line is held.
    if (!control.Listen(error)) {
        say("сокет управления: " + error);
        return 1;
    }
    say(server.Reload());
    // READY is sent only after the first Reload; STATUS carries the number of lines.
    notifySystemd("READY=1\nSTATUS=" + std::to_string(server.Status().size()) + " линий");
    for (;;) {
        siginfo_t info{};
        // Any other return, such as -1 when the wait is interrupted, loops back to wait again.
        const int signal = sigwaitinfo(&signals, &info);
        if (signal == SIGHUP) {
            notifySystemd("RELOADING=1");
            say("SIGHUP: настройки перечитаны; " + server.Reload());
            notifySystemd("READY=1\nSTATUS=" + std::to_string(server.Status().size()) + " линий");
        } else if (signal == SIGTERM || signal == SIGINT) {
            break;
        }
    }
    notifySystemd("STOPPING=1");
    say("остановка");
    // End runs after the loop, once SIGTERM or SIGINT has come.
    server.End();
    say("остановлен");
    return 0;
}
