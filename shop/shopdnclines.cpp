#include "shop/shopdnclines.h"

#include <cstdlib>

namespace kv {
namespace {

const char* const LinesTable =
    "CREATE TABLE IF NOT EXISTS kvdnc_lines ("
    " machine text PRIMARY KEY, pc text NOT NULL, port text NOT NULL DEFAULT '', state text NOT NULL DEFAULT '',"
    " state_text text NOT NULL DEFAULT '', program text NOT NULL DEFAULT '', percent integer NOT NULL DEFAULT -1,"
    " bytes bigint NOT NULL DEFAULT 0, since bigint NOT NULL DEFAULT 0, last_result text NOT NULL DEFAULT '',"
    " updated timestamptz NOT NULL DEFAULT now(), stale boolean NOT NULL DEFAULT false)";

// The advisory lock of a machine's line: two keys, the first the DNC lines'.
const char* const LineLock = "hashtext('kvdnc line'), hashtext($1)";

std::int64_t number(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

}  // namespace

bool prepareDncTables(ShopServer& server)
{
    // One server makes the table; the others wait for it and find it made.
    if (!server.query("BEGIN")) return false;
    if (server.query("SELECT pg_advisory_xact_lock(hashtext('kvloader schema'))") && server.query(LinesTable) && server.query("COMMIT"))
        return true;
    server.query("ROLLBACK");
    return false;
}

std::optional<bool> takeDncLine(ShopServer& server, const std::string& machine)
{
    // A session lock taken twice is held twice: ask only when not held.
    const auto held = server.query(std::string("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid()"
                                               " AND granted AND classid = hashtext('kvdnc line')::oid AND objid = hashtext($1)::oid"),
                                   {machine});
    if (!held) return std::nullopt;
    if (!held->empty() && number(held->front().front()) > 0) return true;
    const auto taken = server.query(std::string("SELECT pg_try_advisory_lock(") + LineLock + ")", {machine});
    if (!taken || taken->empty()) return std::nullopt;
    return taken->front().front() == "t";
}

bool releaseDncLine(ShopServer& server, const std::string& machine)
{
    return server.query(std::string("SELECT pg_advisory_unlock(") + LineLock + ")", {machine}).has_value();
}

std::string dncLineHolder(ShopServer& server, const std::string& machine)
{
    const auto rows = server.query("SELECT pc FROM kvdnc_lines WHERE machine = $1", {machine});
    return rows && !rows->empty() ? rows->front().front() : std::string();
}

bool writeDncLineState(ShopServer& server, const ShopLineState& s)
{
    return server
        .query("INSERT INTO kvdnc_lines (machine, pc, port, state, state_text, program, percent, bytes, since, last_result, updated, stale)"
               " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, now(), false)"
               " ON CONFLICT (machine) DO UPDATE SET pc = $2, port = $3, state = $4, state_text = $5, program = $6, percent = $7,"
               " bytes = $8, since = $9, last_result = $10, updated = now(), stale = false",
               {s.machine, s.pc, s.port, s.state, s.text, s.program, std::to_string(s.percent), std::to_string(s.bytes),
                std::to_string(s.since), s.lastResult})
        .has_value();
}

bool markDncLinesStale(ShopServer& server, const std::string& pc)
{
    return server.query("UPDATE kvdnc_lines SET stale = true WHERE pc = $1", {pc}).has_value();
}

std::optional<std::vector<ShopLineState>> dncLineStates(ShopServer& server)
{
    const auto rows = server.query("SELECT machine, pc, port, state, state_text, program, percent, bytes, since, last_result,"
                                   " stale OR updated < now() - make_interval(secs => $1) FROM kvdnc_lines ORDER BY machine",
                                   {std::to_string(shopdnc::StaleAfterSeconds)});
    if (!rows) return std::nullopt;
    std::vector<ShopLineState> states;
    for (const auto& row : *rows) {
        if (row.size() < 11) continue;
        ShopLineState s;
        s.machine = row[0];
        s.pc = row[1];
        s.port = row[2];
        s.state = row[3];
        s.text = row[4];
        s.program = row[5];
        s.percent = static_cast<int>(number(row[6]));
        s.bytes = number(row[7]);
        s.since = number(row[8]);
        s.lastResult = row[9];
        s.stale = row[10] == "t";
        states.push_back(std::move(s));
    }
    return states;
}

}  // namespace kv
