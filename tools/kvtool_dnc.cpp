#include "tools/kvtool_dnc.h"

#include "dnc/dnccontrol.h"
#include "dnc/linestatus.h"
#include "core/settings.h"
#include "core/text.h"
#include "shop/shopdnclines.h"
#include "shop/shopserver.h"
#include "tools/kvtool.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace {

std::string socketOf(const DncArguments& arguments)
{
    return arguments.socket.empty() ? kv::dnc::reachableControlSocket() : arguments.socket;
}

std::optional<Poco::JSON::Object> ask(const std::string& socket, const Poco::JSON::Object& request, const std::string& verb)
{
    std::string error;
    auto answer = kv::dnc::askControl(socket, request, error);
    if (!answer) {
        sayLine("kvtool dnc " + verb + ": " + error);
        return std::nullopt;
    }
    if (!answer->optValue<bool>("ok", false)) {
        sayLine("kvtool dnc " + verb + ": " + answer->optValue<std::string>("error", "сервер DNC отказал"));
        return std::nullopt;
    }
    return answer;
}

std::string userName()
{
    if (const passwd* user = ::getpwuid(::getuid())) return user->pw_name;
    return std::to_string(::getuid());
}

// The shop's lines as its server holds them: MACHINE, PC, PORT, STATE, SINCE, LAST RESULT.
int shopStatus()
{
    const std::string settings = settingsFilePath();
    const kv::ShopConnection connection = settings.empty() ? kv::ShopConnection() : kv::ShopConnection::read(kv::TIniFile(settings));
    if (connection.empty()) {
        sayLine("kvtool dnc status --shop: сервер цеха не задан (kvtool shop connect CONNINFO)");
        return 2;
    }
    kv::ShopServer server(connection);
    std::optional<std::vector<kv::ShopLineState>> states;
    if (server.open() && kv::prepareDncTables(server)) states = kv::dncLineStates(server);
    if (!states) {
        sayLine("kvtool dnc status --shop: " + server.error());
        return 1;
    }
    for (const kv::ShopLineState& s : *states) {
        kv::dnc::LineStatus shown;
        shown.machine = s.machine;
        shown.port = s.port;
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
    bytes << in.rdbuf();
    if (in.bad()) {
        sayLine("kvtool dnc send: " + arguments.file + ": файл не читается");
        return 1;
    }
    const Poco::JSON::Object request = kv::dnc::sendRequest(arguments.machine, std::filesystem::path(arguments.file).filename().string(),
                                                            bytes.str(), arguments.drip, userName());
    const auto answer = ask(socketOf(arguments), request, "send");
    if (!answer) return 1;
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
    CLI::App* stopped = verb->add_subcommand("stop", "stop what the machine's line is doing")->callback([&arguments] { arguments.action = "stop"; });
    stopped->add_option("MACHINE", arguments.machine)->required();
}

int kvtoolDnc(const DncArguments& arguments)
{
    if (arguments.action == "send") return send(arguments);
    if (arguments.action == "stop") return stop(arguments);
    return status(arguments);
}

std::string dncMachineOnPort(const std::string& port) { return kv::dnc::machineHoldingPort(kv::dnc::reachableControlSocket(), port); }
