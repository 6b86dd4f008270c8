#include "shop/shopconnection.h"

#include "core/randomid.h"
#include "shop/libpq.h"

#include <memory>
#include <unistd.h>

namespace kv {
namespace {

// A value as libpq's key=value strings take it: quoted, with ' and \ escaped.
std::string quoted(const std::string& value)
{
    std::string text = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') text += '\\';
        text += c;
    }
    return text + "'";
}

// The settings file drops blanks around a value: a password with blanks at
// an end, or a quote at its start, is kept in quotes.
std::string quotedValue(const std::string& value)
{
    const bool needed = !value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                                           value.back() == '\t' || value.front() == '"');
    return needed ? '"' + value + '"' : value;
}

std::string unquotedValue(const std::string& value)
{
    return value.size() >= 2 && value.front() == '"' && value.back() == '"' ? value.substr(1, value.size() - 2) : value;
}

// libpq's words on a string it cannot read quote the part it stumbled on,
// which may be the password.
std::string withoutQuotedParts(const std::string& text)
{
    std::string shown;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            shown += quoted ? "…\"" : "\"";
            quoted = !quoted;
        } else if (!quoted) {
            shown += c;
        }
    }
    return shown;
}

}  // namespace

std::string ShopConnection::conninfo() const
{
    std::string text;
    const auto add = [&text](const char* key, const std::string& value) {
        if (!value.empty()) text += std::string(text.empty() ? "" : " ") + key + "=" + quoted(value);
    };
    add("host", host);
    add("port", port);
    add("dbname", database);
    add("user", user);
    add("password", password);
    add("sslmode", sslMode);
    add("channel_binding", channelBinding);
    add("sslrootcert", sslRootCert);
    return text;
}

std::string ShopConnection::shown() const
{
    std::string text = (user.empty() ? std::string() : user + "@") + host + (port.empty() ? "" : ":" + port) + "/" + database;
    if (!sslMode.empty()) text += " sslmode=" + sslMode;
    if (!channelBinding.empty()) text += " channel_binding=" + channelBinding;
    if (!sslRootCert.empty()) text += " sslrootcert=" + sslRootCert;
    if (!password.empty()) text += " (пароль задан)";
    return text;
}

std::optional<ShopConnection> ShopConnection::parse(const std::string& conninfo, std::string& error)
{
    const LibPq* pq = libpq(&error);
    if (!pq) return std::nullopt;
    char* message = nullptr;
    std::unique_ptr<PQconninfoOption, decltype(pq->conninfoFree)> options(pq->conninfoParse(conninfo.c_str(), &message),
                                                                         pq->conninfoFree);
    if (!options) {
        error = "строка подключения не читается: " + withoutQuotedParts(message ? message : "");
        pq->freemem(message);
        while (!error.empty() && error.back() == '\n') error.pop_back();
        return std::nullopt;
    }
    ShopConnection connection;
    for (PQconninfoOption* option = options.get(); option->keyword; ++option) {
        if (!option->val) continue;
        const std::string key = option->keyword;
        std::string* field = key == "host"       ? &connection.host
                             : key == "hostaddr" ? &connection.host
                             : key == "port"     ? &connection.port
                             : key == "dbname"   ? &connection.database
                             : key == "user"     ? &connection.user
                             : key == "password" ? &connection.password
                             : key == "sslmode"  ? &connection.sslMode
                             : key == "channel_binding" ? &connection.channelBinding
                             : key == "sslrootcert"     ? &connection.sslRootCert
                                                        : nullptr;
        if (!field) {
            error = "параметр " + key +
                    " загрузчик не хранит: задайте host, port, dbname, user, password, sslmode, channel_binding, sslrootcert";
            return std::nullopt;
        }
        *field = option->val;
    }
    if (!connection.sslRootCert.empty() && connection.sslRootCert.front() != '/') {
        error = "sslrootcert: нужен полный путь к файлу удостоверяющего центра цеха";
        return std::nullopt;
    }
    if (connection.host.empty() || connection.database.empty()) {
        error = "в строке подключения нужны host и dbname";
        return std::nullopt;
    }
    return connection;
}

ShopConnection ShopConnection::read(const TIniFile& ini)
{
    ShopConnection connection;
    connection.host = ini.ReadString(Section, "Host", "");
    connection.port = ini.ReadString(Section, "Port", "");
    connection.database = ini.ReadString(Section, "Database", "");
    connection.user = ini.ReadString(Section, "User", "");
    connection.password = unquotedValue(ini.ReadString(Section, "Password", ""));
    connection.sslMode = ini.ReadString(Section, "SslMode", "");
    connection.channelBinding = ini.ReadString(Section, "ChannelBinding", "");
    connection.sslRootCert = ini.ReadString(Section, "SslRootCert", "");
    connection.clearTextPassword = ini.ReadString(Section, "ClearTextPassword", "") == "1";
    return connection;
}

std::vector<IniValue> ShopConnection::values() const
{
    return {{Section, "Host", host},
            {Section, "Port", port},
            {Section, "Database", database},
            {Section, "User", user},
            {Section, "Password", quotedValue(password)},
            {Section, "SslMode", sslMode},
            {Section, "ChannelBinding", channelBinding},
            {Section, "SslRootCert", sslRootCert},
            {Section, "ClearTextPassword", clearTextPassword ? "1" : ""}};
}

std::optional<PcIdentity> pcIdentity(TIniFile& ini)
{
    PcIdentity identity{ini.ReadString(ShopConnection::Section, "PcName", ""), ini.ReadString(ShopConnection::Section, "PcId", "")};
    if (!identity.id.empty() && !identity.name.empty()) return identity;
    // A name given in the file stays; else the host's.
    char host[256] = {};
    if (identity.name.empty()) identity.name = ::gethostname(host, sizeof host - 1) == 0 && host[0] ? host : "pc";
    identity.id = randomHex(16);
    if (identity.id.empty()) return std::nullopt;
    if (!ini.WriteValues({{ShopConnection::Section, "PcName", identity.name}, {ShopConnection::Section, "PcId", identity.id}}))
        return std::nullopt;
    return identity;
}

}  // namespace kv
