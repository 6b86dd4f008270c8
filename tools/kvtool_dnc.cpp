/*
 * Runs the dnc verb's status, send and stop, either through the local DNC server's control socket
 * or, with --shop, through the shop's server. addDncVerb registers the three actions, and each
 * action's callback writes its name into DncArguments; kvtoolDnc then dispatches on that name.
 * Socket requests go through ask, which turns a transport failure or an answer without ok=true
 * into a said line and nullopt. Shop requests go through shopServer, which reads the connection
 * from the settings file. The exit status is 0 when done, 1 when refused or failed, and 2 when a
 * shop send runs past its --wait.
 */
#include "tools/kvtool_dnc.h"

#include "dnc/dnccontrol.h"
#include "dnc/linestatus.h"
#include "core/settings.h"
#include "core/text.h"
#include "shop/shopdnclines.h"
#include "shop/shopserver.h"
#include "tools/kvtool.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace {

std::string socketOf(const DncArguments& arguments)
{
    // An empty --socket means the control socket that reachableControlSocket finds.
    return arguments.socket.empty() ? kv::dnc::reachableControlSocket() : arguments.socket;
}

std::optional<Poco::JSON::Object> ask(const std::string& socket, const Poco::JSON::Object& request, const std::string& verb)
{
    std::string error;
    // askControl reports a failure through a null answer and the error text; both refusal paths
    // say one line prefixed with the verb and return nullopt.
    auto answer = kv::dnc::askControl(socket, request, error);
    if (!answer) {
        sayLine("kvtool dnc " + verb + ": " + error);
        return std::nullopt;
    }
    // A missing "ok" counts as a refusal; the server's "error" text is shown, or a fixed message
    // when it has none.
    if (!answer->optValue<bool>("ok", false)) {
        sayLine("kvtool dnc " + verb + ": " + answer->optValue<std::string>("error", "сервер DNC отказал"));
        return std::nullopt;
    }
    return answer;
}

std::string userName()
{
    // When the user id has no password entry, the numeric id is used instead, for example "1000".
    if (const passwd* user = ::getpwuid(::getuid())) return user->pw_name;
    return std::to_string(::getuid());
}

// The shop's server of the settings file, connected and with its DNC
// tables; null (said) when there is none or it cannot be reached.
std::unique_ptr<kv::ShopServer> shopServer(const std::string& verb)
{
    const std::string settings = settingsFilePath();
    // An empty settings path gives an empty connection, which is then reported as no shop server
    // set.
    const kv::ShopConnection connection = settings.empty() ? kv::ShopConnection() : kv::ShopConnection::read(kv::TIniFile(settings));
    if (connection.empty()) {
        sayLine("kvtool dnc " + verb + " --shop: сервер цеха не задан (kvtool shop connect CONNINFO)");
        return nullptr;
    }
    auto server = std::make_unique<kv::ShopServer>(connection);
    // The server is returned only when both open and prepareDncTables succeed; either failure says
    // the server's error and returns null.
    if (server->open() && kv::prepareDncTables(*server)) return server;
    sayLine("kvtool dnc " + verb + " --shop: " + server->error());
    return nullptr;
}

