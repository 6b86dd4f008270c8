#include "core/journal.h"

#include "core/settingslocation.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {
namespace {

constexpr int BusyTimeoutMs = 5000;

const char* const Schema = R"sql(
CREATE TABLE IF NOT EXISTS entries (
    id INTEGER PRIMARY KEY,
    time_utc TEXT NOT NULL,
    utc_offset_minutes INTEGER NOT NULL,
    channel TEXT NOT NULL,
    direction TEXT NOT NULL,
    machine TEXT NOT NULL,
    local_path TEXT NOT NULL,
    remote_name TEXT NOT NULL,
    bytes INTEGER NOT NULL,
    expected_bytes INTEGER NOT NULL,
    sha256 TEXT NOT NULL,
    mode TEXT NOT NULL,
    access TEXT NOT NULL,
    result TEXT NOT NULL,
    message TEXT NOT NULL,
    duration_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS entries_by_time ON entries (time_utc);
)sql";

const char* const Columns =
    "id, time_utc, utc_offset_minutes, channel, direction, machine, local_path, remote_name, bytes, expected_bytes, "
    "sha256, mode, access, result, message, duration_ms";

// A prepared statement, finalized when it goes.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) { ::sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr); }
    ~Statement() { ::sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return statement_ != nullptr; }
    sqlite3_stmt* get() const { return statement_; }
    void bind(int index, const std::string& text)
    {
        ::sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bind(int index, std::int64_t number) { ::sqlite3_bind_int64(statement_, index, number); }
    std::string text(int column) const
    {
        const auto* bytes = reinterpret_cast<const char*>(::sqlite3_column_text(statement_, column));
        return bytes ? std::string(bytes, static_cast<std::size_t>(::sqlite3_column_bytes(statement_, column))) : std::string();
    }
    std::int64_t number(int column) const { return ::sqlite3_column_int64(statement_, column); }

private:
    sqlite3_stmt* statement_ = nullptr;
};

bool execute(sqlite3* db, const char* sql) { return ::sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

std::int64_t singleNumber(sqlite3* db, const char* sql)
{
    Statement query(db, sql);
    return query.ok() && ::sqlite3_step(query.get()) == SQLITE_ROW ? query.number(0) : 0;
}

JournalEntry entryFrom(const Statement& row)
{
    JournalEntry entry;
    entry.id = row.number(0);
    entry.timeUtc = row.text(1);
    entry.utcOffsetMinutes = static_cast<int>(row.number(2));
    entry.channel = row.text(3);
    entry.direction = row.text(4);
    entry.machine = row.text(5);
    entry.localPath = row.text(6);
    entry.remoteName = row.text(7);
    entry.bytes = row.number(8);
    entry.expectedBytes = row.number(9);
    entry.sha256 = row.text(10);
    entry.mode = row.text(11);
    entry.access = row.text(12);
    entry.result = row.text(13);
    entry.message = row.text(14);
    entry.durationMs = row.number(15);
    return entry;
}

// A LIKE pattern finding `text` anywhere, its own % and _ taken literally.
std::string containing(const std::string& text)
{
    std::string pattern = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
    }
    return pattern + "%";
}

std::string csvField(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// The present time as the journal keeps it.
void stampNow(JournalEntry& entry)
{
    const std::time_t now = std::time(nullptr);
    std::tm utc {}, local {};
    ::gmtime_r(&now, &utc);
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    entry.timeUtc = text;
    entry.utcOffsetMinutes = static_cast<int>(local.tm_gmtoff / 60);
}

}  // namespace

std::string Journal::defaultPath()
{
    std::string dataHome;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        dataHome = xdg;
    else if (const std::string home = homeFolder(); !home.empty())
        dataHome = home + "/.local/share";
    else
        return {};
    return dataHome + "/kvloader/journal.sqlite3";
}

Journal::Journal(std::string path, std::int64_t limitBytes) : path_(std::move(path)), limitBytes_(limitBytes)
{
    if (path_.empty()) {
        notice_ = "у пользователя нет домашней папки";
        return;
    }
    const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
    std::error_code ignored;
    std::filesystem::create_directories(folder.parent_path(), ignored);
    ::mkdir(folder.c_str(), 0700);
    if (std::string refusal = privateFolderRefusal(folder.string()); !refusal.empty()) {
        notice_ = refusal;
        return;
    }
    if (!open() || prepareSchema() != Opening::Damaged) return;
    // A file that opens but is no journal, or a damaged one: kept aside,
    // never overwritten, and a new journal begun.
    if (setAside() && open()) prepareSchema();
}

Journal::~Journal() { ::sqlite3_close(db_); }

bool Journal::open()
{
    ::sqlite3_close(db_);
    db_ = nullptr;
    sqlite3* db = nullptr;
    const int opened = ::sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (opened != SQLITE_OK) {
        notice_ = "журнал " + path_ + " не открывается: " + (db ? ::sqlite3_errmsg(db) : ::sqlite3_errstr(opened));
        ::sqlite3_close(db);
        return false;
    }
    db_ = db;
    ::sqlite3_busy_timeout(db_, BusyTimeoutMs);
    return true;
}

Journal::Opening Journal::prepareSchema()
{
    // Reading the schema is the first touch of the file: a damaged one fails here.
    const bool ready = execute(db_, "PRAGMA journal_mode=WAL") && execute(db_, "PRAGMA synchronous=FULL") && execute(db_, Schema);
    Opening opening = Opening::Ready;
    if (!ready) {
        const int code = ::sqlite3_errcode(db_);
        opening = code == SQLITE_NOTADB || code == SQLITE_CORRUPT ? Opening::Damaged : Opening::Unusable;
    } else {
        Statement check(db_, "PRAGMA quick_check");
        if (!check.ok() || ::sqlite3_step(check.get()) != SQLITE_ROW || check.text(0) != "ok") opening = Opening::Damaged;
    }
    if (opening != Opening::Ready) {
        notice_ = "журнал " + path_ + " не открывается: " + lastError();
        ::sqlite3_close(db_);
        db_ = nullptr;
    }
    return opening;
}

bool Journal::setAside()
{
    const std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::gmtime(&now));
    const std::string base = path_ + ".damaged-" + stamp;
    std::string aside = base;
    for (int n = 1; ::access(aside.c_str(), F_OK) == 0; ++n) aside = base + '-' + std::to_string(n);
    std::error_code error;
    std::filesystem::rename(path_, aside, error);
    for (const char* companion : {"-wal", "-shm"}) {
        std::error_code ignored;
        std::filesystem::rename(path_ + companion, aside + companion, ignored);
    }
    notice_ = error ? "журнал " + path_ + " повреждён и не переименован: " + error.message()
                    : "журнал " + path_ + " был повреждён: он сохранён как " + aside + ", начат новый";
    return !error;
}

