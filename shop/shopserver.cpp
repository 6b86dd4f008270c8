/*
 * Talks to the shop's PostgreSQL server through a libpq wrapper. open() connects without blocking
 * and under its own deadlines, looks at what log-on the server asks for before libpq sends a
 * password, and then brings the schema up to SchemaVersion. Every statement goes through run(),
 * which sends its values as text, waits in short polls that obey a stop flag, and closes the
 * connection on any timeout or transport failure, so later calls find db_ null and fail at once.
 * Journal entries are pushed in bounded batches, and rows the server already held are sorted into
 * repeats and clashes. The same WHERE clause serves counting, paging and key-set walks; machines
 * travel as hex text of one-machine list files.
 */
#include "shop/shopserver.h"

#include "core/text.h"

#include "shop/libpq.h"
#include "shop/logonask.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <vector>
#include <poll.h>
#include <sys/socket.h>
#include <cerrno>

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

// The column order fixes the indexes that shopEntries reads: pc_id is 0, local_id is 3, time_utc
// is 4 and duration_ms is 18, with seq appended after them as 19.
const char* const JournalColumns =
    "pc_id, journal_id, pc_name, local_id, time_utc, utc_offset_minutes, channel, direction, machine, local_path, remote_name, "
    "bytes, expected_bytes, sha256, mode, access, result, message, duration_ms";
// Must equal the number of names in JournalColumns and the number of values push() binds for each
// entry.
constexpr int JournalColumnCount = 19;
// What one text of an entry read from the server keeps.
constexpr std::size_t MaxShownFieldBytes = 4096;

// The statements that bring the schema from each version to the next, all
// in one transaction.
const std::vector<std::vector<const char*>> SchemaSteps = {
    // To version 1.
    {"CREATE TABLE kvloader_journal ("
     " seq bigserial NOT NULL,"
     " pc_id text NOT NULL, pc_name text NOT NULL, local_id bigint NOT NULL,"
     " time_utc text NOT NULL, utc_offset_minutes integer NOT NULL, channel text NOT NULL, direction text NOT NULL,"
     " machine text NOT NULL, local_path text NOT NULL, remote_name text NOT NULL, bytes bigint NOT NULL,"
     " expected_bytes bigint NOT NULL, sha256 text NOT NULL, mode text NOT NULL, access text NOT NULL,"
     " result text NOT NULL, message text NOT NULL, duration_ms bigint NOT NULL,"
     " received_at timestamptz NOT NULL DEFAULT now(),"
     " PRIMARY KEY (pc_id, local_id))",
     "CREATE INDEX kvloader_journal_newest ON kvloader_journal (time_utc DESC, seq DESC)"},
    // To version 2: the shop's machine list, each machine as a machine-list
    // file of its own (the settings file's format and code page).
    {"CREATE TABLE kvloader_machines ("
     " name text PRIMARY KEY, position integer NOT NULL, machine bytea NOT NULL,"
     " updated_by text NOT NULL, updated_at timestamptz NOT NULL DEFAULT now())"},
    // To version 3: an entry is known by the journal file it came from as
    // well as its PC, so PCs made from one disk image, and a journal begun
    // anew, never meet (entries of older versions keep an empty one).
    {"ALTER TABLE kvloader_journal ADD COLUMN journal_id text NOT NULL DEFAULT ''",
     "ALTER TABLE kvloader_journal DROP CONSTRAINT kvloader_journal_pkey",
     "ALTER TABLE kvloader_journal ADD PRIMARY KEY (pc_id, journal_id, local_id)"},
};

// A text the server takes: valid UTF-8 (other bytes read as code page 1251,
// as names are), no NUL, which PostgreSQL's text cannot hold.
std::string serverText(const std::string& text)
{
    std::string valid = bytesToUtf8(text);
    valid.erase(std::remove(valid.begin(), valid.end(), '\0'), valid.end());
    return valid;
}

// Drops trailing line breaks and spaces, so a reason like "no route\n " joins the error text as
// "no route".
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// "$n", a statement's n-th value.
std::string placeholder(std::size_t n)
{
    // Numbering starts at 1, as the server expects: placeholder(3) gives "$3".
    std::string text(1, '$');
    text.append(std::to_string(n));
    return text;
}

