// Our small RAII layer over SQLite: a connection, a prepared statement, a transaction, and the
// generic row reader. Errors come back as values carrying SQLite's own message unchanged, with a
// kind from its result code (a broken UNIQUE constraint is Exists, a busy database Busy). Text is
// always bound with its explicit length (so embedded NULs and bytes that are not UTF-8 are stored
// as given) and an empty text stays an empty text, never NULL.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace brelvane {

// "file:" and the path with every byte outside A-Z a-z 0-9 - . _ ~ / percent-encoded, so "?",
// "#" or "%" in a folder name can never turn into URI parameters.
std::string SqliteURI(std::string_view path);

class Statement;

// What every operation on a closed database (or one a reader pool has closed) fails with:
// "database is closed", kind Io.
Error DatabaseClosed();

// The connection's last error: SQLite's text, with the kind for its result code (a unique
// constraint Exists, busy or locked Busy, interrupted Cancelled, refused or read-only Denied, a
// damaged file or one that is no database Damaged, otherwise Io); DatabaseClosed() for no
// connection. A Damaged error is also remembered for the connection's file (DamageOf).
Error SqliteError(sqlite3* db);

// The first damage (SQLite's text) that any statement of any connection met in the database
// file, by the name SQLite gives it (Database::FileName), or none. Remembered for the life of
// the process, or until ForgetDamage: a damaged page stays damaged until the data on it is
// dropped, whichever connection reads it next.
std::optional<std::string> DamageOf(std::string_view file);
void ForgetDamage(std::string_view file);

// Details the templates below need.
int64_t ChangesOf(sqlite3* db);
int64_t LastInsertIDOf(sqlite3* db);

// The outcome of one write: rows changed and the last inserted row id of the connection.
struct ExecResult {
  int64_t Changes = 0;
  int64_t LastInsertID = 0;
};

// One connection. Not safe for concurrent use: its owner serialises access.
class Database {
 public:
  Database() = default;
  ~Database();
  Database(Database&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        logPages_(std::move(other.logPages_)),
        busyTimeout_(other.busyTimeout_) {}
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (creating when absent) the file at path through its URI name and applies, in order,
  // busy_timeout 5000, journal_mode WAL and synchronous NORMAL. vfs names a registered SQLite
  // VFS; null is the default one.
  static Result<Database> Open(std::string_view path, const char* vfs = nullptr);

  bool IsOpen() const { return db_ != nullptr; }
  void Close();
  // The database file's full name as SQLite knows it; empty when closed.
  std::string FileName() const;

  // Runs a text of one or more statements that take no parameters.
  Result<void> ExecScript(const std::string& sql);
  Result<Statement> Prepare(std::string_view sql);

  // Prepares, binds args to ?1.., and steps once to completion.
  template <class... Args>
  Result<ExecResult> Exec(std::string_view sql, const Args&... args);

  // For an owner that checkpoints the write-ahead log itself, at moments of its choosing:
  // SQLite no longer checkpoints at this connection's commits, and UncheckpointedPages counts.
  // (Setting the wal_autocheckpoint pragma afterwards would undo this.)
  void TakeOverCheckpoints();
  // Pages in the log, of any connection, not known to be in the database file: as of this
  // connection's last commit or Checkpoint. 0 unless TakeOverCheckpoints was called.
  int64_t UncheckpointedPages() const { return logPages_ ? logPages_->uncopied : 0; }
  // Pages the log file holds, copied or not, as of this connection's last commit (a log that
  // started over holds only what was committed since): what its file takes on the disk, less
  // what it kept from before (journal_size_limit). 0 unless TakeOverCheckpoints was called.
  int64_t LogFrames() const { return logPages_ ? logPages_->frames : 0; }
  // Pages this connection has written since it opened: in WAL mode, the log frames its commits
  // (and a large transaction's early spills) appended. What a transaction adds to the log is the
  // difference across it, however the log started over meanwhile.
  int64_t PagesWritten() const;
  // Copies what it can of the log into the database file without waiting for any reader
  // (a passive checkpoint).
  Result<void> Checkpoint();
  // Copies the whole log into the database file and makes sure the next commit starts it over
  // from its front, waiting at most `wait` for readers on older snapshots (and another
  // connection's write) to end; Busy when they did not.
  Result<void> CheckpointToRestart(std::chrono::milliseconds wait);

  // Frees the cache pages no statement holds; later reads fill the cache again.
  void ReleaseMemory();

  // Replaces the busy timeout: a statement that finds the database locked by another connection
  // tries again every millisecond, for about timeout in all, so it gets in within a millisecond
  // of the lock's release rather than after SQLite's growing sleeps of up to 100 ms.
  void RetryWhenBusy(std::chrono::milliseconds timeout);

  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  struct LogCounts {
    int64_t uncopied = 0;
    int64_t frames = 0;
  };
  sqlite3* db_ = nullptr;
  std::unique_ptr<LogCounts> logPages_;  // set by SQLite's log hook; null unless taken over
  std::chrono::milliseconds busyTimeout_{5000};
};

// A prepared statement. Bind indexes start at 1; column indexes at 0.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), st_(std::exchange(other.st_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Result<void> Bind(int index, int64_t value);
  Result<void> Bind(int index, int value) { return Bind(index, static_cast<int64_t>(value)); }
  Result<void> Bind(int index, unsigned value) { return Bind(index, static_cast<int64_t>(value)); }
  Result<void> Bind(int index, bool value) { return Bind(index, static_cast<int64_t>(value)); }
  // Copies the text.
  Result<void> Bind(int index, std::string_view text);
  Result<void> Bind(int index, const std::string& text) {
    return Bind(index, std::string_view(text));
  }
  Result<void> Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
  Result<void> Bind(int index, std::nullptr_t);
  template <class T>
  Result<void> Bind(int index, const std::optional<T>& value) {
    return value ? Bind(index, *value) : Bind(index, nullptr);
  }
  // Does not copy: the text must stay unchanged until the next Step, Reset or destruction.
  Result<void> BindBorrowed(int index, std::string_view text);

