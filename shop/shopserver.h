// The shop's server: a PostgreSQL database that holds the journal of every
// loader PC. The loader makes its tables on an empty database and upgrades
// older ones; a newer one is refused. Every statement binds its values, and
// every wait for the server is bounded: a server that stops answering ends
// the connection, never the work of the PC.
#pragma once

#include "core/journal.h"
#include "core/machines.h"
#include "shop/logonask.h"
#include "shop/shopconnection.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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
    std::int64_t seq = 0;  // the server's order of arrival
};

// What a push did with the entries it sent.
struct PushCounts {
    std::int64_t stored = 0;
    // The server held them already, as they are (sent before).
    std::int64_t heldAlready = 0;
    // The server holds other entries under their names: this journal met a
    // copy of itself (a PC made from a disk image that held it).
    std::vector<std::int64_t> clashing;
};

class ShopServer {
public:
    static constexpr int SchemaVersion = 3;
    static constexpr int ConnectTimeoutSeconds = 3;
    static constexpr int StatementTimeoutMs = 10000;
    // Entries, and bytes of their texts, sent in one statement at the most.
    static constexpr std::size_t BatchEntries = 200;
    static constexpr std::size_t BatchBytes = 256 * 1024;

    explicit ShopServer(ShopConnection connection, int statementTimeoutMs = StatementTimeoutMs);
    ~ShopServer();
    ShopServer(const ShopServer&) = delete;
    ShopServer& operator=(const ShopServer&) = delete;

    // Connects and makes sure of the tables; false with error().
    bool open();
    // A wait for the server ends within a tenth of a second once `stop`
    // (another thread's) is set, as if its limit had passed.
    void stopWhen(const std::atomic<bool>* stop) { stop_ = stop; }
    // Why the last step failed, in words; the password never appears.
    const std::string& error() const { return error_; }
    // The connection is open (a statement that timed out closes it).
    bool reachable() const { return db_ != nullptr; }
    // The server answered and said no (a log-on refused, no rights, a newer
    // schema): trying again soon will not help.
    bool refused() const { return refused_; }

    // Stores the entries as those of `pc`'s journal `journalId`, each once:
    // an entry the server holds already (the same PC, journal and local id)
    // is left as it is, and counted as held or, where its content differs,
    // as clashing. False when not all were sent; those sent before the
    // failure are stored.
    bool push(const PcIdentity& pc, const std::string& journalId, const std::vector<JournalEntry>& entries, PushCounts& counts);

    // The shop's entries matching the filter (and the PC's name, when
    // given), newest first: `limit` after the first `offset`.
    std::optional<std::vector<ShopEntry>> entries(const JournalFilter& filter, const std::string& pcName, std::int64_t offset,
                                                  std::int64_t limit);
    // The same a page at a time by the order's key: the `limit` entries that
    // come after `after` (from the newest when null), so entries arriving
    // meanwhile neither double nor hide any.
    std::optional<std::vector<ShopEntry>> entriesBefore(const JournalFilter& filter, const std::string& pcName, const ShopEntry* after,
                                                        std::int64_t limit);
    // Every entry that passes, newest first, a page at a time by that key,
    // for as long as `take` returns true; false when the server could not
    // be read to the end.
    bool forEachEntry(const JournalFilter& filter, const std::string& pcName, const std::function<bool(const ShopEntry&)>& take);
    std::optional<std::int64_t> count(const JournalFilter& filter, const std::string& pcName);

    // The shop's machine list, in its order, as much of it as a PC's list
    // holds (machines::MaxCount, each at most MaxMachineBytes); nullopt when
    // it could not be read. `note` says when the shop has more.
    std::optional<std::vector<Machine>> machines(std::string* note = nullptr);
    static constexpr std::size_t MaxMachineBytes = 16 * 1024;
    // Puts these machines on the server in one transaction: a machine of
    // the same name is replaced, the others stay.
    bool sendMachines(const PcIdentity& pc, const std::vector<Machine>& machines);

    // One statement with its values bound, for the tables of other parts
    // (the DNC lines): its rows, each value as text; nullopt with error().
    using Rows = std::vector<std::vector<std::string>>;
    std::optional<Rows> query(const std::string& sql, const std::vector<std::string>& values = {});

    // Waits up to `ms` for a notification on a channel this connection
    // listens to (LISTEN); the channels' payloads that came, empty when
    // none did. A lost connection is closed (reachable() turns false).
    std::vector<std::string> awaitNotifications(int ms);

private:
    struct Result;
    using Clock = std::chrono::steady_clock;
    // Drives libpq's connection within the connect limit; false with error().
    bool connected();
    // Waits until the connection is ready for `events`; false past the
    // deadline or on a stop.
    bool ready(short events, Clock::time_point deadline) const;
    // What the server asks of the log-on, as far as its first messages show
    // by the deadline (Incomplete: not known by then).
    LogOnAsk serverAsks(Clock::time_point deadline);
    // Runs one statement with its values bound; null with error() on failure.
    std::unique_ptr<Result> run(const std::string& sql, const std::vector<std::string>& values);
    bool prepareSchema();
    std::optional<std::vector<ShopEntry>> shopEntries(const std::string& sql, const std::vector<std::string>& values);
    bool sortOutHeld(const PcIdentity& pc, const std::string& journalId, const std::vector<JournalEntry>& entries, std::size_t start,
                     std::size_t end, std::vector<std::int64_t> storedIds, PushCounts& counts);
    void fail(const std::string& what, const std::string& why);
    void close();

    ShopConnection connection_;
    int statementTimeoutMs_;
    // Loaded at the first open.
    const LibPq* pq_ = nullptr;
    pg_conn* db_ = nullptr;
    std::string error_;
    bool refused_ = false;
    const std::atomic<bool>* stop_ = nullptr;
};

}  // namespace kv
