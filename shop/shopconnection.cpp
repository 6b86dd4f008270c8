#include "shop/shopconnection.h"

#include "shop/libpq.h"

#include <fstream>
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

std::string randomHex(std::size_t bytes)
{
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes; ++i) {
        const int byte = random.get();
        if (byte == EOF) return {};
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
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
    return text;
}

std::string ShopConnection::shown() const
{
    std::string text = (user.empty() ? std::string() : user + "@") + host + (port.empty() ? "" : ":" + port) + "/" + database;
    if (!sslMode.empty()) text += " sslmode=" + sslMode;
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
        error = message ? message : "строка подключения не читается";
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
                                                 : nullptr;
        if (!field) {
            error = "параметр " + key + " загрузчик не хранит: задайте host, port, dbname, user, password, sslmode";
            return std::nullopt;
        }
        *field = option->val;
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
    connection.password = ini.ReadString(Section, "Password", "");
    connection.sslMode = ini.ReadString(Section, "SslMode", "");
    return connection;
}

std::vector<IniValue> ShopConnection::values() const
{
    return {{Section, "Host", host},         {Section, "Port", port},         {Section, "Database", database},
            {Section, "User", user},         {Section, "Password", password}, {Section, "SslMode", sslMode}};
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