  template <class... Args>
  Result<void> BindAll(const Args&... args) {
    Result<void> result;
    int index = 1;
    ((result = result ? Bind(index++, args) : result), ...);
    return result;
  }

  bool IsPrepared() const { return st_ != nullptr; }

  // True when a row is ready, false when the statement has run to completion.
  Result<bool> Step();
  // Readies the statement for another run; bindings stay until ClearBindings.
  void Reset();

  // Column readers for the current row.
  bool IsNull(int column) const;
  int64_t Int64(int column) const;
  bool Bool(int column) const { return Int64(column) != 0; }
  std::string Text(int column) const;
  std::optional<std::string> OptText(int column) const;
  std::optional<int64_t> OptInt64(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Result<void> check(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// A transaction that rolls back when it is destroyed without a successful Commit.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  Transaction() = default;
  ~Transaction();
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;

  static Result<Transaction> Begin(Database& db, Mode mode = Mode::Deferred);
  Result<void> Commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;  // null once committed or rolled back
};

template <class... Args>
Result<ExecResult> Database::Exec(std::string_view sql, const Args&... args) {
  Result<Statement> st = Prepare(sql);
  BV_RETURN_IF_ERROR(st);
  BV_RETURN_IF_ERROR(st->BindAll(args...));
  Result<bool> stepped = st->Step();
  while (stepped && *stepped) stepped = st->Step();
  BV_RETURN_IF_ERROR(stepped);
  return ExecResult{ChangesOf(db_), LastInsertIDOf(db_)};
}

// The generic row reader. Runs sql with args and converts every row with convert, which takes a
// const Statement& and returns either T or Result<T>. A query that matches nothing yields an
// empty list; a failed query or a failed conversion yields the error and no rows.
template <class T, class Convert, class... Args>
Result<std::vector<T>> QueryRows(Database& db, Convert&& convert, std::string_view sql,
                                 const Args&... args) {
  Result<Statement> st = db.Prepare(sql);
  BV_RETURN_IF_ERROR(st);
  BV_RETURN_IF_ERROR(st->BindAll(args...));
  std::vector<T> rows;
  for (;;) {
    Result<bool> stepped = st->Step();
    BV_RETURN_IF_ERROR(stepped);
    if (!*stepped) return rows;
    using Converted = std::invoke_result_t<Convert&, const Statement&>;
    if constexpr (std::is_same_v<std::decay_t<Converted>, Result<T>>) {
      Result<T> row = convert(std::as_const(*st));
      BV_RETURN_IF_ERROR(row);
      rows.push_back(std::move(row).value());
    } else {
      rows.push_back(convert(std::as_const(*st)));
    }
  }
}

}  // namespace brelvane
