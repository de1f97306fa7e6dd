#include "core/store/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <unordered_map>

#include "core/base/guarded.h"

namespace brelvane {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

// The kind a caller acts on for an SQLite result code.
ErrorKind kindOf(int rc) {
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
      return rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY
                 ? ErrorKind::Exists
                 : ErrorKind::Invalid;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorKind::Busy;
    case SQLITE_INTERRUPT:
      return ErrorKind::Cancelled;
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_READONLY:
    // SQLite says no more than "unable to open": for a file whose folders and file were made a
    // moment before, that is the permissions of the file or its folder.
    case SQLITE_CANTOPEN:
      return ErrorKind::Denied;
    case SQLITE_FULL:
      return ErrorKind::Full;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ErrorKind::Damaged;
    default:
      return ErrorKind::Io;
  }
}

// SQLite takes lengths as int; longer texts are refused rather than cut.
bool fitsInt(size_t size) {
  return size <= static_cast<size_t>(INT_MAX);
}

// A null pointer would bind NULL; an empty text must stay an empty text.
const char* nonNull(std::string_view text) {
  return text.data() ? text.data() : "";
}

// The damage met per database file. Kept process-wide because the statement that meets it may
// run on any of the store's connections, and each reports with its own handle.
Guarded<std::unordered_map<std::string, std::string>>& damageBook() {
  static auto* book = new Guarded<std::unordered_map<std::string, std::string>>();
  return *book;
}

void noteDamage(sqlite3* db, const std::string& message) {
  const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
  if (!file || !*file) return;
  Locked(damageBook())->emplace(file, message);  // the first one is kept
}

// An error of the connection for a result code, remembered when it tells of damage.
Error errorOf(sqlite3* db, int rc, std::string message) {
  Error error = Fail(kindOf(rc), std::move(message));
  if (error.kind == ErrorKind::Damaged) noteDamage(db, error.message);
  return error;
}

}  // namespace

std::optional<std::string> DamageOf(std::string_view file) {
  Locked book(damageBook());
  auto found = book->find(std::string(file));
  if (found == book->end()) return std::nullopt;
  return found->second;
}

void ForgetDamage(std::string_view file) {
  Locked(damageBook())->erase(std::string(file));
}

Error DatabaseClosed() {
  return Fail(ErrorKind::Io, "database is closed");
}

Error SqliteError(sqlite3* db) {
  if (!db) return DatabaseClosed();
  return errorOf(db, sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

std::string SqliteURI(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  uri.reserve(uri.size() + path.size() * 3);
  for (unsigned char c : path) {
    if (isUnreserved(c)) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 15]);
    }
  }
  return uri;
}

int64_t ChangesOf(sqlite3* db) {
  return db ? sqlite3_changes64(db) : 0;
}
int64_t LastInsertIDOf(sqlite3* db) {
  return db ? sqlite3_last_insert_rowid(db) : 0;
}

// ---- Database ----

Database::~Database() {
  Close();
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    Close();
    db_ = std::exchange(other.db_, nullptr);
    logPages_ = std::move(other.logPages_);
    busyTimeout_ = other.busyTimeout_;
  }
  return *this;
}

Result<Database> Database::Open(std::string_view path, const char* vfs) {
  sqlite3* raw = nullptr;
  const std::string uri = SqliteURI(path);
  // NOMUTEX: every connection has one owner that serialises its use.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(uri.c_str(), &raw, flags, vfs);
  Database db(raw);
  if (rc != SQLITE_OK) {
    if (!raw) return Fail(kindOf(rc), sqlite3_errstr(rc));
    return SqliteError(raw);
  }
  // The journal_mode pragma is also the first read of the file, so a file that is not a
  // database, or cannot be read, fails here rather than at the first real statement.
  Result<void> pragmas = db.ExecScript(
      "PRAGMA busy_timeout=5000;"
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=NORMAL;");
  BV_RETURN_IF_ERROR(pragmas);
  return db;
}

std::string Database::FileName() const {
  const char* file = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
  return file ? std::string(file) : std::string();
}

void Database::Close() {
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
  logPages_.reset();
}

void Database::TakeOverCheckpoints() {
  if (!db_) return;
  if (!logPages_) logPages_ = std::make_unique<LogCounts>();
  // Replaces SQLite's own hook, which is what checkpoints at commit.
  sqlite3_wal_hook(
      db_,
      [](void* pages, sqlite3*, const char*, int inLog) {
        auto* counts = static_cast<LogCounts*>(pages);
        counts->uncopied = inLog;
        counts->frames = inLog;
        return SQLITE_OK;
      },
      logPages_.get());
}

int64_t Database::PagesWritten() const {
  int current = 0, highest = 0;
  if (!db_ ||
      sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 0) != SQLITE_OK) {
    return 0;
  }
  return current;
}

