#include "shop/shopdnclines.h"

#include "core/text.h"

#include <cstdlib>

namespace kv {
namespace {

const char* const LinesTable =
    "CREATE TABLE IF NOT EXISTS kvdnc_lines ("
    " machine text PRIMARY KEY, pc text NOT NULL, port text NOT NULL DEFAULT '', state text NOT NULL DEFAULT '',"
    " state_text text NOT NULL DEFAULT '', program text NOT NULL DEFAULT '', percent integer NOT NULL DEFAULT -1,"
    " bytes bigint NOT NULL DEFAULT 0, since bigint NOT NULL DEFAULT 0, last_result text NOT NULL DEFAULT '',"
    " updated timestamptz NOT NULL DEFAULT now(), stale boolean NOT NULL DEFAULT false)";

const char* const SendsTable =
    "CREATE TABLE IF NOT EXISTS kvdnc_sends ("
    " id bigserial PRIMARY KEY, machine text NOT NULL, name text NOT NULL, data bytea NOT NULL, drip boolean NOT NULL DEFAULT false,"
    " who text NOT NULL, asked timestamptz NOT NULL DEFAULT now(), state text NOT NULL DEFAULT 'waiting',"
    " taken_by text NOT NULL DEFAULT '', taken_pid integer NOT NULL DEFAULT 0, started timestamptz, finished timestamptz,"
    " outcome text NOT NULL DEFAULT '')";
const char* const SendsWaitingIndex = "CREATE INDEX IF NOT EXISTS kvdnc_sends_waiting ON kvdnc_sends (machine, id) WHERE state = 'waiting'";

// The advisory lock of a machine's line: two keys, the first the DNC lines'.
const char* const LineLock = "hashtext('kvdnc line'), hashtext($1)";

std::int64_t number(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

}  // namespace

bool prepareDncTables(ShopServer& server)
{
    // Made already: nothing to do, and a role that may only use them is enough.
    const auto made = server.query("SELECT to_regclass('kvdnc_lines') IS NOT NULL AND to_regclass('kvdnc_sends') IS NOT NULL");
    if (!made) return false;
    if (!made->empty() && made->front().front() == "t") return true;
    // One server makes the table; the others wait for it and find it made.
    if (!server.query("BEGIN")) return false;
    if (server.query("SELECT pg_advisory_xact_lock(hashtext('kvloader schema'))") && server.query(LinesTable) &&
        server.query(SendsTable) && server.query(SendsWaitingIndex) && server.query("COMMIT"))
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

std::optional<std::int64_t> queueDncSend(ShopServer& server, const std::string& machine, const std::string& name, const std::string& bytes,
                                         bool drip, const std::string& who)
{
    const auto rows = server.query("WITH queued AS (INSERT INTO kvdnc_sends (machine, name, data, drip, who)"
                                   " VALUES ($1, $2, decode($3, 'hex'), $4, $5) RETURNING id, machine)"
                                   " SELECT id, pg_notify('kvdnc_sends', machine) FROM queued",
                                   {machine, name, hexText(bytes), drip ? "true" : "false", who});
    if (!rows || rows->empty()) return std::nullopt;
    return number(rows->front().front());
}

bool takeDncSend(ShopServer& server, const std::string& machine, const std::string& pc, std::optional<ShopSend>& taken)
{
    taken.reset();
    const auto rows = server.query("UPDATE kvdnc_sends SET state = 'taken', taken_by = $2, taken_pid = pg_backend_pid()"
                                   " WHERE id = (SELECT id FROM kvdnc_sends WHERE machine = $1 AND state = 'waiting'"
                                   " ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED)"
                                   " RETURNING id, name, encode(data, 'hex'), drip, who",
                                   {machine, pc});
    if (!rows) return false;
    if (rows->empty() || rows->front().size() < 5) return true;
    const auto& row = rows->front();
    taken = ShopSend{number(row[0]), machine, row[1], bytesOfHexText(row[2]), row[3] == "t", row[4]};
    return true;
}

bool markDncSendSending(ShopServer& server, std::int64_t id)
{
    return server.query("UPDATE kvdnc_sends SET state = 'sending', started = now() WHERE id = $1", {std::to_string(id)}).has_value();
}

bool finishDncSend(ShopServer& server, std::int64_t id, const std::string& state, const std::string& outcome)
{
    return server.query("UPDATE kvdnc_sends SET state = $2, outcome = $3, finished = now() WHERE id = $1", {std::to_string(id), state, outcome})
        .has_value();
}

bool recoverDncSends(ShopServer& server)
{
    const char* const gone = "taken_pid NOT IN (SELECT pid FROM pg_stat_activity WHERE pid IS NOT NULL)";
    return server.query(std::string("UPDATE kvdnc_sends SET state = 'waiting', taken_by = '', taken_pid = 0 WHERE state = 'taken' AND ") + gone)
               .has_value() &&
           server
               .query(std::string("UPDATE kvdnc_sends SET state = 'interrupted', finished = now(), outcome ="
                                  " 'прервано: сервер DNC пропал во время отправки; не повторяется' WHERE state = 'sending' AND ") + gone)
               .has_value();
}

std::optional<ShopSendState> dncSendState(ShopServer& server, std::int64_t id)
{
    const auto rows = server.query("SELECT machine, state, taken_by, outcome FROM kvdnc_sends WHERE id = $1", {std::to_string(id)});
    if (!rows || rows->empty() || rows->front().size() < 4) return std::nullopt;
    const auto& row = rows->front();
    return ShopSendState{row[0], row[1], row[2], row[3]};
}

bool listenForDncSends(ShopServer& server) { return server.query("LISTEN kvdnc_sends").has_value(); }

bool adoptDncSend(ShopServer& server, std::int64_t id)
{
    return server.query("UPDATE kvdnc_sends SET taken_pid = pg_backend_pid() WHERE id = $1 AND state IN ('taken', 'sending')",
                        {std::to_string(id)})
        .has_value();
}

}  // namespace kv