std::string Journal::lastError() const { return db_ ? ::sqlite3_errmsg(db_) : std::string("нет базы"); }

bool Journal::record(JournalEntry& entry)
{
    if (!db_) return false;
    if (entry.timeUtc.empty()) stampNow(entry);
    if (!execute(db_, "BEGIN IMMEDIATE")) {
        notice_ = "запись в журнал не удалась: " + lastError();
        return false;
    }
    Statement add(db_, "INSERT INTO entries (time_utc, utc_offset_minutes, channel, direction, machine, local_path, remote_name, "
                       "bytes, expected_bytes, sha256, mode, access, result, message, duration_ms) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
    bool written = add.ok();
    if (written) {
        add.bind(1, entry.timeUtc);
        add.bind(2, static_cast<std::int64_t>(entry.utcOffsetMinutes));
        add.bind(3, entry.channel);
        add.bind(4, entry.direction);
        add.bind(5, entry.machine);
        add.bind(6, entry.localPath);
        add.bind(7, entry.remoteName);
        add.bind(8, entry.bytes);
        add.bind(9, entry.expectedBytes);
        add.bind(10, entry.sha256);
        add.bind(11, entry.mode);
        add.bind(12, entry.access);
        add.bind(13, entry.result);
        add.bind(14, entry.message);
        add.bind(15, entry.durationMs);
        written = ::sqlite3_step(add.get()) == SQLITE_DONE;
    }
    if (written) {
        entry.id = ::sqlite3_last_insert_rowid(db_);
        trimToLimit();
        written = execute(db_, "COMMIT");
    }
    if (!written) {
        notice_ = "запись в журнал не удалась: " + lastError();
        execute(db_, "ROLLBACK");
    }
    return written;
}

void Journal::trimToLimit()
{
    const std::int64_t pageSize = singleNumber(db_, "PRAGMA page_size");
    const auto used = [&] {
        return (singleNumber(db_, "PRAGMA page_count") - singleNumber(db_, "PRAGMA freelist_count")) * pageSize;
    };
    // The oldest entries go, a twentieth of them at a time; the newest stays.
    while (used() > limitBytes_) {
        const std::int64_t count = singleNumber(db_, "SELECT count(*) FROM entries");
        if (count <= 1) return;
        Statement drop(db_, "DELETE FROM entries WHERE id IN (SELECT id FROM entries ORDER BY id LIMIT ?1)");
        drop.bind(1, std::max<std::int64_t>(1, count / 20));
        if (::sqlite3_step(drop.get()) != SQLITE_DONE) return;
    }
}

std::vector<JournalEntry> Journal::entries(const JournalFilter& filter) const
{
    std::vector<JournalEntry> found;
    if (!db_) return found;
    std::string sql = std::string("SELECT ") + Columns + " FROM entries WHERE 1";
    std::vector<std::string> values;
    const auto where = [&](const std::string& condition, const std::string& value) {
        values.push_back(value);
        sql += " AND " + condition;
    };
    if (!filter.text.empty()) {
        const std::string pattern = containing(filter.text);
        values.insert(values.end(), 5, pattern);
        sql += " AND (machine LIKE ? ESCAPE '\\' OR local_path LIKE ? ESCAPE '\\' OR remote_name LIKE ? ESCAPE '\\'"
               " OR message LIKE ? ESCAPE '\\' OR sha256 LIKE ? ESCAPE '\\')";
    }
    if (!filter.machine.empty()) where("machine LIKE ? ESCAPE '\\'", containing(filter.machine));
    if (!filter.channel.empty()) where("channel = ?", filter.channel);
    if (filter.result == "not done")
        sql += " AND result <> 'done'";
    else if (!filter.result.empty())
        where("result = ?", filter.result);
    if (!filter.since.empty()) where("time_utc >= ?", filter.since);
    if (!filter.until.empty()) where("time_utc < ?", filter.until + "T99");
    sql += " ORDER BY id DESC";
    Statement query(db_, sql);
    if (!query.ok()) return found;
    for (std::size_t i = 0; i < values.size(); ++i) const_cast<Statement&>(query).bind(static_cast<int>(i + 1), values[i]);
    while (::sqlite3_step(query.get()) == SQLITE_ROW) found.push_back(entryFrom(query));
    return found;
}

std::string Journal::oldestTime() const
{
    if (!db_) return {};
    Statement query(db_, "SELECT time_utc FROM entries ORDER BY id LIMIT 1");
    return query.ok() && ::sqlite3_step(query.get()) == SQLITE_ROW ? query.text(0) : std::string();
}

std::vector<std::string> Journal::machines() const
{
    std::vector<std::string> names;
    if (!db_) return names;
    Statement query(db_, "SELECT DISTINCT machine FROM entries ORDER BY machine");
    while (query.ok() && ::sqlite3_step(query.get()) == SQLITE_ROW) names.push_back(query.text(0));
    return names;
}

std::string journalCsv(const std::vector<JournalEntry>& entries)
{
    std::string csv =
        "time_utc,utc_offset_minutes,channel,direction,machine,local_path,remote_name,bytes,expected_bytes,sha256,mode,access,"
        "result,message,duration_ms\r\n";
    for (const JournalEntry& e : entries) {
        for (const std::string& field :
             {e.timeUtc, std::to_string(e.utcOffsetMinutes), e.channel, e.direction, e.machine, e.localPath, e.remoteName,
              std::to_string(e.bytes), std::to_string(e.expectedBytes), e.sha256, e.mode, e.access, e.result, e.message,
              std::to_string(e.durationMs)})
            csv += csvField(field) + ',';
        csv.back() = '\r';
        csv += '\n';
    }
    return csv;
}

JournalRecord::JournalRecord(std::string channel, std::string direction, std::string machine)
    : started_(std::chrono::steady_clock::now())
{
    stampNow(entry);
    entry.channel = std::move(channel);
    entry.direction = std::move(direction);
    entry.machine = std::move(machine);
}

JournalEntry& JournalRecord::finish(const char* result, std::string message)
{
    entry.result = result;
    entry.message = std::move(message);
    entry.durationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
    return entry;
}

}  // namespace kv
