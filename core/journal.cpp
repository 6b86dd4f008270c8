#include "core/journal.h"

#include "core/randomid.h"
#include "core/settingslocation.h"
#include "core/text.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {
namespace {

constexpr int BusyTimeoutMs = 5000;

// What one entry keeps of a text that came from outside (a server's reply,
// a name, a path): enough to read, too little for one peer to fill the
// journal with a few replies.
constexpr std::size_t MaxFieldBytes = 4096;

const char* const ColumnNames[] = {"id", "time_utc", "utc_offset_minutes", "channel", "direction", "machine",
                                   "local_path", "remote_name", "bytes", "expected_bytes", "sha256", "mode",
                                   "access", "result", "message", "duration_ms"};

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
)sql";

const char* const SchemaUpkeep =
    // Entries are found by id (their order) and by the date they show,
    // which no index on the UTC time serves: an index would only double
    // every entry's writes.
    "DROP INDEX IF EXISTS entries_by_time;"
    "CREATE TABLE IF NOT EXISTS integrity_checks (checked_at INTEGER NOT NULL);"
    // Entries that wait for the shop's server, and what the journal keeps
    // of the last attempt to reach it.
    "CREATE TABLE IF NOT EXISTS shop_outbox (entry_id INTEGER PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS shop_state (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// A whole check reads every page of the file: it runs at most this often.
constexpr std::time_t IntegrityCheckEverySeconds = 24 * 60 * 60;

const char* const Columns =
    "id, time_utc, utc_offset_minutes, channel, direction, machine, local_path, remote_name, bytes, expected_bytes, "
    "sha256, mode, access, result, message, duration_ms";

// A prepared statement, finalized when it goes.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) { ::sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr); }
    // One of the journal's kept statements, reset for another use.
    explicit Statement(sqlite3_stmt* kept) : statement_(kept), owned_(false) { ::sqlite3_reset(kept); }
    // A kept statement is reset at once, so that no read stays open on it.
    ~Statement()
    {
        if (owned_)
            ::sqlite3_finalize(statement_);
        else
            ::sqlite3_reset(statement_);
    }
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
    bool owned_ = true;
};

bool execute(sqlite3* db, const char* sql) { return ::sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

}  // namespace

// The statements every entry runs, prepared once for the connection: an
// entry then costs no parsing.
class Journal::KeptStatements {
public:
    explicit KeptStatements(sqlite3* db) : db_(db) {}
    ~KeptStatements()
    {
        for (const auto& [sql, statement] : statements_) ::sqlite3_finalize(statement);
    }
    KeptStatements(const KeptStatements&) = delete;
    KeptStatements& operator=(const KeptStatements&) = delete;

    // The statement of `sql` (a literal), or null when it cannot be prepared.
    sqlite3_stmt* get(const char* sql)
    {
        for (const auto& [kept, statement] : statements_)
            if (kept == sql) return statement;
        sqlite3_stmt* statement = nullptr;
        if (::sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) return nullptr;
        statements_.emplace_back(sql, statement);
        return statement;
    }

private:
    sqlite3* db_;
    std::vector<std::pair<const char*, sqlite3_stmt*>> statements_;
};

namespace {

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

// A text cell a spreadsheet shows as text: one that begins like a formula
// gets a leading apostrophe.
std::string csvText(const std::string& text)
{
    const bool formulaLike = !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
    return csvField(formulaLike ? "'" + text : text);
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

Journal::Journal(std::string path, std::int64_t limitBytes, Use use) : path_(std::move(path)), limitBytes_(limitBytes)
{
    if (path_.empty()) {
        notice_ = "у пользователя нет домашней папки";
        return;
    }
    const std::filesystem::path requested(path_);
    std::error_code ignored;
    std::filesystem::create_directories(requested.parent_path().parent_path(), ignored);
    ::mkdir(requested.parent_path().c_str(), 0700);
    // Links above the journal's folder are the user's own (a home folder on
    // another disk); the folder they lead to must be private, and the
    // journal's own files must be plain files in it.
    const std::filesystem::path folder = std::filesystem::canonical(requested.parent_path(), ignored);
    if (ignored) {
        notice_ = "папка " + requested.parent_path().string() + " недоступна: " + ignored.message();
        return;
    }
    path_ = (folder / requested.filename()).string();
    if (std::string refusal = privateFolderRefusal(folder.string()); !refusal.empty()) {
        notice_ = refusal;
        return;
    }
    if (std::string odd = strangeFileRefusal(); !odd.empty()) {
        notice_ = odd;
        return;
    }
    if (!open()) return;
    const Opening opening = prepareSchema();
    if (opening == Opening::Damaged) {
        // A file that opens but is no journal, or a damaged one: kept aside,
        // never overwritten, and a new journal begun.
        if (setAside() && open() && prepareSchema() == Opening::Ready) carryWaitingFrom(setAsideAs_);
    } else if (opening == Opening::Unusable && use == Use::Read) {
        openForReadingOnly();
    }
}

Journal::~Journal() { closeDatabase(); }

void Journal::closeDatabase()
{
    kept_.reset();
    ::sqlite3_close(db_);
    db_ = nullptr;
}

std::string Journal::strangeFileRefusal() const
{
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string file = path_ + suffix;
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0 || S_ISREG(info.st_mode)) continue;
        return "журнал не открывается: " + file +
               (S_ISLNK(info.st_mode) ? " — символическая ссылка, а не файл журнала"
                                      : " — не обычный файл (папка, канал или устройство)");
    }
    return {};
}