// Queues the file on the shop's server; with --wait, waits for its outcome.
int shopSend(const DncArguments& arguments, const std::string& bytes, const std::string& who)
{
    const auto server = shopServer("send");
    if (!server) return 1;
    // Only the file's name, without its folder, goes to the server with the bytes, together with
    // the drip flag and the user's name.
    const auto id = kv::queueDncSend(*server, arguments.machine, std::filesystem::path(arguments.file).filename().string(), bytes,
                                     arguments.drip, who);
    if (!id) {
        sayLine("kvtool dnc send --shop: " + server->error());
        return 1;
    }
    const auto states = kv::dncLineStates(*server);
    // served is true when some line state for this machine is not stale; when it is false the
    // queue entry still stands and a warning is added to the line.
    const bool served = states && std::any_of(states->begin(), states->end(), [&](const kv::ShopLineState& s) {
                            return s.machine == arguments.machine && !s.stale;
                        });
    sayLine("поставлено в очередь сервера цеха, № " + std::to_string(*id) +
            (served ? std::string() : "; ждёт: линию станка «" + arguments.machine + "» сейчас не держит ни один сервер DNC"));
    if (arguments.waitSeconds <= 0) return 0;
    // Polls every 200 ms until the deadline or a stop signal. "taken" and "sending" are said once
    // each time the state changes to them. A final state prints its outcome and returns 0 for done
    // and 1 otherwise; for example --wait 10 allows about 50 polls.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(arguments.waitSeconds);
    std::string lastState;
    while (std::chrono::steady_clock::now() < end && stopSignal == 0) {
        const auto state = kv::dncSendState(*server, *id);
        if (!state) {
            sayLine("kvtool dnc send --shop: " + server->error());
            return 2;
        }
        if (state->state != lastState && (state->state == "taken" || state->state == "sending"))
            sayLine(std::string(state->state == "taken" ? "взята: " : "отправляется: ") + state->takenBy);
        lastState = state->state;
        if (state->state == "done" || state->state == "failed" || state->state == "stopped" || state->state == "interrupted") {
            sayLine(state->outcome);
            return state->state == "done" ? 0 : 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Reached on timeout or on a stop signal; lastState is empty when not a single poll ran.
    sayLine("kvtool dnc send --shop: не доставлено за " + std::to_string(arguments.waitSeconds) + " с (" +
            (lastState == "waiting" ? "ждёт в очереди" : lastState) + ")");
    return 2;
}

// The shop's lines as its server holds them: MACHINE, PC, PORT, STATE, SINCE, LAST RESULT.
int shopStatus()
{
    const auto server = shopServer("status");
    std::optional<std::vector<kv::ShopLineState>> states;
    // With no server, states stays empty; shopServer has already said why, so only a failed
    // dncLineStates is said here.
    if (server) states = kv::dncLineStates(*server);
    if (!states) {
        if (server) sayLine("kvtool dnc status --shop: " + server->error());
        return 1;
    }
    for (const kv::ShopLineState& s : *states) {
        kv::dnc::LineStatus shown;
        shown.machine = s.machine;
        shown.port = s.port;
        // A stale line is shown with state "stale" and the NoContact text instead of what its
        // server last reported.
        shown.text = s.stale ? std::string(kv::shopdnc::NoContact) : s.text;
        shown.state = s.stale ? "stale" : s.state;
        shown.since = static_cast<std::time_t>(s.since);
        shown.lastResult = s.lastResult;
        std::string line = kv::dnc::statusLine(shown);
        // The holder after the machine.
        line.insert(line.find('\t'), "\t" + kv::visibleText(s.pc));
        std::printf("%s\n", line.c_str());
    }
    return 0;
}

int status(const DncArguments& arguments)
{
    // --shop bypasses the control socket entirely; --json applies only to the socket's answer.
    if (arguments.shop) return shopStatus();
    const auto answer = ask(socketOf(arguments), kv::dnc::commandRequest("status"), "status");
    if (!answer) return 1;
    if (arguments.json) {
        std::ostringstream out;
        answer->stringify(out);
        std::printf("%s\n", out.str().c_str());
        return 0;
    }
    for (const kv::dnc::LineStatus& line : kv::dnc::linesOf(*answer)) std::printf("%s\n", kv::dnc::statusLine(line).c_str());
    return 0;
}

int send(const DncArguments& arguments)
{
    std::error_code unknown;
    // When the size cannot be read, for example because the file is missing, the check is skipped
    // and the open below reports the failure instead.
    if (const auto size = std::filesystem::file_size(arguments.file, unknown); !unknown && size > kv::dnc::MaxClientSendBytes) {
        sayLine("kvtool dnc send: " + arguments.file + ": больше " + std::to_string(kv::dnc::MaxClientSendBytes) + " байт");
        return 1;
    }
    std::ifstream in(arguments.file, std::ios::binary);
    if (!in) {
        sayLine("kvtool dnc send: " + arguments.file + ": файл не открывается");
        return 1;
    }
    std::ostringstream bytes;
    // The whole file is read into memory; bad() separates a read error from the normal end of
    // file.
    bytes << in.rdbuf();
    if (in.bad()) {
        sayLine("kvtool dnc send: " + arguments.file + ": файл не читается");
        return 1;
    }
    if (arguments.shop) return shopSend(arguments, bytes.str(), userName());
    const Poco::JSON::Object request = kv::dnc::sendRequest(arguments.machine, std::filesystem::path(arguments.file).filename().string(),
                                                            bytes.str(), arguments.drip, userName());
    const auto answer = ask(socketOf(arguments), request, "send");
    if (!answer) return 1;
    // queued counts this file too, so 3 is reported as 2 ahead of it; 0 or 1 adds nothing to the
    // line.
    const int queued = answer->optValue<int>("queued", 0);
    sayLine("поставлено в очередь линии «" + arguments.machine + "»" + (queued > 1 ? ": перед ним " + std::to_string(queued - 1) : ""));
    return 0;
}

int stop(const DncArguments& arguments)
{
    return ask(socketOf(arguments), kv::dnc::commandRequest("stop", arguments.machine), "stop") ? 0 : 1;
}

}  // namespace

void addDncVerb(CLI::App& tool, DncArguments& arguments)
{
    CLI::App* verb = tool.add_subcommand("dnc", "the DNC server (kvdnc): its lines, a send on one, a stop");
    verb->add_option("--socket", arguments.socket, "the server's control socket (default: $KVDNC_SOCKET or the runtime folder's)");
    // Exactly one of status, send or stop must follow dnc.
    verb->require_subcommand(1, 1);
    CLI::App* shown = verb->add_subcommand("status", "one line per served line: MACHINE<TAB>PORT<TAB>STATE<TAB>SINCE<TAB>LAST RESULT")
                          ->callback([&arguments] { arguments.action = "status"; });
    shown->add_flag("--json", arguments.json, "the server's answer as it came, JSON");
    shown->add_flag("--shop", arguments.shop,
                    "every DNC server's lines, from the shop's server: MACHINE<TAB>PC<TAB>PORT<TAB>STATE<TAB>SINCE<TAB>LAST RESULT");
    CLI::App* queued = verb->add_subcommand("send", "queue FILE for the machine's line")->callback([&arguments] { arguments.action = "send"; });
    queued->add_option("MACHINE", arguments.machine)->required();
    queued->add_option("FILE", arguments.file)->required();
    queued->add_flag("--drip", arguments.drip, "as a drip feed: the machine may hold the line as long as it likes");
    queued->add_flag("--shop", arguments.shop, "through the shop's server, to the DNC server that holds the machine's line, on any PC");
    queued->add_option("--wait", arguments.waitSeconds,
                       "with --shop: wait up to SECONDS for the outcome (status 0 done, 1 failed, 2 not delivered in time)")
        ->check(CLI::Range(1, 86400));
    CLI::App* stopped = verb->add_subcommand("stop", "stop what the machine's line is doing")->callback([&arguments] { arguments.action = "stop"; });
    stopped->add_option("MACHINE", arguments.machine)->required();
}

int kvtoolDnc(const DncArguments& arguments)
{
    if (arguments.action == "send") return send(arguments);
    if (arguments.action == "stop") return stop(arguments);
    // Any action other than send or stop falls through to status.
    return status(arguments);
}

// Always asks the socket that reachableControlSocket finds; no --socket value reaches this
// function.
std::string dncMachineOnPort(const std::string& port) { return kv::dnc::machineHoldingPort(kv::dnc::reachableControlSocket(), port); }
