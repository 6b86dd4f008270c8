// The shop's server: a PostgreSQL database that holds the journal of every
// loader PC. The loader makes its tables on an empty database and upgrades
// older ones; a newer one is refused. Every statement binds its values, and
// every wait for the server is bounded: a server that stops answering ends
// the connection, never the work of the PC.
#pragma once

#include "core/journal.h"
#include "core/machines.h"
#include "shop/shopconnection.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace kv {

struct LibPq;

// A journal entry as the shop holds it: with the PC that wrote it.
struct ShopEntry {
    JournalEntry entry;
    std::string pcName;
    std::string pcId;
};

class ShopServer {
public:
    static constexpr int SchemaVersion = 2;
    static constexpr int ConnectTimeoutSeconds = 3;
    static constexpr int StatementTimeoutMs = 10000;
    // Entries sent in one statement.
    static constexpr std::size_t BatchEntries = 200;

    explicit ShopServer(ShopConnection connection, int statementTimeoutMs = StatementTimeoutMs);
    ~ShopServer();
    ShopServer(const ShopServer&) = delete;
    ShopServer& operator=(const ShopServer&) = delete;

    // Connects and makes sure of the tables; false with error().
    bool open();
    // Why the last step failed, in words; the password never appears.
    const std::string& error() const { return error_; }
    // The connection is open (a statement that timed out closes it).
    bool reachable() const { return db_ != nullptr; }
    // The server answered and said no (a log-on refused, no rights, a newer
    // schema): trying again soon will not help.
    bool refused() const { return refused_; }

    // Stores the entries as `pc`'s, each once: an entry the server holds
    // already (the same PC and local id) is left as it is. False when not
    // all are stored; those sent before the failure are.
    bool push(const PcIdentity& pc, const std::vector<JournalEntry>& entries);

    // The shop's entries matching the filter (and the PC's name, when
    // given), newest first: `limit` after the first `offset`.
    std::optional<std::vector<ShopEntry>> entries(const JournalFilter& filter, const std::string& pcName, std::int64_t offset,
                                                  std::int64_t limit);
    std::optional<std::int64_t> count(const JournalFilter& filter, const std::string& pcName);

    // The shop's machine list, in its order; nullopt when it could not be read.
    std::optional<std::vector<Machine>> machines();
    // Puts these machines on the server in one transaction: a machine of
    // the same name is replaced, the others stay.
    bool sendMachines(const PcIdentity& pc, const std::vector<Machine>& machines);

private:
    struct Result;
    // Runs one statement with its values bound; null with error() on failure.
    std::unique_ptr<Result> run(const std::string& sql, const std::vector<std::string>& values);
    bool prepareSchema();
    void fail(const std::string& what, const std::string& why);
    void close();

    ShopConnection connection_;
    int statementTimeoutMs_;
    // Loaded at the first open.
    const LibPq* pq_ = nullptr;
    pg_conn* db_ = nullptr;
    std::string error_;
    bool refused_ = false;
};

}  // namespace kv