bool Journal::open()
{
    closeDatabase();
    sqlite3* db = nullptr;
    const int opened = ::sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (opened != SQLITE_OK) {
        notice_ = "журнал " + path_ + " не открывается: " + (db ? ::sqlite3_errmsg(db) : ::sqlite3_errstr(opened));
        ::sqlite3_close(db);
        return false;
    }
    db_ = db;
    ::sqlite3_busy_timeout(db_, BusyTimeoutMs);
    // The write-ahead log stays when the journal is closed: folding it into
    // the file at every close would cost each kvtool run two forced writes.
    // SQLite folds it in as it grows, and at the next open if need be.
    ::sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return true;
}

bool Journal::hasOwnColumns() const
{
    Statement columns(db_, "PRAGMA table_info(entries)");
    std::size_t index = 0;
    while (columns.ok() && ::sqlite3_step(columns.get()) == SQLITE_ROW) {
        if (index >= std::size(ColumnNames) || columns.text(1) != ColumnNames[index]) return false;
        ++index;
    }
    return index == std::size(ColumnNames);
}

Journal::Opening Journal::prepareSchema()
{
    // Reading the schema is the first touch of the file: a damaged one fails here.
    const bool ready = execute(db_, "PRAGMA journal_mode=WAL") && execute(db_, "PRAGMA synchronous=NORMAL") && execute(db_, Schema);
    const bool ownTable = ready && hasOwnColumns();
    Opening opening = Opening::Ready;
    std::string reason;
    if (!ready) {
        const int code = ::sqlite3_errcode(db_);
        opening = code == SQLITE_NOTADB || code == SQLITE_CORRUPT ? Opening::Damaged : Opening::Unusable;
        reason = lastError();
    } else if (!ownTable) {
        // Another program's table of the same name: not this journal.
        opening = Opening::Damaged;
        reason = "в файле другая таблица entries";
    } else if (!execute(db_, SchemaUpkeep)) {
        opening = Opening::Unusable;
        reason = lastError();
    } else if (!endsReadable() || (integrityCheckDue() && !integrityHolds())) {
        opening = Opening::Damaged;
        reason = lastError();
    }
    if (opening != Opening::Ready) {
        notice_ = "журнал " + path_ + " не открывается: " + reason;
        closeDatabase();
    }
    return opening;
}

bool Journal::endsReadable() const
{
    // The first and the last entry: the pages on the table's two edges, a
    // handful whatever the journal's size.
    Statement ends(db_, "SELECT (SELECT min(id) FROM entries), (SELECT max(id) FROM entries)");
    return ends.ok() && ::sqlite3_step(ends.get()) == SQLITE_ROW;
}

bool Journal::integrityCheckDue() const
{
    Statement last(db_, "SELECT max(checked_at) FROM integrity_checks");
    if (!last.ok() || ::sqlite3_step(last.get()) != SQLITE_ROW || ::sqlite3_column_type(last.get(), 0) == SQLITE_NULL)
        return true;
    return std::time(nullptr) - last.number(0) >= IntegrityCheckEverySeconds;
}

bool Journal::integrityHolds()
{
    Statement check(db_, "PRAGMA quick_check");
    if (!check.ok() || ::sqlite3_step(check.get()) != SQLITE_ROW || check.text(0) != "ok") return false;
    Statement note(db_, "INSERT INTO integrity_checks (checked_at) VALUES (?1)");
    note.bind(1, static_cast<std::int64_t>(std::time(nullptr)));
    // Only the last check is kept; a journal that cannot note it is checked again next time.
    if (note.ok() && ::sqlite3_step(note.get()) == SQLITE_DONE)
        execute(db_, "DELETE FROM integrity_checks WHERE rowid <> last_insert_rowid()");
    return true;
}