// "2026-12-13" as the journal's filter gives it, or nothing else.
bool isDate(const std::string& text)
{
    return text.size() == 10 && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

std::string likePattern(const std::string& text)
{
    std::string pattern = "%";
    // Backslash is ILIKE's default escape character, and the surrounding % signs make this a
    // substring match: "50%" becomes "%50\%%".
    for (char c : serverText(text)) {
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
    }
    return pattern + "%";
}

// The WHERE clause of the local journal's filter, on the server.
std::string whereClause(const JournalFilter& filter, const std::string& pcName, std::vector<std::string>& values)
{
    // Starting with "true" lets every condition below begin with AND, whichever ones are present.
    std::string sql = " WHERE true";
    // Each bound value's number is its position in values, so a text filter and a machine filter
    // become $1 and $2 when values starts empty.
    const auto bind = [&values](const std::string& value) {
        values.push_back(value);
        return placeholder(values.size());
    };
    if (!filter.text.empty()) {
        // One placeholder serves all five columns, so the pattern is sent once.
        const std::string p = bind(likePattern(filter.text));
        sql += " AND (machine ILIKE " + p + " OR local_path ILIKE " + p + " OR remote_name ILIKE " + p + " OR message ILIKE " +
               p + " OR sha256 ILIKE " + p + ")";
    }
    if (!filter.machine.empty()) sql += " AND machine ILIKE " + bind(likePattern(filter.machine));
    if (!filter.channel.empty()) sql += " AND channel = " + bind(serverText(filter.channel));
    // "not done" is a word of the filter rather than a stored result, so it becomes a condition
    // instead of a bound value.
    if (filter.result == "not done")
        sql += " AND result <> 'done'";
    else if (!filter.result.empty())
        sql += " AND result = " + bind(serverText(filter.result));
    // The date an entry shows: its own local time.
    const char* const shownDate = "(time_utc::timestamp + utc_offset_minutes * interval '1 minute')::date";
    if (isDate(filter.since)) sql += std::string(" AND ") + shownDate + " >= " + bind(filter.since) + "::date";
    if (isDate(filter.until)) sql += std::string(" AND ") + shownDate + " <= " + bind(filter.until) + "::date";
    // An empty pcName leaves the entries of every PC.
    if (!pcName.empty()) sql += " AND pc_name = " + bind(serverText(pcName));
    return sql;
}

// A machine as a machine-list file of its own, and back, through a file of
// the user's temporary folder.
class ScratchFile {
public:
    ScratchFile()
    {
        // mkstemp replaces the X's and creates the file. It is closed at once because only the
        // name is used; if creation fails the path stays empty, and callers check for that.
        std::string pattern = (std::filesystem::temp_directory_path() / "kvloader-machine.XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        if (fd >= 0) {
            ::close(fd);
            path_ = pattern;
        }
    }
    ~ScratchFile()
    {
        // The file goes away with the object, even on early returns.
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::optional<std::string> machineFile(const Machine& machine)
{
    ScratchFile scratch;
    std::string error;
    // The machine is written as a list holding only itself, in the settings file's own format.
    if (scratch.path().empty() || !writeMachineFile(scratch.path(), {machine}, error)) return std::nullopt;
    std::ifstream in(scratch.path(), std::ios::binary);
    // The whole file, read as raw bytes, is the value stored on the server.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::optional<Machine> machineFromFile(const std::string& bytes)
{
    ScratchFile scratch;
    if (scratch.path().empty()) return std::nullopt;
    {
        // The inner scope closes the stream, so every byte is on disk before readMachineFile opens
        // it.
        std::ofstream out(scratch.path(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) return std::nullopt;
    }
    const MachineImport read = readMachineFile(scratch.path(), {});
    // Only a clean read of exactly one machine counts.
    if (!read.refusal.empty() || read.machines.size() != 1) return std::nullopt;
    return read.machines.front();
}

}  // namespace

// Owns one PGresult and clears it when destroyed, so replacing or dropping the pointer frees the
// result. number() parses with strtoll in base 10, so empty text gives 0.
struct ShopServer::Result {
    Result(const LibPq& pq, PGresult* result) : pq(pq), result(result) {}
    ~Result() { pq.clear(result); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    int rows() const { return pq.ntuples(result); }
    std::string text(int row, int column) const { return pq.getvalue(result, row, column); }
    std::int64_t number(int row, int column) const { return std::strtoll(pq.getvalue(result, row, column), nullptr, 10); }
    const LibPq& pq;
    PGresult* result;
};

ShopServer::ShopServer(ShopConnection connection, int statementTimeoutMs)
    : connection_(std::move(connection)), statementTimeoutMs_(statementTimeoutMs)
{
}

ShopServer::~ShopServer() { close(); }

void ShopServer::close()
{
    // db_ is reset so that run() afterwards reports that there is no connection, instead of using
    // a finished one.
    if (db_) pq_->finish(db_);
    db_ = nullptr;
}

void ShopServer::fail(const std::string& what, const std::string& why)
{
    // The masking loop searches from the start each time. With password "pw", "role pw rejected"
    // becomes "role *** rejected".
    std::string reason = trimmed(why);
    // A server's words may quote what it was sent: never the password.
    if (!connection_.password.empty())
        for (auto at = reason.find(connection_.password); at != std::string::npos; at = reason.find(connection_.password))
            reason.replace(at, connection_.password.size(), "***");
    error_ = what + (reason.empty() ? "" : ": " + reason);
}

bool ShopServer::open()
{
    // Every open starts from nothing: an earlier connection, error and refusal are all cleared.
    close();
    error_.clear();
    refused_ = false;
    // libpq is loaded here; when that fails, the reason is already in error_.
    pq_ = libpq(&error_);
    if (!pq_) return false;
    // A connection that stops carrying data is found dead by the system
    // within the statement's limit, whatever libpq is waiting for.
    const std::string info = connection_.conninfo() + " connect_timeout=" + std::to_string(ConnectTimeoutSeconds) +
                             " application_name=kvloader client_encoding=UTF8 gssencmode=disable keepalives=1"
                             " keepalives_idle=5 keepalives_interval=2 keepalives_count=3 tcp_user_timeout=" +
                             std::to_string(statementTimeoutMs_);
    // connectStart only begins the connection; the handshake is driven by connected() under this
    // class's own deadline.
    db_ = pq_->connectStart(info.c_str());
    if (!db_) {
        error_ = "сервер цеха " + connection_.shown() + " недоступен: нет памяти";
        return false;
    }
    if (!connected()) {
        close();
        return false;
    }
    // Every later wait is the loader's own, bounded by its deadlines.
    pq_->setnonblocking(db_, 1);
    // The server's notices are not the operator's business.
    pq_->setNoticeProcessor(db_, [](void*, const char*) {}, nullptr);
    // A connection whose schema cannot be made ready counts as a failed open, although db_ may
    // still be open.
    return prepareSchema();
}

// Polls in slices of at most 100 ms: with 250 ms left the slices are 100, 100 and 50. Returns true
// only when poll reports the socket ready, and false on a stop, the deadline or a poll error.
bool ShopServer::ready(short events, Clock::time_point deadline) const
{
    // In short slices, so that a stop asked from another thread is heard.
    for (;;) {
        if (stop_ && stop_->load()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd socket{pq_->socket(db_), events, 0};
        const int polled = ::poll(&socket, 1, static_cast<int>(std::min<long long>(left, 100)));
        if (polled != 0) return polled > 0;
    }
}

bool ShopServer::connected()
{
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(ConnectTimeoutSeconds);
    // libpq's polling starts as if it had reported WRITING, so the first wait is for the socket to
    // take data.
    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    while (polling != PGRES_POLLING_OK && polling != PGRES_POLLING_FAILED) {
        if (!ready(static_cast<short>(polling == PGRES_POLLING_READING ? POLLIN : POLLOUT), deadline)) {
            error_ = "сервер цеха " + connection_.shown() + " недоступен: нет ответа за " + std::to_string(ConnectTimeoutSeconds) + " с";
            return false;
        }
        // At this point libpq has sent what it had and waits for the server's reply. When a
        // password would go out and clear text is not allowed, the reply is checked before
        // connectPoll lets libpq answer it.
        if (pq_->status(db_) == CONNECTION_AWAITING_RESPONSE && !connection_.clearTextPassword && !connection_.password.empty()) {
            const LogOnAsk asks = serverAsks(deadline);
            if (asks == LogOnAsk::Incomplete) {
                error_ = "сервер цеха " + connection_.shown() + " недоступен: нет ответа за " + std::to_string(ConnectTimeoutSeconds) + " с";
                return false;
            }
            if (asks == LogOnAsk::ClearTextPassword) {
                // refused_ marks a server that answered and declined, as against one that could
                // not be reached.
                refused_ = true;
                error_ = "сервер цеха " + connection_.shown() +
                         " просит пароль открытым текстом: пароль не отправлен (настоящий сервер так не делает; "
                         "если это так задумано, разрешите в настройках: [Shop] ClearTextPassword=1)";
                return false;
            }
        }
        polling = pq_->connectPoll(db_);
    }
    // Only CONNECTION_OK counts; a loop that ended in FAILED falls through to the message checks.
    if (pq_->status(db_) == CONNECTION_OK) return true;
    const std::string message = pq_->errorMessage(db_);
    // The server answered and said no, or it is not there at all.
    refused_ = message.find("authentication failed") != std::string::npos || message.find("pg_hba.conf") != std::string::npos ||
               message.find("does not exist") != std::string::npos || message.find("permission denied") != std::string::npos ||
               message.find("channel binding") != std::string::npos;
    fail("сервер цеха " + connection_.shown() + (refused_ ? " отказал" : " недоступен"), message);
    return false;
}

LogOnAsk ShopServer::serverAsks(Clock::time_point deadline)
{
    // The server's next messages, looked at where libpq will read them
    // (inside TLS where it is on), before libpq answers any of them.
    void* const tls = pq_->sslStruct(db_, "OpenSSL");
    unsigned char bytes[4096];
    for (;;) {
        int got = 0;
        if (tls) {
            // Peeking leaves the bytes in place for libpq to read afterwards.
            got = pq_->sslPeek(tls, bytes, sizeof bytes);
            if (got <= 0 && pq_->sslGetError(tls, got) != 2 /* SSL_ERROR_WANT_READ */) return LogOnAsk::Other;
        } else {
            got = static_cast<int>(::recv(pq_->socket(db_), bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT));
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return LogOnAsk::Other;
        }
        // The buffer is peeked from its start each time, so each pass sees everything that has
        // arrived, up to 4096 bytes.
        const LogOnAsk asks = logOnAskIn(std::string_view(reinterpret_cast<const char*>(bytes), got > 0 ? static_cast<std::size_t>(got) : 0));
        if (asks != LogOnAsk::Incomplete) return asks;
        // Not a whole message yet: a moment more.
        if (Clock::now() >= deadline) return LogOnAsk::Incomplete;
        // A 10 ms wait between peeks, until a whole message is there or the deadline passes.
        pollfd socket{pq_->socket(db_), POLLIN, 0};
        ::poll(&socket, 1, 10);
    }
}

std::unique_ptr<ShopServer::Result> ShopServer::run(const std::string& sql, const std::vector<std::string>& values)
{
    // Cleared so that error() after this call speaks of this statement only.
    error_.clear();
    if (!db_) {
        error_ = "нет подключения к серверу цеха";
        return nullptr;
    }
    std::vector<const char*> bound;
    // The pointers stay valid because values outlives the call that reads them.
    for (const std::string& value : values) bound.push_back(value.c_str());
    // Every value goes as text, and results come back as text (the final 0).
    if (!pq_->sendQueryParams(db_, sql.c_str(), static_cast<int>(bound.size()), nullptr, bound.data(), nullptr, nullptr, 0)) {
        fail("запрос к серверу цеха не отправлен", pq_->errorMessage(db_));
        close();
        return nullptr;
    }
    // Every wait has a deadline of its own: a server that stops answering
    // loses the connection, and the loader goes on.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(statementTimeoutMs_);
    const auto wait = [&](short events) { return ready(events, deadline); };
    // In nonblocking mode flush returns 1 while data is still queued, so the loop waits for the
    // socket to take more.
    for (int flushed; (flushed = pq_->flush(db_)) != 0;) {
        if (flushed < 0 || !wait(POLLOUT)) {
            fail("сервер цеха не принял запрос за " + std::to_string(statementTimeoutMs_ / 1000) + " с", flushed < 0 ? pq_->errorMessage(db_) : "");
            close();
            return nullptr;
        }
    }
    std::unique_ptr<Result> outcome;
    std::string failure;
    bool refusedHere = false;
    for (;;) {
        // isBusy stays true until a whole result has arrived; each readable wait feeds
        // consumeInput.
        while (pq_->isBusy(db_)) {
            if (!wait(POLLIN) || !pq_->consumeInput(db_)) {
                fail("сервер цеха не ответил за " + std::to_string(statementTimeoutMs_ / 1000) + " с", pq_->errorMessage(db_));
                close();
                return nullptr;
            }
        }
        // Results are read until the null that ends the statement, which libpq needs before the
        // next statement. Each new Result replaces and frees the previous one, so the last is
        // kept.
        PGresult* result = pq_->getResult(db_);
        if (!result) break;
        const ExecStatusType status = pq_->resultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && failure.empty()) {
            const char* state = pq_->resultErrorField(result, PG_DIAG_SQLSTATE);
            const std::string code = state ? state : "";
            // Only the first failing result sets these. SQLSTATE codes starting "28", or exactly
            // "42501", mark the failure as a refusal.
            refusedHere = code.rfind("28", 0) == 0 || code == "42501";
            const char* primary = pq_->resultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
            failure = primary ? primary : pq_->resultErrorMessage(result);
        }
        outcome = std::make_unique<Result>(*pq_, result);
    }
    // A refused statement leaves the connection open; only transport failures above close it.
    if (!failure.empty()) {
        // Once set, refused_ stays set until the next open().
        refused_ = refused_ || refusedHere;
        fail("сервер цеха отказал", failure);
        return nullptr;
    }
    if (!outcome) fail("сервер цеха не дал ответа", pq_->errorMessage(db_));
    return outcome;
}

std::optional<ShopServer::Rows> ShopServer::query(const std::string& sql, const std::vector<std::string>& values)
{
    std::vector<std::string> texts;
    // Unlike run(), query() passes every value through serverText first.
    for (const std::string& value : values) texts.push_back(serverText(value));
    const auto result = run(sql, texts);
    if (!result) return std::nullopt;
    Rows rows;
    const int columns = pq_->nfields(result->result);
    for (int row = 0; row < result->rows(); ++row) {
        std::vector<std::string> values;
        for (int column = 0; column < columns; ++column) values.push_back(result->text(row, column));
        rows.push_back(std::move(values));
    }
    return rows;
}

// Returns at once when notifications are already pending; otherwise it waits up to ms for the
// socket and drains once. A lost connection is closed and yields what was gathered.
std::vector<std::string> ShopServer::awaitNotifications(int ms)
{
    std::vector<std::string> payloads;
    const auto drain = [&] {
        while (PGnotify* notice = pq_->notifies(db_)) {
            payloads.push_back(notice->extra ? notice->extra : "");
            pq_->freemem(notice);
        }
    };
    if (!db_) return payloads;
    drain();
    if (!payloads.empty()) return payloads;
    if (ready(POLLIN, Clock::now() + std::chrono::milliseconds(ms))) {
        if (!pq_->consumeInput(db_)) {
            fail("связь с сервером цеха потеряна", pq_->errorMessage(db_));
            close();
            return payloads;
        }
        drain();
    }
    return payloads;
}

bool ShopServer::prepareSchema()
{
    // Tables of this version already: nothing to make, and a role that may
    // only use them (no CREATE) gets in.
    if (const auto made = run("SELECT to_regclass('kvloader_schema') IS NOT NULL", {}); !made)
        return false;
    else if (made->rows() == 1 && made->text(0, 0) == "t") {
        const auto found = run("SELECT coalesce(max(version), 0) FROM kvloader_schema", {});
        // A matching version ends here, outside any transaction. Otherwise, if the connection is
        // still open, the check is repeated under the lock below.
        if (found && found->rows() == 1 && found->number(0, 0) == SchemaVersion) return true;
        if (!db_) return false;
    }
    // All steps, the version row included, commit together or not at all.
    if (!run("BEGIN", {})) return false;
    // One PC makes the tables; the others wait for it and find them made.
    bool done = run("SELECT pg_advisory_xact_lock(hashtext('kvloader schema'))", {}) &&
                run("CREATE TABLE IF NOT EXISTS kvloader_schema (version integer NOT NULL)", {}) != nullptr;
    int version = 0;
    if (done) {
        const auto found = run("SELECT coalesce(max(version), 0) FROM kvloader_schema", {});
        done = found && found->rows() == 1;
        if (done) version = static_cast<int>(found->number(0, 0));
    }
    // A newer or negative version is left untouched, and refused_ is set so the caller treats it
    // like a server that said no.
    if (done && (version > SchemaVersion || version < 0)) {
        run("ROLLBACK", {});
        refused_ = true;
        error_ = version > SchemaVersion ? "база сервера цеха версии " + std::to_string(version) +
                                               " новее этой программы (она знает версию " + std::to_string(SchemaVersion) +
                                               "): обновите загрузчик"
                                         : "база сервера цеха помечена версией " + std::to_string(version) +
                                               ", какой не бывает: загрузчик её не меняет";
        return false;
    }
    // Steps run from the stored version upward: with version 1 and a SchemaVersion of 3,
    // SchemaSteps[1] and then SchemaSteps[2] run.
    for (int step = version; done && step < SchemaVersion; ++step)
        for (const char* statement : SchemaSteps[static_cast<std::size_t>(step)]) done = done && run(statement, {}) != nullptr;
    if (done && version < SchemaVersion) {
        // The table keeps a single row, replaced whole.
        done = run("DELETE FROM kvloader_schema", {}) &&
               run("INSERT INTO kvloader_schema (version) VALUES ($1)", {std::to_string(SchemaVersion)});
    }
    if (done && run("COMMIT", {})) return true;
    // Saved first because run("ROLLBACK") clears error_.
    const std::string why = error_;
    if (db_) run("ROLLBACK", {});
    error_ = why;
    return false;
}

bool ShopServer::push(const PcIdentity& pc, const std::string& journalId, const std::vector<JournalEntry>& entries,
                      PushCounts& counts)
{
    for (std::size_t start = 0; start < entries.size();) {
        // A batch is bounded in entries and in bytes, so that one fits the
        // statement's time limit on a slow line.
        std::string sql = std::string("INSERT INTO kvloader_journal (") + JournalColumns + ") VALUES ";
        std::vector<std::string> values;
        std::size_t bytes = 0;
        std::size_t end = start;
        // The byte bound is checked before an entry is added, so a batch may go past BatchBytes by
        // one entry, but it always holds at least one, and the loop advances.
        for (; end < entries.size() && end - start < BatchEntries && bytes < BatchBytes; ++end) {
            const JournalEntry& e = entries[end];
            sql += end == start ? "(" : ",(";
            for (int column = 0; column < JournalColumnCount; ++column) {
                if (column) sql += ',';
                // Numbering continues from the values already bound: the second row of a batch
                // uses $20 to $38.
                sql += placeholder(values.size() + static_cast<std::size_t>(column) + 1);
            }
            sql += ")";
            // This order must match JournalColumns.
            for (const std::string& value :
                 {pc.id, journalId, pc.name, std::to_string(e.id), e.timeUtc, std::to_string(e.utcOffsetMinutes), e.channel,
                  e.direction, e.machine, e.localPath, e.remoteName, std::to_string(e.bytes), std::to_string(e.expectedBytes),
                  e.sha256, e.mode, e.access, e.result, e.message, std::to_string(e.durationMs)}) {
                values.push_back(serverText(value));
                bytes += values.back().size();
            }
        }
        // Conflicting rows are skipped and not returned, so the ids that come back are only the
        // newly stored ones.
        sql += " ON CONFLICT (pc_id, journal_id, local_id) DO NOTHING RETURNING local_id";
        const auto stored = run(sql, values);
        if (!stored) return false;
        std::vector<std::int64_t> storedIds;
        for (int row = 0; row < stored->rows(); ++row) storedIds.push_back(stored->number(row, 0));
        counts.stored += static_cast<std::int64_t>(storedIds.size());
        // Fewer ids than rows sent means some were already held, and only this batch's range is
        // examined.
        if (storedIds.size() < end - start && !sortOutHeld(pc, journalId, entries, start, end, storedIds, counts)) return false;
        start = end;
    }
    return true;
}

bool ShopServer::sortOutHeld(const PcIdentity& pc, const std::string& journalId, const std::vector<JournalEntry>& entries,
                             std::size_t start, std::size_t end, std::vector<std::int64_t> storedIds, PushCounts& counts)
{
    // The server held these already: the same entry sent before, or another
    // journal's under the same names, which must not go unsaid.
    std::sort(storedIds.begin(), storedIds.end());
    // The missing ids go as one array literal cast to bigint[]. For a batch of ids 5, 6 and 7 in
    // which only 6 was stored, this is "{5,7}".
    std::string ids = "{";
    for (std::size_t i = start; i < end; ++i)
        if (!std::binary_search(storedIds.begin(), storedIds.end(), entries[i].id))
            ids += (ids.size() > 1 ? "," : "") + std::to_string(entries[i].id);
    ids += "}";
    const auto held = run("SELECT local_id, time_utc, sha256, result, bytes, message FROM kvloader_journal "
                          "WHERE pc_id = $1 AND journal_id = $2 AND local_id = ANY($3::bigint[])",
                          {serverText(pc.id), serverText(journalId), ids});
    if (!held) return false;
    for (int row = 0; row < held->rows(); ++row) {
        const std::int64_t id = held->number(row, 0);
        const auto ours = std::find_if(entries.begin() + static_cast<std::ptrdiff_t>(start), entries.begin() + static_cast<std::ptrdiff_t>(end),
                                       [id](const JournalEntry& e) { return e.id == id; });
        // Our side passes through serverText, as it did when sent, so equal entries compare equal.
        // Any difference puts the id among the clashes.
        const bool same = ours != entries.begin() + static_cast<std::ptrdiff_t>(end) && held->text(row, 1) == serverText(ours->timeUtc) &&
                          held->text(row, 2) == serverText(ours->sha256) && held->text(row, 3) == serverText(ours->result) &&
                          held->number(row, 4) == ours->bytes && held->text(row, 5) == serverText(ours->message);
        if (same) ++counts.heldAlready;
        else counts.clashing.push_back(id);
    }
    return true;
}

std::optional<std::vector<ShopEntry>> ShopServer::entries(const JournalFilter& filter, const std::string& pcName,
                                                          std::int64_t offset, std::int64_t limit)
{
    std::vector<std::string> values;
    std::string sql = std::string("SELECT ") + JournalColumns + ", seq FROM kvloader_journal" + whereClause(filter, pcName, values) +
                      " ORDER BY time_utc DESC, seq DESC";
    // A negative limit becomes 2^62, which in effect removes the bound; a negative offset is read
    // as 0.
    values.push_back(std::to_string(limit < 0 ? std::int64_t{1} << 62 : limit));
    sql += " LIMIT " + placeholder(values.size());
    values.push_back(std::to_string(std::max<std::int64_t>(offset, 0)));
    sql += " OFFSET " + placeholder(values.size());
    return shopEntries(sql, values);
}

std::optional<std::vector<ShopEntry>> ShopServer::entriesBefore(const JournalFilter& filter, const std::string& pcName,
                                                                const ShopEntry* after, std::int64_t limit)
{
    std::vector<std::string> values;
    std::string sql = std::string("SELECT ") + JournalColumns + ", seq FROM kvloader_journal" + whereClause(filter, pcName, values);
    // The row comparison follows the ORDER BY, so the page starts just past `after`, even where
    // entries share a time_utc, because seq breaks the tie.
    if (after) {
        values.push_back(after->entry.timeUtc);
        const std::string time = placeholder(values.size());
        values.push_back(std::to_string(after->seq));
        sql += " AND (time_utc, seq) < (" + time + ", " + placeholder(values.size()) + "::bigint)";
    }
    values.push_back(std::to_string(std::max<std::int64_t>(limit, 0)));
    sql += " ORDER BY time_utc DESC, seq DESC LIMIT " + placeholder(values.size());
    return shopEntries(sql, values);
}

// Walks every match newest first, in pages of 1000; 2500 entries give pages of 1000, 1000 and 500.
// Returns true when take stops the walk or a short page ends it, and false when a page fails.
bool ShopServer::forEachEntry(const JournalFilter& filter, const std::string& pcName, const std::function<bool(const ShopEntry&)>& take)
{
    constexpr std::int64_t Page = 1000;
    std::optional<ShopEntry> last;
    for (;;) {
        const auto page = entriesBefore(filter, pcName, last ? &*last : nullptr, Page);
        if (!page) return false;
        for (const ShopEntry& item : *page)
            if (!take(item)) return true;
        if (static_cast<std::int64_t>(page->size()) < Page) return true;
        // The key of the last row kept is where the next page begins.
        last = page->back();
    }
}

std::optional<std::vector<ShopEntry>> ShopServer::shopEntries(const std::string& sql, const std::vector<std::string>& values)
{
    const auto found = run(sql, values);
    if (!found) return std::nullopt;
    std::vector<ShopEntry> shown;
    for (int row = 0; row < found->rows(); ++row) {
        // Texts from the server are kept as the local journal keeps those
        // from outside: a few KB at the most.
        const auto field = [&](int column) { return boundedText(found->text(row, column), MaxShownFieldBytes); };
        ShopEntry item;
        item.pcId = field(0);
        item.pcName = field(2);
        JournalEntry& e = item.entry;
        e.id = found->number(row, 3);
        e.timeUtc = field(4);
        e.utcOffsetMinutes = static_cast<int>(found->number(row, 5));
        e.channel = field(6);
        e.direction = field(7);
        e.machine = field(8);
        e.localPath = field(9);
        e.remoteName = field(10);
        e.bytes = found->number(row, 11);
        e.expectedBytes = found->number(row, 12);
        e.sha256 = field(13);
        e.mode = field(14);
        e.access = field(15);
        e.result = field(16);
        e.message = field(17);
        e.durationMs = found->number(row, 18);
        item.seq = found->number(row, 19);
        shown.push_back(std::move(item));
    }
    return shown;
}

// Asks for one row more than MaxCount so that a longer list can be told apart from a full one, yet
// keeps at most MaxCount. Hex encoding keeps the bytes intact as text.
std::optional<std::vector<Machine>> ShopServer::machines(std::string* note)
{
    // No more rows, and no larger ones, than the copy kept on the PC holds.
    const auto found = run("SELECT encode(machine, 'hex') FROM kvloader_machines WHERE length(machine) <= $1 "
                           "ORDER BY position, name LIMIT $2",
                           {std::to_string(MaxMachineBytes), std::to_string(machines::MaxCount + 1)});
    if (!found) return std::nullopt;
    std::vector<Machine> list;
    for (int row = 0; row < found->rows() && list.size() < static_cast<std::size_t>(machines::MaxCount); ++row) {
        const std::optional<Machine> machine = machineFromFile(bytesOfHexText(found->text(row, 0)));
        // A row that is no machine of this loader's is left out.
        if (machine && !findMachine(list, machine->name) && machineFieldsProblem(*machine).empty()) list.push_back(*machine);
    }
    if (note) {
        note->clear();
        // More rows than MaxCount can only mean MaxCount + 1 came back.
        if (found->rows() > machines::MaxCount)
            *note = "на сервере цеха больше " + std::to_string(machines::MaxCount) + " станков: взяты первые " +
                    std::to_string(machines::MaxCount);
    }
    return list;
}

bool ShopServer::sendMachines(const PcIdentity& pc, const std::vector<Machine>& machines)
{
    // All machines are stored in one transaction, so a failure leaves the server's list as it was.
    if (!run("BEGIN", {})) return false;
    bool done = true;
    for (const Machine& machine : machines) {
        const std::optional<std::string> file = machineFile(machine);
        if (!file) {
            error_ = "станок " + machine.name + " не записан";
            done = false;
            break;
        }
        // A new name goes to the end (the highest position plus one); an existing name keeps its
        // position and takes the new file and sender.
        done = run("INSERT INTO kvloader_machines (name, position, machine, updated_by) "
                   "VALUES ($1, (SELECT coalesce(max(position), 0) + 1 FROM kvloader_machines), decode($2, 'hex'), $3) "
                   "ON CONFLICT (name) DO UPDATE SET machine = excluded.machine, updated_by = excluded.updated_by, "
                   "updated_at = now()",
                   {serverText(machine.name), hexText(*file), serverText(pc.name)}) != nullptr;
        if (!done) break;
    }
    if (done && run("COMMIT", {})) return true;
    // Saved before ROLLBACK, which would clear error_.
    const std::string why = error_;
    if (db_) run("ROLLBACK", {});
    error_ = why;
    return false;
}

std::optional<std::int64_t> ShopServer::count(const JournalFilter& filter, const std::string& pcName)
{
    std::vector<std::string> values;
    const auto found = run("SELECT count(*) FROM kvloader_journal" + whereClause(filter, pcName, values), values);
    // Anything other than one row is treated as the server not being able to say.
    if (!found || found->rows() != 1) return std::nullopt;
    return found->number(0, 0);
}

}  // namespace kv
