#include "tools/kvtool_shop.h"

#include "tools/kvtool.h"

#include "core/journal.h"
#include "core/settings.h"
#include "core/startupsettings.h"
#include "core/text.h"
#include "shop/shopconnection.h"
#include "shop/shoppush.h"
#include "shop/shopserver.h"

#include <CLI/CLI.hpp>

#include <cstdio>

namespace {

// The settings file kvtool uses; nullopt (said) when there is none.
std::optional<kv::TIniFile> settingsFile(const char* verb)
{
    const std::string path = settingsFilePath();
    if (path.empty()) {
        sayLine(std::string("kvtool ") + verb + ": нет файла настроек, где хранить сервер цеха (задайте --settings FILE)");
        return std::nullopt;
    }
    return kv::TIniFile(path);
}

void print(const std::string& text)
{
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

int connect(const std::string& conninfo)
{
    std::string error;
    const auto connection = kv::ShopConnection::parse(conninfo, error);
    if (!connection) {
        sayLine("kvtool shop connect: " + error);
        return 2;
    }
    auto ini = settingsFile("shop connect");
    if (!ini) return 2;
    kv::ShopServer server(*connection);
    if (!server.open()) {
        sayLine("kvtool shop connect: " + server.error() + "; настройки не изменены");
        return 1;
    }
    if (!ini->WriteValues(connection->values())) {
        sayLine("kvtool shop connect: " + ini->WriteError());
        return 1;
    }
    const auto pc = kv::pcIdentity(*ini);
    if (!pc) {
        sayLine("kvtool shop connect: " + ini->WriteError());
        return 1;
    }
    print("сервер цеха\t" + shownField(connection->shown()));
    print("этот ПК\t" + shownField(pc->name) + "\t" + pc->id);
    return 0;
}

int disconnect()
{
    auto ini = settingsFile("shop disconnect");
    if (!ini) return 2;
    // This PC keeps its identity: connected again, it is the same source.
    const std::string name = ini->ReadString(kv::ShopConnection::Section, "PcName", "");
    const std::string id = ini->ReadString(kv::ShopConnection::Section, "PcId", "");
    std::vector<kv::IniValue> kept;
    if (!id.empty()) kept = {{kv::ShopConnection::Section, "PcName", name}, {kv::ShopConnection::Section, "PcId", id}};
    if (!ini->ReplaceSections([](const std::string& section) { return section == kv::ShopConnection::Section; }, kept)) {
        sayLine("kvtool shop disconnect: " + ini->WriteError());
        return 1;
    }
    print("сервер цеха\tнет");
    return 0;
}

int status()
{
    auto ini = settingsFile("shop status");
    if (!ini) return 2;
    const kv::ShopConnection connection = kv::ShopConnection::read(*ini);
    print("сервер цеха\t" + (connection.empty() ? std::string("нет") : shownField(connection.shown())));
    const std::string name = ini->ReadString(kv::ShopConnection::Section, "PcName", "");
    const std::string id = ini->ReadString(kv::ShopConnection::Section, "PcId", "");
    print("этот ПК\t" + (id.empty() ? std::string("ещё не назван") : shownField(name) + "\t" + shownField(id)));
    const kv::Journal journal(kv::Journal::defaultPath(), kv::Journal::DefaultLimitBytes, kv::Journal::Use::Read);
    print("ждут отправки\t" + std::to_string(journal.ok() ? journal.waitingForShopCount() : 0));
    return 0;
}

// The server set in the settings file; nullopt (said) when none is.
std::optional<kv::ShopConnection> configuredServer(const char* verb, std::optional<kv::TIniFile>& ini)
{
    ini = settingsFile(verb);
    if (!ini) return std::nullopt;
    const kv::ShopConnection connection = kv::ShopConnection::read(*ini);
    if (connection.empty()) {
        sayLine(std::string("kvtool ") + verb + ": сервер цеха не задан (kvtool shop connect CONNINFO)");
        return std::nullopt;
    }
    return connection;
}

}  // namespace

void addShopVerb(CLI::App& tool, ShopArguments& arguments)
{
    CLI::App* verb = tool.add_subcommand("shop", "the shop's server (PostgreSQL): one journal for every loader PC");
    verb->require_subcommand(1);
    CLI::App* connect = verb->add_subcommand("connect", "test the server and keep it in the settings file");
    connect->add_option("CONNINFO", arguments.conninfo,
                        "a libpq URI (postgresql://user:password@host:port/db?sslmode=require) or key=value string")
        ->required();
    connect->callback([&arguments] { arguments.action = "connect"; });
    verb->add_subcommand("disconnect", "forget the server (this PC keeps its identity)")->callback([&arguments] {
        arguments.action = "disconnect";
    });
    verb->add_subcommand("status", "the server (password hidden), this PC's identity, the entries that wait")
        ->callback([&arguments] { arguments.action = "status"; });
}

int kvtoolShop(const ShopArguments& arguments)
{
    if (arguments.action == "connect") return connect(arguments.conninfo);
    if (arguments.action == "disconnect") return disconnect();
    return status();
}

int kvtoolJournalPush(bool all)
{
    std::optional<kv::TIniFile> ini;
    const auto connection = configuredServer("journal --push", ini);
    if (!connection) return 2;
    const auto pc = kv::pcIdentity(*ini);
    if (!pc) {
        sayLine("kvtool journal --push: " + ini->WriteError());
        return 1;
    }
    kv::Journal journal(kv::Journal::defaultPath(), kv::journalLimitBytes(*ini));
    if (!journal.ok() || (all && journal.queueAllForShop() < 0)) {
        sayLine("kvtool journal --push: " + journal.notice());
        return 1;
    }
    kv::ShopServer server(*connection);
    kv::PushOutcome outcome;
    if (server.open())
        outcome = kv::pushWaiting(journal, server, *pc);
    else
        outcome.error = server.error();
    print("отправлено\t" + std::to_string(outcome.sent));
    // Entries the server had already are not counted as sent now.
    if (outcome.heldAlready > 0)
        print("уже были на сервере\t" + std::to_string(outcome.heldAlready));
    if (outcome.journalRenamed)
        sayLine("kvtool journal --push: на сервере оказалась копия этого журнала (ПК из одного образа диска?): "
                "журнал получил новое имя, его записи отправлены под ним");
    if (!outcome.error.empty()) {
        sayLine("kvtool journal --push: " + outcome.error + "; ждут отправки: " + std::to_string(journal.waitingForShopCount()));
        return 1;
    }
    return 0;
}

int kvtoolShopJournal(const JournalArguments& arguments)
{
    std::optional<kv::TIniFile> ini;
    const auto connection = configuredServer("journal --shop", ini);
    if (!connection) return 2;
    kv::ShopServer server(*connection);
    if (!server.open()) {
        sayLine("kvtool journal --shop: " + server.error());
        return 1;
    }
    // Read a page at a time by the order's key: a journal of any size costs
    // one page, and entries another PC pushes meanwhile neither double nor
    // push any out.
    if (arguments.csv) std::fputs(("pc," + kv::journalCsvHeader()).c_str(), stdout);
    const bool read = server.forEachEntry(arguments.filter, arguments.pc, [&](const kv::ShopEntry& item) {
        const std::string text = arguments.csv ? kv::journalCsvCell(kv::visibleText(item.pcName)) + "," + journalCsvText(item.entry)
                                               : shownField(item.pcName) + "\t" + journalLine(item.entry);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return true;
    });
    if (read) return 0;
    sayLine("kvtool journal --shop: " + server.error());
    return 1;
}
