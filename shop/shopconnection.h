// Where the shop's server is (a PostgreSQL connection) and who this PC is to
// it, as the settings file keeps them in a section of their own.
#pragma once

#include "core/settings.h"

#include <optional>
#include <string>

namespace kv {

struct ShopConnection {
    static constexpr const char* Section = "Shop";

    std::string host;
    std::string port;
    std::string database;
    std::string user;
    std::string password;
    // libpq's sslmode: disable, allow, prefer, require, verify-ca, verify-full;
    // empty: libpq's default.
    std::string sslMode;

    // No server: the loader works with its local journal alone.
    bool empty() const { return host.empty() && database.empty(); }
    // A libpq key=value string, each value quoted.
    std::string conninfo() const;
    // The same for people to read: the password never shown.
    std::string shown() const;

    // A libpq URI or key=value string; nullopt with `error` when it is neither,
    // or names something the loader does not keep.
    static std::optional<ShopConnection> parse(const std::string& conninfo, std::string& error);
    static ShopConnection read(const TIniFile& ini);
    // The values that store this connection (an empty one clears them).
    std::vector<IniValue> values() const;
};

// This PC as the server knows it: its host name and a random id made once,
// so that PCs of the same name stay apart.
struct PcIdentity {
    std::string name;
    std::string id;
};

// The identity kept in the settings file, made and written there the first
// time; nullopt (with the file's error) when it could not be written.
std::optional<PcIdentity> pcIdentity(TIniFile& ini);

}  // namespace kv