void Journal::openForReadingOnly()
{
    // With exclusive locking SQLite keeps the write-ahead log's index in
    // memory instead of a shared file: nothing needs writing, so a journal
    // on a full disk can still be read.
    const std::string reason = notice_;
    if (open() && execute(db_, "PRAGMA locking_mode=EXCLUSIVE") && hasOwnColumns()) {
        notice_.clear();
        return;
    }
    notice_ = reason;
    closeDatabase();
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
    setAsideAs_ = error ? std::string() : aside;
    for (const char* companion : {"-wal", "-shm"}) {
        std::error_code ignored;
        std::filesystem::rename(path_ + companion, aside + companion, ignored);
    }
    // The notice says why the file could not be used, and what became of it.
    notice_ = error ? notice_ + "; файл не переименован: " + error.message()
                    : notice_ + "; он сохранён как " + aside + ", начат новый";
    return !error;
}

void Journal::carryWaitingFrom(const std::string& aside)
{
    if (aside.empty()) return;
    // As much as the damage lets be read; a file that is no journal at all
    // has nothing waiting.
    sqlite3* old = nullptr;
    if (::sqlite3_open_v2(aside.c_str(), &old, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        ::sqlite3_close(old);
        return;
    }
    std::vector<JournalEntry> waiting;
    {
        Statement query(old, std::string("SELECT ") + Columns +
                                 " FROM entries WHERE id IN (SELECT entry_id FROM shop_outbox) ORDER BY id");
        while (query.ok() && ::sqlite3_step(query.get()) == SQLITE_ROW) waiting.push_back(entryFrom(query));
    }
    ::sqlite3_close(old);
    std::size_t carried = 0;
    for (JournalEntry& entry : waiting) carried += write(entry, true) ? 1 : 0;
    if (!waiting.empty())
        notice_ += "; записей, что ждали отправки на сервер цеха, перенесено в новый журнал: " + std::to_string(carried) + " из " +
                   std::to_string(waiting.size());
}

std::string Journal::lastError() const { return db_ ? ::sqlite3_errmsg(db_) : std::string("нет базы"); }

bool Journal::record(JournalEntry& entry, bool forShop)
{
    if (!db_) return false;
    if (write(entry, forShop)) return true;
    // Damage the daily check has not seen yet shows here: the file is set
    // aside, a new journal begun, and the entry written there.
    if (writeError_ != SQLITE_CORRUPT && writeError_ != SQLITE_NOTADB) return false;
    closeDatabase();
    notice_ = "журнал " + path_ + " повреждён: " + ::sqlite3_errstr(writeError_);
    if (!setAside() || !open() || prepareSchema() != Opening::Ready) return false;
    carryWaitingFrom(setAsideAs_);
    return write(entry, forShop);
}

namespace {

// Runs a kept statement that returns no rows.
bool run(sqlite3_stmt* statement)
{
    if (!statement) return false;
    const Statement once(statement);
    return ::sqlite3_step(once.get()) == SQLITE_DONE;
}

}  // namespace

bool Journal::write(JournalEntry& entry, bool forShop)
{
    writeError_ = SQLITE_OK;
    if (entry.timeUtc.empty()) stampNow(entry);
    for (std::string* outside : {&entry.machine, &entry.localPath, &entry.remoteName, &entry.message})
        *outside = boundedText(*outside, MaxFieldBytes);
    if (!kept_) kept_ = std::make_unique<KeptStatements>(db_);
    if (!run(kept_->get("BEGIN IMMEDIATE"))) {
        notice_ = "запись в журнал не удалась: " + lastError();
        writeError_ = ::sqlite3_errcode(db_);
        return false;
    }
    sqlite3_stmt* const insert = kept_->get(
        "INSERT INTO entries (time_utc, utc_offset_minutes, channel, direction, machine, local_path, remote_name, "
        "bytes, expected_bytes, sha256, mode, access, result, message, duration_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
    bool written = insert != nullptr;
    if (written) {
        Statement add(insert);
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
    }
    if (written) {
        entry.id = ::sqlite3_last_insert_rowid(db_);
        sqlite3_stmt* const queued = forShop ? kept_->get("INSERT INTO shop_outbox (entry_id) VALUES (?1)") : nullptr;
        if (forShop && queued) {
            Statement queue(queued);
            queue.bind(1, entry.id);
            written = ::sqlite3_step(queue.get()) == SQLITE_DONE;
        }
        written = written && (!forShop || queued);
    }
    if (written) {
        trimToLimit();
        written = run(kept_->get("COMMIT"));
    }
    if (!written) {
        notice_ = "запись в журнал не удалась: " + lastError();
        writeError_ = ::sqlite3_errcode(db_);
        execute(db_, "ROLLBACK");
    }
    return written;
}

void Journal::trimToLimit()
{
    const auto used = [&] {
        sqlite3_stmt* const query = kept_->get("SELECT (page_count - freelist_count) * page_size "
                                               "FROM pragma_page_count(), pragma_freelist_count(), pragma_page_size()");
        if (!query) return std::int64_t{0};
        Statement pages(query);
        return ::sqlite3_step(pages.get()) == SQLITE_ROW ? pages.number(0) : 0;
    };
    // The oldest entries go, a twentieth at a time; the newest stays. While
    // failures make up more than a tenth of the journal (a few in a shop's
    // ordinary day), failures go first: a peer that fails on purpose, again
    // and again, flushes its own entries and not the history of what was done.
    while (used() > limitBytes_) {
        // An entry that waits for the shop's server stays until it went.
        const std::int64_t count = singleNumber(db_, "SELECT count(*) FROM entries WHERE id NOT IN (SELECT entry_id FROM shop_outbox)");
        if (count <= 1) return;
        const std::int64_t notDone = singleNumber(db_, "SELECT count(*) FROM entries WHERE result <> 'done' "
                                                       "AND id NOT IN (SELECT entry_id FROM shop_outbox)");
        const bool failuresFirst = notDone * 10 > count;
        Statement drop(db_, failuresFirst ? "DELETE FROM entries WHERE id IN (SELECT id FROM entries WHERE result <> 'done' "
                                            "AND id < (SELECT max(id) FROM entries) "
                                            "AND id NOT IN (SELECT entry_id FROM shop_outbox) ORDER BY id LIMIT ?1)"
                                          : "DELETE FROM entries WHERE id IN (SELECT id FROM entries "
                                            "WHERE id NOT IN (SELECT entry_id FROM shop_outbox) ORDER BY id LIMIT ?1)");
        drop.bind(1, std::max<std::int64_t>(1, (failuresFirst ? notDone : count) / 20));
        if (::sqlite3_step(drop.get()) != SQLITE_DONE || ::sqlite3_changes(db_) == 0) return;
    }
}

namespace {

// The WHERE clause of a filter, with the values it binds in order.
std::string whereClause(const JournalFilter& filter, std::vector<std::string>& values)
{
    std::string sql = " WHERE 1";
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
    // The date an entry shows: its own local time.
    const char* const shownDate = "date(time_utc, utc_offset_minutes || ' minutes')";
    if (!filter.since.empty()) where(std::string(shownDate) + " >= ?", filter.since);
    if (!filter.until.empty()) where(std::string(shownDate) + " <= ?", filter.until);
    return sql;
}

}  // namespace

std::int64_t Journal::count(const JournalFilter& filter) const
{
    if (!db_) return 0;
    std::vector<std::string> values;
    const std::string where = whereClause(filter, values);
    Statement query(db_, "SELECT count(*) FROM entries" + where);
    if (!query.ok()) return 0;
    for (std::size_t i = 0; i < values.size(); ++i) const_cast<Statement&>(query).bind(static_cast<int>(i + 1), values[i]);
    return ::sqlite3_step(query.get()) == SQLITE_ROW ? query.number(0) : 0;
}

bool Journal::forEachEntry(const JournalFilter& filter, std::int64_t offset, std::int64_t limit,
                           const std::function<bool(const JournalEntry&)>& take) const
{
    if (!db_) return false;
    std::vector<std::string> values;
    const std::string where = whereClause(filter, values);
    Statement query(db_, std::string("SELECT ") + Columns + " FROM entries" + where + " ORDER BY id DESC LIMIT ?" +
                             std::to_string(values.size() + 1) + " OFFSET ?" + std::to_string(values.size() + 2));
    if (!query.ok()) return false;
    auto& bound = const_cast<Statement&>(query);
    for (std::size_t i = 0; i < values.size(); ++i) bound.bind(static_cast<int>(i + 1), values[i]);
    bound.bind(static_cast<int>(values.size() + 1), limit);
    bound.bind(static_cast<int>(values.size() + 2), std::max<std::int64_t>(offset, 0));
    int step = SQLITE_ROW;
    while ((step = ::sqlite3_step(query.get())) == SQLITE_ROW)
        if (!take(entryFrom(query))) return true;
    return step == SQLITE_DONE;
}

std::vector<JournalEntry> Journal::entries(const JournalFilter& filter, std::int64_t offset, std::int64_t limit) const
{
    std::vector<JournalEntry> found;
    forEachEntry(filter, offset, limit, [&found](const JournalEntry& entry) {
        found.push_back(entry);
        return true;
    });
    return found;
}

std::vector<JournalEntry> Journal::waitingForShop(std::int64_t limit) const
{
    std::vector<JournalEntry> waiting;
    if (!db_) return waiting;
    Statement query(db_, std::string("SELECT ") + Columns +
                             " FROM entries WHERE id IN (SELECT entry_id FROM shop_outbox) ORDER BY id LIMIT ?1");
    if (!query.ok()) return waiting;
    const_cast<Statement&>(query).bind(1, limit);
    while (::sqlite3_step(query.get()) == SQLITE_ROW) waiting.push_back(entryFrom(query));
    return waiting;
}

std::int64_t Journal::waitingForShopCount() const
{
    return db_ ? singleNumber(db_, "SELECT count(*) FROM shop_outbox") : 0;
}

bool Journal::markSentToShop(const std::vector<std::int64_t>& ids)
{
    if (!db_ || !execute(db_, "BEGIN IMMEDIATE")) return false;
    Statement sent(db_, "DELETE FROM shop_outbox WHERE entry_id = ?1");
    bool done = sent.ok();
    for (std::size_t i = 0; done && i < ids.size(); ++i) {
        ::sqlite3_reset(sent.get());
        sent.bind(1, ids[i]);
        done = ::sqlite3_step(sent.get()) == SQLITE_DONE;
    }
    if (done && execute(db_, "COMMIT")) return true;
    execute(db_, "ROLLBACK");
    return false;
}

std::int64_t Journal::queueAllForShop()
{
    if (!db_ || !execute(db_, "INSERT OR IGNORE INTO shop_outbox (entry_id) SELECT id FROM entries")) return -1;
    return ::sqlite3_changes64(db_);
}

std::string Journal::identity()
{
    if (!db_) return {};
    // Two processes asking at once keep the first one made.
    Statement made(db_, "INSERT INTO shop_state (key, value) VALUES ('journal_id', ?1) ON CONFLICT(key) DO NOTHING");
    const std::string fresh = randomHex(16);
    if (!made.ok() || fresh.empty()) return {};
    made.bind(1, fresh);
    if (::sqlite3_step(made.get()) != SQLITE_DONE) return {};
    return shopState("journal_id");
}

std::string Journal::renewIdentity()
{
    const std::string fresh = randomHex(16);
    return !fresh.empty() && setShopState("journal_id", fresh) ? fresh : std::string();
}

std::string Journal::shopState(const std::string& key) const
{
    if (!db_) return {};
    Statement query(db_, "SELECT value FROM shop_state WHERE key = ?1");
    if (!query.ok()) return {};
    const_cast<Statement&>(query).bind(1, key);
    return ::sqlite3_step(query.get()) == SQLITE_ROW ? query.text(0) : std::string();
}

bool Journal::setShopState(const std::string& key, const std::string& value)
{
    if (!db_) return false;
    Statement write(db_, "INSERT INTO shop_state (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2");
    if (!write.ok()) return false;
    write.bind(1, key);
    write.bind(2, value);
    return ::sqlite3_step(write.get()) == SQLITE_DONE;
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

std::string journalCsvCell(const std::string& text) { return csvText(text); }

std::string journalCsvHeader()
{
    return "time_utc,utc_offset_minutes,channel,direction,machine,local_path,remote_name,bytes,expected_bytes,sha256,mode,"
           "access,result,message,duration_ms\r\n";
}

std::string journalCsvLine(const JournalEntry& e)
{
    std::string line;
    for (const std::string& field :
         {csvText(e.timeUtc), std::to_string(e.utcOffsetMinutes), csvText(e.channel), csvText(e.direction), csvText(e.machine),
          csvText(e.localPath), csvText(e.remoteName), std::to_string(e.bytes), std::to_string(e.expectedBytes),
          csvText(e.sha256), csvText(e.mode), csvText(e.access), csvText(e.result), csvText(e.message),
          std::to_string(e.durationMs)}) {
        line += field;
        line += ',';
    }
    line.back() = '\r';
    line += '\n';
    return line;
}

std::string journalCsv(const std::vector<JournalEntry>& entries)
{
    std::string csv = journalCsvHeader();
    for (const JournalEntry& e : entries) csv += journalCsvLine(e);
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