Result<void> Database::Checkpoint() {
  if (!db_) return DatabaseClosed();
  int inLog = 0, copied = 0;
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &inLog, &copied);
  if (rc != SQLITE_OK) return SqliteError(db_);
  // A reader still on an older snapshot keeps the rest in the log for the next time.
  if (logPages_) logPages_->uncopied = inLog > copied ? inLog - copied : 0;
  return Ok();
}

Result<void> Database::CheckpointToRestart(std::chrono::milliseconds wait) {
  if (!db_) return DatabaseClosed();
  const std::chrono::milliseconds usual = busyTimeout_;
  RetryWhenBusy(wait);
  int inLog = 0, copied = 0;
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_RESTART, &inLog, &copied);
  Result<void> done = rc == SQLITE_OK ? Ok() : Result<void>(SqliteError(db_));
  RetryWhenBusy(usual);
  if (logPages_) logPages_->uncopied = inLog > copied ? inLog - copied : 0;
  return done;
}

void Database::ReleaseMemory() {
  if (db_) sqlite3_db_release_memory(db_);
}

void Database::RetryWhenBusy(std::chrono::milliseconds timeout) {
  if (!db_) return;
  busyTimeout_ = timeout;
  const auto tries = static_cast<intptr_t>(std::max<int64_t>(timeout.count(), 0));
  sqlite3_busy_handler(
      db_,
      [](void* limit, int tried) {
        if (tried >= static_cast<int>(reinterpret_cast<intptr_t>(limit))) return 0;
        sqlite3_sleep(1);
        return 1;
      },
      reinterpret_cast<void*>(tries));
}

Result<void> Database::ExecScript(const std::string& sql) {
  if (!db_) return DatabaseClosed();
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return Ok();
  // The extended code: sqlite3_exec returns the primary one, which hides a unique key's Exists.
  Error error = errorOf(db_, sqlite3_extended_errcode(db_), message ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return error;
}

Result<Statement> Database::Prepare(std::string_view sql) {
  if (!db_) return DatabaseClosed();
  if (!fitsInt(sql.size())) return Fail(ErrorKind::Invalid, "statement too long");
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, nonNull(sql), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return SqliteError(db_);
  }
  if (!st) return Fail(ErrorKind::Invalid, "empty statement");
  return Statement(db_, st);
}

// ---- Statement ----

Statement::~Statement() {
  if (st_) sqlite3_finalize(st_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (st_) sqlite3_finalize(st_);
    db_ = std::exchange(other.db_, nullptr);
    st_ = std::exchange(other.st_, nullptr);
  }
  return *this;
}

Result<void> Statement::check(int rc) const {
  if (rc == SQLITE_OK) return Ok();
  return SqliteError(db_);
}

Result<void> Statement::Bind(int index, int64_t value) {
  return check(sqlite3_bind_int64(st_, index, value));
}

Result<void> Statement::Bind(int index, std::string_view text) {
  if (!fitsInt(text.size())) return Fail(ErrorKind::Invalid, "text too long");
  return check(sqlite3_bind_text(st_, index, nonNull(text), static_cast<int>(text.size()),
                                 SQLITE_TRANSIENT));
}

Result<void> Statement::BindBorrowed(int index, std::string_view text) {
  if (!fitsInt(text.size())) return Fail(ErrorKind::Invalid, "text too long");
  return check(
      sqlite3_bind_text(st_, index, nonNull(text), static_cast<int>(text.size()), SQLITE_STATIC));
}

Result<void> Statement::Bind(int index, std::nullptr_t) {
  return check(sqlite3_bind_null(st_, index));
}

Result<bool> Statement::Step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return SqliteError(db_);
}

void Statement::Reset() {
  sqlite3_reset(st_);
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(st_, column) == SQLITE_NULL;
}

int64_t Statement::Int64(int column) const {
  return sqlite3_column_int64(st_, column);
}

std::string Statement::Text(int column) const {
  // Text first, then its length: the order SQLite documents for a stable pointer.
  const unsigned char* text = sqlite3_column_text(st_, column);
  int size = sqlite3_column_bytes(st_, column);
  if (!text || size <= 0) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

std::optional<std::string> Statement::OptText(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Text(column);
}

std::optional<int64_t> Statement::OptInt64(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Int64(column);
}

// ---- Transaction ----

Transaction::~Transaction() {
  if (!db_ || !db_->IsOpen()) return;
  // SQLite may already have rolled back on its own (a full disk, an I/O error).
  if (sqlite3_get_autocommit(db_->handle()) == 0) {
    sqlite3_exec(db_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

Result<Transaction> Transaction::Begin(Database& db, Mode mode) {
  Result<void> begun = db.ExecScript(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  BV_RETURN_IF_ERROR(begun);
  return Transaction(&db);
}

Result<void> Transaction::Commit() {
  if (!db_) return Fail(ErrorKind::Invalid, "transaction is not active");
  Result<void> committed = db_->ExecScript("COMMIT");
  if (committed) db_ = nullptr;
  return committed;
}

}  // namespace brelvane
