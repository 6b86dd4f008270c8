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
    // libpq's channel_binding (require: SCRAM bound to the TLS channel) and
    // sslrootcert (the file of the CA the shop names, for verify-ca and
    // verify-full); empty: libpq's default.
    std::string channelBinding;
    std::string sslRootCert;
    // The password may go to a server that asks for it in the clear; by
    // default such a server is refused before the password leaves the PC.
    bool clearTextPassword = false;

    // No server: the loader works with its local journal alone.
    bool empty() const { return host.empty() && database.empty(); }
    // A libpq key=value string, each value quoted.
    std::string conninfo() const;
    // The same for people to read: the password never shown.
    std::string shown() const;

    // A libpq URI or key=value string; nullopt with `error` when it is neither,
    // or names something the loader does not keep. The error never quotes
    // the string, which may hold the password.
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
