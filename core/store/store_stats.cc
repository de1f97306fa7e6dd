// Statistics over the query log: the overview with its timeline and top lists, the raw log with
// its filters and paging, per-name and per-client statistics, the names of a span of time and the
// blocks made by given lists.
//
// Each operation runs on a read connection of its own (store_readers.h), all of its statements
// in one snapshot, so they agree with each other while the writer keeps adding rows, and holds
// no lock that the writer, the settings or the DNS path need. Result sizes are capped for the
// interface's sake.
//
// The statistics count what they read here, in one pass with hash tables. Left to SQLite (without
// table statistics, which we do not gather) "GROUP BY domain" walks the whole (domain, ts) index
// and looks up every row of the week whatever the window, and each COUNT(DISTINCT) keeps a
// temporary b-tree: a busy week's overview then takes many seconds on end. One pass with hash
// tables gives the same figures in a fraction of the time.
//
// Tables of names hold at most StoreOptions::NamesInMemoryMax of them: a device that floods the
// resolver with millions of made-up names would make every report hold them all (more than a
// gigabyte for thirty reports at once). Past that, SQLite groups and ranks the names of a subquery
// that reads the window alone, with ORDER BY ... LIMIT, so only the names returned come into
// memory; its sorter spills to a temporary file past a few megabytes. The per-name statistics of a
// client or a search, which read rows that a flooding device may fill, are always SQLite's. Client
// addresses are bounded the same way, by the same limit: a device that spoofs its source address
// makes millions of them, and the overview's device count and the per-client statistics then let
// SQLite count and rank them. The per-name client masks need only the 63 numbered addresses.
//
// The totals, the timeline, the top lists, the per-name and per-client statistics and the block
// counts read the running counts (store_rollup.h) instead: whole hours (whole minutes for the
// timeline) from the counts, and the rows of the window's first, partial hour from the log. The
// per-name statistics of a client or a search still read the rows, through their indexes.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "core/base/json_or_null.h"
#include "core/base/tally_tables.h"
#include "core/base/text.h"
#include "core/store/store.h"
#include "core/store/store_readers.h"
#include "core/store/store_rollup.h"

namespace brelvane {
namespace {

constexpr int64_t kTopListMax = 300;
constexpr size_t kSearchNamesMax = 30'000;
constexpr uint32_t kLogLimitDefault = 200;
constexpr uint32_t kLogLimitMax = 500;
constexpr uint32_t kDomainsLimitMax = 1000;

// ---- Statements built piece by piece ----

// A statement text with its positional arguments, in the order of its "?" marks.
struct BuiltQuery {
  std::string sql;
  std::vector<std::variant<int64_t, std::string>> args;
};

Result<void> bindAll(Statement& st, const BuiltQuery& query) {
  for (size_t i = 0; i < query.args.size(); ++i) {
    int index = static_cast<int>(i + 1);
    const auto& arg = query.args[i];
    // The arguments outlive the statement's steps, so the texts need no copy.
    Result<void> bound = std::holds_alternative<int64_t>(arg)
                             ? st.Bind(index, std::get<int64_t>(arg))
                             : st.BindBorrowed(index, std::get<std::string>(arg));
    if (!bound) return bound;
  }
  return Ok();
}

// QueryRows for a statement whose argument list is only known at run time.
template <class T, class Convert>
Result<std::vector<T>> queryBuilt(Database& db, const BuiltQuery& query, Convert&& convert) {
  Result<Statement> st = db.Prepare(query.sql);
  BV_RETURN_IF_ERROR(st);
  BV_RETURN_IF_ERROR(bindAll(*st, query));
  std::vector<T> rows;
  for (;;) {
    Result<bool> stepped = st->Step();
    BV_RETURN_IF_ERROR(stepped);
    if (!*stepped) return rows;
    rows.push_back(convert(std::as_const(*st)));
  }
}

// The reader of the scans, which read two texts in each of up to millions of rows: it hands out
// views into SQLite's own buffers, valid until the next step, where Statement copies each text.
class RowScan {
 public:
  RowScan(const RowScan&) = delete;
  RowScan& operator=(const RowScan&) = delete;
  RowScan(RowScan&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), st_(std::exchange(other.st_, nullptr)) {}
  ~RowScan() { sqlite3_finalize(st_); }

  static Result<RowScan> Prepare(Database& db, const BuiltQuery& query) {
    sqlite3* handle = db.handle();
    if (!handle) return DatabaseClosed();
    RowScan scan(handle);
    if (sqlite3_prepare_v2(handle, query.sql.data(), static_cast<int>(query.sql.size()), &scan.st_,
                           nullptr) != SQLITE_OK) {
      return scan.error();
    }
    for (size_t i = 0; i < query.args.size(); ++i) {
      int index = static_cast<int>(i + 1);
      const auto& arg = query.args[i];
      int rc = SQLITE_OK;
      if (const int64_t* number = std::get_if<int64_t>(&arg)) {
        rc = sqlite3_bind_int64(scan.st_, index, *number);
      } else {
        const std::string& text = std::get<std::string>(arg);
        rc = sqlite3_bind_text64(scan.st_, index, text.data(), text.size(), SQLITE_STATIC,
                                 SQLITE_UTF8);
      }
      if (rc != SQLITE_OK) return scan.error();
    }
    return scan;
  }

  // True when a row is ready, false at the end.
  Result<bool> Step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return error();
  }

  int64_t Int64(int column) const { return sqlite3_column_int64(st_, column); }
  std::string_view Text(int column) const {
    // Text first, then its length: the order SQLite documents for a stable pointer.
    const unsigned char* text = sqlite3_column_text(st_, column);
    int size = sqlite3_column_bytes(st_, column);
    if (!text || size <= 0) return {};
    return {reinterpret_cast<const char*>(text), static_cast<size_t>(size)};
  }

 private:
  explicit RowScan(sqlite3* db) : db_(db) {}
  Error error() const { return SqliteError(db_); }

  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// Runs the statement and hands every row to onRow, which reads the columns it needs. The
// query's texts are bound without a copy, so it must outlive the scan, as it does here.
template <class OnRow>
Result<void> scanBuilt(Database& db, const BuiltQuery& query, OnRow&& onRow) {
  Result<RowScan> scan = RowScan::Prepare(db, query);
  BV_RETURN_IF_ERROR(scan);
  for (;;) {
    Result<bool> stepped = scan->Step();
    BV_RETURN_IF_ERROR(stepped);
    if (!*stepped) return Ok();
    onRow(std::as_const(*scan));
  }
}

// " AND client IN (?,...)" for a device's addresses; nothing when there are none.
void pushClients(BuiltQuery& query, std::span<const std::string> clients) {
  if (clients.empty()) return;
  query.sql += " AND client IN (";
  for (size_t i = 0; i < clients.size(); ++i) {
    query.sql += i == 0 ? "?" : ",?";
    query.args.emplace_back(clients[i]);
  }
  query.sql += ")";
}

// The search as names are compared with it: trimmed and lower case.
std::string searchKey(std::string_view search) {
  return AsciiLower(TrimSpace(search));
}

// Turns a search into the exact list of logged names it matches (by name or by company), so the
// main statement can use the (domain, ts) index. No match gives "IN ()", which matches no row: a
// search that finds nothing must show nothing rather than everything.
Result<void> pushSearch(Database& db, BuiltQuery& query, std::optional<std::string_view> search) {
  if (!search) return Ok();
  std::string key = searchKey(*search);
  if (key.empty()) return Ok();

  Result<Statement> st = db.Prepare("SELECT DISTINCT domain FROM queries");
  BV_RETURN_IF_ERROR(st);
  query.sql += " AND domain IN (";
  size_t taken = 0;
  while (taken < kSearchNamesMax) {
    Result<bool> stepped = st->Step();
    BV_RETURN_IF_ERROR(stepped);
    if (!*stepped) break;
    std::string name = st->Text(0);
    if (name.find(key) == std::string::npos && !CompanyMatches(name, key)) continue;
    query.sql += taken++ == 0 ? "?" : ",?";
    query.args.emplace_back(std::move(name));
  }
  query.sql += ")";
  return Ok();
}

// ---- Row converters ----

LogRow logRowOf(const Statement& row) {
  LogRow r;
  r.ID = row.Int64(0);
  r.TS = row.Int64(1);
  r.Client = row.Text(2);
  r.Domain = row.Text(3);
  r.Qtype = static_cast<uint16_t>(row.Int64(4));
  r.Action = static_cast<uint8_t>(row.Int64(5));
  r.Source = row.OptText(6);
  r.LatencyMS = static_cast<uint32_t>(row.Int64(7));
  r.Base = BaseDomain(r.Domain);
  r.Company = LookupCompany(r.Domain);
  return r;
}

// ---- The overview ----

// Bucket width for n buckets over [since, now]; at least 1 ms.
int64_t bucketWidth(int64_t since, int64_t now, int n) {
  if (now <= since) return 1;
  uint64_t width =
      (static_cast<uint64_t>(now) - static_cast<uint64_t>(since)) / static_cast<uint64_t>(n);
  if (width == 0) return 1;
  return static_cast<int64_t>(std::min<uint64_t>(width, std::numeric_limits<int64_t>::max()));
}

// The timeline's buckets are whole multiples of the width counted from the epoch, the last one
// holding now, so the chart's slices stay put between refreshes. The first one may start a
// little after since: the totals cover the whole window, the timeline whole buckets only.
class Timeline {
 public:
  Timeline(int64_t since, int64_t now, int n) : width_(bucketWidth(since, now, n)) {
    int64_t first = now / width_ - n + 1;
    buckets_.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) buckets_[static_cast<size_t>(i)].TS = (first + i) * width_;
  }

  // True when every bucket starts on a whole minute, so the per-minute counts fill them exactly.
  bool OnWholeMinutes() const { return width_ % kMinuteMS == 0; }
  int64_t Start() const { return buckets_.front().TS; }

  void Add(int64_t ts, int64_t action, int64_t count = 1) {
    int64_t start = buckets_.front().TS;
    if (ts < start) return;
    // Rows stamped after now (a clock set back) land in the last bucket.
    uint64_t index =
        (static_cast<uint64_t>(ts) - static_cast<uint64_t>(start)) / static_cast<uint64_t>(width_);
    Bucket& b = buckets_[std::min<uint64_t>(index, buckets_.size() - 1)];
    if (action == 0) b.Allowed += count;
    if (action == 1) b.Blocked += count;
  }

  std::vector<Bucket> Take() { return std::move(buckets_); }

 private:
  int64_t width_;
  std::vector<Bucket> buckets_;
};

// Rows per name and action, for the top lists, while there are at most `most` names;
// past that it stops counting and says so.
class TopNames {
 public:
  explicit TopNames(size_t most) : most_(most) {}
  void Add(std::string_view name, int64_t action, int64_t count = 1) {
    if (overflowed_ || (action != 0 && action != 1)) return;
    names_[name][action] += count;
    overflowed_ = names_.Size() > most_;
  }
  bool Overflowed() const { return overflowed_; }

  // The names with the most rows of the action, at most kTopListMax (equal counts by name).
  std::vector<DomainCount> Top(int action) const {
    std::vector<std::pair<std::string_view, int64_t>> ranked;
    names_.ForEach([&](std::string_view name, const Counts& counts) {
      if (counts[action] > 0) ranked.emplace_back(name, counts[action]);
    });
    const size_t n = std::min<size_t>(kTopListMax, ranked.size());
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(n), ranked.end(),
                      [](const auto& a, const auto& b) {
                        return a.second != b.second ? a.second > b.second : a.first < b.first;
                      });
    std::vector<DomainCount> top;
    top.reserve(n);
    for (size_t i = 0; i < n; ++i) top.push_back({std::string(ranked[i].first), ranked[i].second});
    return top;
  }

 private:
  using Counts = std::array<int64_t, 2>;  // allowed, blocked
  size_t most_;
  TextTable<Counts> names_;
  bool overflowed_ = false;
};

// ---- Windows read from the running counts ----

// A window [since, ...) as the counts serve it: the log's rows in [since, FirstHour), at most
// an hour of them, and the hourly counts from FirstHour on. Without a whole hour in 64 bits the
// rows serve all of it.
struct HourSplit {
  explicit HourSplit(int64_t since, bool rowsOnly = false)
      : Since(since), FirstHour(rowsOnly ? std::nullopt : FirstWholeUnit(since, kHourMS)) {}

  // The rows' part, Local rows left out, and the further conditions of extra with its arguments.
  BuiltQuery Rows(std::string_view columns, const BuiltQuery& extra = {}) const {
    BuiltQuery query;
    query.sql =
        "SELECT " + std::string(columns) + " FROM queries INDEXED BY queries_ts WHERE ts>=?";
    query.args.emplace_back(Since);
    if (FirstHour) {
      query.sql += " AND ts<?";
      query.args.emplace_back(*FirstHour);
    }
    query.sql += " AND action!=2";
    append(query, extra);
    return query;
  }

  // The counts' part from one of the hourly tables; nullopt when the rows serve everything.
  std::optional<BuiltQuery> Hours(std::string_view columns, std::string_view table,
                                  const BuiltQuery& extra = {}) const {
    if (!FirstHour) return std::nullopt;
    BuiltQuery query;
    query.sql = "SELECT " + std::string(columns) + " FROM " + std::string(table) + " WHERE hour>=?";
    query.args.emplace_back(*FirstHour);
    append(query, extra);
    return query;
  }

  int64_t Since;
  std::optional<int64_t> FirstHour;

 private:
  static void append(BuiltQuery& query, const BuiltQuery& extra) {
    query.sql += extra.sql;
    query.args.insert(query.args.end(), extra.args.begin(), extra.args.end());
  }
};

// Both parts of a window: onRow for the rows, onHour for the hourly counts.
template <class OnRow, class OnHour>
Result<void> scanWindow(Database& db, const HourSplit& window, std::string_view rowColumns,
                        OnRow&& onRow, std::string_view hourColumns, std::string_view table,
                        OnHour&& onHour, const BuiltQuery& extra = {}) {
  BV_RETURN_IF_ERROR(scanBuilt(db, window.Rows(rowColumns, extra), onRow));
  std::optional<BuiltQuery> hours = window.Hours(hourColumns, table, extra);
  if (!hours) return Ok();
  return scanBuilt(db, *hours, onHour);
}

// Both parts of a window as one statement, for SQLite to group: the rows' columns, then UNION ALL
// the hourly table's in the same order. The rows' columns name the result's columns.
BuiltQuery unionWindow(const HourSplit& window, std::string_view rowColumns,
                       std::string_view hourColumns, std::string_view table,
                       const BuiltQuery& extra = {}) {
  BuiltQuery query = window.Rows(rowColumns, extra);
  if (std::optional<BuiltQuery> hours = window.Hours(hourColumns, table, extra)) {
    query.sql += " UNION ALL " + hours->sql;
    query.args.insert(query.args.end(), hours->args.begin(), hours->args.end());
  }
  return query;
}

// The names of a window with the most queries of the action, at most kTopListMax, most first
// (equal counts by name). SQLite groups them: its sorter spills to a temporary file past a few
// megabytes, so a window of millions of names costs disk, not memory.
Result<std::vector<DomainCount>> topNames(Database& db, const HourSplit& window, int64_t action) {
  BuiltQuery extra;
  extra.sql = " AND action=?";
  extra.args.emplace_back(action);
  BuiltQuery query;
  const BuiltQuery parts =
      unionWindow(window, "domain, 1 AS n", "domain, count", "query_hours", extra);
  query.sql = "SELECT domain, SUM(n) AS total FROM (" + parts.sql +
              ") GROUP BY domain ORDER BY total DESC, domain LIMIT ?";
  query.args = parts.args;
  query.args.emplace_back(kTopListMax);
  return queryBuilt<DomainCount>(db, query, [](const Statement& row) {
    return DomainCount{row.Text(0), row.Int64(1)};
  });
}

// An aggregate of SQLite's own that ORs its arguments: the union of the client masks.
void bitOrStep(sqlite3_context* context, int, sqlite3_value** values) {
  auto* mask = static_cast<int64_t*>(sqlite3_aggregate_context(context, sizeof(int64_t)));
  if (mask) *mask |= sqlite3_value_int64(values[0]);
}
void bitOrFinal(sqlite3_context* context) {
  auto* mask = static_cast<int64_t*>(sqlite3_aggregate_context(context, 0));
  sqlite3_result_int64(context, mask ? *mask : 0);
}
Result<void> addBitOr(Database& db) {
  if (sqlite3_create_function_v2(db.handle(), "bv_bit_or", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                 nullptr, nullptr, bitOrStep, bitOrFinal, nullptr) != SQLITE_OK) {
    return SqliteError(db.handle());
  }
  return Ok();
}

// The timeline from the rows at or after both the first bucket's start and since: from the
// per-minute counts when every bucket is made of whole minutes, else from the rows.
Result<void> fillTimeline(Database& db, Timeline& timeline, int64_t since) {
  BuiltQuery query;
  if (timeline.OnWholeMinutes() && timeline.Start() >= since) {
    query.sql = "SELECT minute, action, count FROM query_minutes WHERE minute>=?";
    query.args.emplace_back(timeline.Start());
    return scanBuilt(db, query, [&](const RowScan& row) {
      timeline.Add(row.Int64(0), row.Int64(1), row.Int64(2));
    });
  }
  query.sql = "SELECT ts, action FROM queries INDEXED BY queries_ts WHERE ts>=? AND action!=2";
  query.args.emplace_back(std::max(timeline.Start(), since));
  return scanBuilt(db, query,
                   [&](const RowScan& row) { timeline.Add(row.Int64(0), row.Int64(1)); });
}

// " AND source IN (?,...)" for the list names.
BuiltQuery sourceIn(std::span<const std::string> listNames) {
  BuiltQuery query;
  query.sql = " AND action=1 AND source IN (";
  for (size_t i = 0; i < listNames.size(); ++i) {
    query.sql += i == 0 ? "?" : ",?";
    query.args.emplace_back(listNames[i]);
  }
  query.sql += ")";
  return query;
}

// A name's distinct clients from its mask; a name that had a client past the masks' bits (a
// network of more than 63 addresses in the window's life) counts them from its rows, through the
// (domain, ts) index.
Result<int64_t> clientsOf(Database& db, std::string_view name, uint64_t mask, int64_t since) {
  if ((mask & kClientsBeyondBits) == 0) return std::popcount(mask);
  Result<std::vector<int64_t>> exact = QueryRows<int64_t>(
      db, [](const Statement& row) { return row.Int64(0); },
      "SELECT COUNT(DISTINCT client) FROM queries WHERE domain=?1 AND ts>=?2 AND action!=2", name,
      since);
  BV_RETURN_IF_ERROR(exact);
  return exact->empty() ? 0 : exact->front();
}

// Per-name statistics from the hourly counts, counted in memory: a name's clients are the union
// of its masks. None when the window holds more than namesMax names.
Result<std::optional<std::vector<DomainStat>>> domainsInMemory(Database& db, int64_t since,
                                                               size_t most, size_t namesMax) {
  struct Tally {
    int64_t Count = 0;
    int64_t Blocked = 0;
    int64_t LastSeen = std::numeric_limits<int64_t>::min();
    uint64_t Clients = 0;
  };
  // The mask bits of the numbered addresses alone: every other address, however many a spoofing
  // device made, counts exactly.
  TextTable<uint64_t> bits;
  BuiltQuery numbers;
  numbers.sql = "SELECT address, id FROM query_clients WHERE id BETWEEN 1 AND 63";
  BV_RETURN_IF_ERROR(scanBuilt(
      db, numbers, [&](const RowScan& row) { bits[row.Text(0)] = ClientBit(row.Int64(1)); }));
  auto bitOf = [&](std::string_view client) {
    const uint64_t* bit = bits.Find(client);
    return bit ? *bit : kClientsBeyondBits;
  };

  TextTable<Tally> names;
  bool overflowed = false;
  auto add = [&](std::string_view name, int64_t action, int64_t count, int64_t lastSeen,
                 uint64_t clients) {
    if (overflowed) return;
    Tally& t = names[name];
    t.Count += count;
    if (action == 1) t.Blocked += count;
    t.LastSeen = std::max(t.LastSeen, lastSeen);
    t.Clients |= clients;
    overflowed = names.Size() > namesMax;
  };
  Result<void> scanned = scanWindow(
      db, HourSplit(since), "domain, client, action, ts",
      [&](const RowScan& row) {
        add(row.Text(0), row.Int64(2), 1, row.Int64(3), bitOf(row.Text(1)));
      },
      "domain, action, count, last_seen, clients", "query_hours",
      [&](const RowScan& row) {
        add(row.Text(0), row.Int64(1), row.Int64(2), row.Int64(3),
            static_cast<uint64_t>(row.Int64(4)));
      });
  BV_RETURN_IF_ERROR(scanned);
  if (overflowed) return std::optional<std::vector<DomainStat>>();

  std::vector<std::pair<std::string_view, const Tally*>> ranked;
  ranked.reserve(names.Size());
  names.ForEach([&](std::string_view name, const Tally& t) { ranked.emplace_back(name, &t); });
  const size_t n = std::min(most, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(n), ranked.end(),
                    [](const auto& a, const auto& b) {
                      return a.second->Count != b.second->Count ? a.second->Count > b.second->Count
                                                                : a.first < b.first;
                    });
  std::vector<DomainStat> stats;
  stats.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& [name, t] = ranked[i];
    Result<int64_t> clients = clientsOf(db, name, t->Clients, since);
    BV_RETURN_IF_ERROR(clients);
    stats.push_back({std::string(name), t->Count, t->Blocked, t->LastSeen, *clients});
  }
  return std::optional<std::vector<DomainStat>>(std::move(stats));
}

// The same statistics grouped and ranked by SQLite (see topNames), so only the busiest names
// come into memory, whatever the number of names.
Result<std::vector<DomainStat>> domainsRankedBySQLite(Database& db, int64_t since, size_t most) {
  BV_RETURN_IF_ERROR(addBitOr(db));
  // A row's client mask bit from its number; an address the numbers do not know counts exactly.
  constexpr char kRowColumns[] =
      "domain, 1 AS n, action, ts AS seen, COALESCE((SELECT CASE WHEN id BETWEEN 1 AND 63 THEN "
      "1 << (id - 1) ELSE 1 << 63 END FROM query_clients WHERE address=client), 1 << 63) AS mask";
  const BuiltQuery parts = unionWindow(HourSplit(since), kRowColumns,
                                       "domain, count, action, last_seen, clients", "query_hours");
  BuiltQuery query;
  query.sql =
      "SELECT domain, SUM(n) AS total, SUM(CASE WHEN action=1 THEN n ELSE 0 END), MAX(seen), "
      "bv_bit_or(mask) FROM (" +
      parts.sql + ") GROUP BY domain ORDER BY total DESC, domain LIMIT ?";
  query.args = parts.args;
  query.args.emplace_back(static_cast<int64_t>(most));
  Result<std::vector<DomainStat>> stats =
      queryBuilt<DomainStat>(db, query, [](const Statement& row) {
        return DomainStat{row.Text(0), row.Int64(1), row.Int64(2), row.Int64(3), row.Int64(4)};
      });
  BV_RETURN_IF_ERROR(stats);
  for (DomainStat& stat : *stats) {
    Result<int64_t> clients =
        clientsOf(db, stat.Domain, static_cast<uint64_t>(stat.Clients), since);
    BV_RETURN_IF_ERROR(clients);
    stat.Clients = *clients;
  }
  return stats;
}

// Per-name statistics from the hourly counts: in memory while the window's names are few enough,
// else by SQLite.
Result<std::vector<DomainStat>> domainsFromCounts(Database& db, int64_t since, size_t most,
                                                  size_t namesMax) {
  Result<std::optional<std::vector<DomainStat>>> counted =
      domainsInMemory(db, since, most, namesMax);
  BV_RETURN_IF_ERROR(counted);
  if (*counted) return std::move(**counted);
  return domainsRankedBySQLite(db, since, most);
}

// The distinct client addresses of a window, counted by SQLite.
Result<int64_t> distinctClients(Database& db, const HourSplit& window) {
  const BuiltQuery parts = unionWindow(window, "client", "client", "query_client_hours");
  BuiltQuery query;
  query.sql = "SELECT COUNT(DISTINCT client) FROM (" + parts.sql + ")";
  query.args = parts.args;
  Result<std::vector<int64_t>> counted =
      queryBuilt<int64_t>(db, query, [](const Statement& row) { return row.Int64(0); });
  BV_RETURN_IF_ERROR(counted);
  return counted->empty() ? 0 : counted->front();
}

// The busiest client addresses of a window, grouped and ranked by SQLite (see topNames).
Result<std::vector<ClientStat>> clientsRankedBySQLite(Database& db, const HourSplit& window,
                                                      size_t most) {
  const BuiltQuery parts = unionWindow(window, "client, 1 AS n, action, ts AS seen",
                                       "client, count, action, last_seen", "query_client_hours");
  BuiltQuery query;
  query.sql =
      "SELECT client, SUM(n) AS total, SUM(CASE WHEN action=1 THEN n ELSE 0 END), MAX(seen) "
      "FROM (" +
      parts.sql + ") GROUP BY client ORDER BY total DESC, client LIMIT ?";
  query.args = parts.args;
  query.args.emplace_back(
      static_cast<int64_t>(std::min<size_t>(most, std::numeric_limits<int64_t>::max())));
  return queryBuilt<ClientStat>(db, query, [](const Statement& row) {
    return ClientStat{row.Text(0), row.Int64(1), row.Int64(2), row.Int64(3)};
  });
}

}  // namespace

// ---- Store ----

Result<brelvane::Overview> Store::Overview(int64_t sinceMS, int64_t nowMS, int buckets) {
  // Both callers ask for 48 or 1; a count below 1 would divide by zero.
  Timeline timeline(sinceMS, nowMS, std::max(buckets, 1));
  brelvane::Overview o;
  TextTable<bool> clients;  // up to the limit; past it SQLite counts them
  bool clientsOverflowed = false;

  Result<ReadSnapshot> reader = readers_->Take();
  BV_RETURN_IF_ERROR(reader);
  Database& db = reader->db();
  const HourSplit window(sinceMS);
  auto countQueries = [&](std::string_view client, int64_t action, int64_t count) {
    o.Total += count;
    if (action == 1) o.Blocked += count;
    if (clientsOverflowed) return;
    clients[client] = true;
    clientsOverflowed = clients.Size() > options_.NamesInMemoryMax;
  };
  TopNames names(options_.NamesInMemoryMax);
  Result<void> totals = scanWindow(
      db, window, "client, domain, action",
      [&](const RowScan& row) {
        countQueries(row.Text(0), row.Int64(2), 1);
        names.Add(row.Text(1), row.Int64(2));
      },
      "client, action, count", "query_client_hours",
      [&](const RowScan& row) { countQueries(row.Text(0), row.Int64(1), row.Int64(2)); });
  BV_RETURN_IF_ERROR(totals);
  std::optional<BuiltQuery> perName = window.Hours("domain, action, count", "query_hours");
  if (perName && !names.Overflowed()) {
    BV_RETURN_IF_ERROR(scanBuilt(db, *perName, [&](const RowScan& row) {
      names.Add(row.Text(0), row.Int64(1), row.Int64(2));
    }));
  }
  BV_RETURN_IF_ERROR(fillTimeline(db, timeline, sinceMS));
  if (clientsOverflowed) {
    clients = TextTable<bool>();  // its memory goes before SQLite's count
    Result<int64_t> counted = distinctClients(db, window);
    BV_RETURN_IF_ERROR(counted);
    o.ActiveDevices = *counted;
  } else {
    o.ActiveDevices = static_cast<int64_t>(clients.Size());
  }
  o.Timeline = timeline.Take();
  if (!names.Overflowed()) {
    o.TopBlocked = names.Top(1);
    o.TopAllowed = names.Top(0);
    return o;
  }
  names = TopNames(0);  // its table goes before SQLite's sorts
  Result<std::vector<DomainCount>> blocked = topNames(db, window, 1);
  BV_RETURN_IF_ERROR(blocked);
  o.TopBlocked = std::move(*blocked);
  Result<std::vector<DomainCount>> allowed = topNames(db, window, 0);
  BV_RETURN_IF_ERROR(allowed);
  o.TopAllowed = std::move(*allowed);
  return o;
}

Result<std::vector<LogRow>> Store::QueryLog(const LogFilter& filter,
                                            std::span<const std::string> clients) {
  BuiltQuery query;
  query.sql = "SELECT id,ts,client,domain,qtype,action,source,latency_ms FROM queries WHERE 1=1";
  Result<ReadSnapshot> reader = readers_->Take();
  BV_RETURN_IF_ERROR(reader);
  Database& db = reader->db();
  if (Result<void> searched = pushSearch(db, query, filter.Search); !searched) {
    return searched.failure();
  }
  pushClients(query, clients);
  if (filter.Action) {
    query.sql += " AND action=?";
    query.args.emplace_back(static_cast<int64_t>(*filter.Action));
  }
  if (filter.BeforeID) {
    query.sql += " AND id<?";
    query.args.emplace_back(*filter.BeforeID);
  }
  query.sql += " ORDER BY id DESC LIMIT ?";
  query.args.emplace_back(
      static_cast<int64_t>(std::min(filter.Limit.value_or(kLogLimitDefault), kLogLimitMax)));
  return queryBuilt<LogRow>(db, query, logRowOf);
}

Result<std::vector<DomainStat>> Store::Domains(int64_t sinceMS,
                                               std::span<const std::string> clients,
                                               std::optional<std::string_view> search,
                                               uint32_t limit) {
  Result<ReadSnapshot> reader = readers_->Take();
  BV_RETURN_IF_ERROR(reader);
  Database& db = reader->db();
  const size_t most = std::min(limit, kDomainsLimitMax);
  if (clients.empty() && !(search && !searchKey(*search).empty())) {
    return domainsFromCounts(db, sinceMS, most, options_.NamesInMemoryMax);
  }
  // A search or a client: the (domain, ts) or (client, ts) index that SQLite picks reads far
  // fewer rows than the window. SQLite groups and ranks the names, so a device that asked for
  // millions of them costs a temporary file, not memory.
  BuiltQuery query;
  query.sql =
      "SELECT domain, COUNT(*) AS total, SUM(action=1), MAX(ts), COUNT(DISTINCT client) FROM "
      "queries WHERE ts>=? AND action!=2";
  query.args.emplace_back(sinceMS);
  if (Result<void> searched = pushSearch(db, query, search); !searched) {
    return searched.failure();
  }
  pushClients(query, clients);
  query.sql += " GROUP BY domain ORDER BY total DESC, domain LIMIT ?";
  query.args.emplace_back(static_cast<int64_t>(most));
  return queryBuilt<DomainStat>(db, query, [](const Statement& row) {
    return DomainStat{row.Text(0), row.Int64(1), row.Int64(2), row.Int64(3), row.Int64(4)};
  });
}

Result<std::vector<std::string>> Store::DomainsSeenBetween(int64_t fromMS, int64_t toMS) {
  Result<ReadSnapshot> reader = readers_->Take();
  BV_RETURN_IF_ERROR(reader);
  // The span is minutes long: the ts index, never a walk of every name.
  return QueryRows<std::string>(
      reader->db(), [](const Statement& row) { return row.Text(0); },
      "SELECT domain FROM queries INDEXED BY queries_ts WHERE ts>=?1 AND ts<?2 AND action!=2 "
      "GROUP BY domain ORDER BY COUNT(*) DESC LIMIT 1000",
      fromMS, toMS);
}

Result<StoppedCount> Store::StoppedBy(std::span<const std::string> listNames, int64_t sinceMS) {
  if (listNames.empty()) return StoppedCount{};
  Result<ReadSnapshot> reader = readers_->Take();
  BV_RETURN_IF_ERROR(reader);
  Database& db = reader->db();
  // The counts keep an absent source as "", so a name "" is told apart by the rows alone.
  const bool unnamed = std::any_of(listNames.begin(), listNames.end(),
                                   [](const std::string& name) { return name.empty(); });
  const HourSplit window(sinceMS, unnamed);
  // The distinct names counted by SQLite, which a flood of names below a scam domain may make
  // millions (see topNames).
  const BuiltQuery parts =
      unionWindow(window, "domain, 1 AS n", "domain, count", "query_hours", sourceIn(listNames));
  BuiltQuery query;
  query.sql = "SELECT COUNT(*), COALESCE(SUM(total), 0) FROM (SELECT SUM(n) AS total FROM (" +
              parts.sql + ") GROUP BY domain)";
  query.args = parts.args;
  Result<std::vector<StoppedCount>> stopped =
      queryBuilt<StoppedCount>(db, query, [](const Statement& row) {
        StoppedCount count;
        count.Domains = row.Int64(0);
        count.Queries = row.Int64(1);
        return count;
      });
  BV_RETURN_IF_ERROR(stopped);
  return stopped->empty() ? StoppedCount{} : stopped->front();
}

Result<QueryCounts> Store::Counts(int64_t sinceMS) {
  Result<ReadSnapshot> reader = readers_->Take();
  BV_RETURN_IF_ERROR(reader);
  QueryCounts counts;
  auto add = [&](int64_t action, int64_t count) {
    counts.Total += count;
    if (action == 1) counts.Blocked += count;
  };
  Result<void> scanned = scanWindow(
      reader->db(), HourSplit(sinceMS), "action", [&](const RowScan& row) { add(row.Int64(0), 1); },
      "action, count", "query_client_hours",
      [&](const RowScan& row) { add(row.Int64(0), row.Int64(1)); });
  BV_RETURN_IF_ERROR(scanned);
  return counts;
}

Result<ClientList> Store::ClientStats(int64_t sinceMS, size_t most) {
  struct Tally {
    int64_t Total = 0;
    int64_t Blocked = 0;
    int64_t LastSeen = std::numeric_limits<int64_t>::min();

    void Add(int64_t action, int64_t count, int64_t lastSeen) {
      Total += count;
      if (action == 1) Blocked += count;
      LastSeen = std::max(LastSeen, lastSeen);
    }
  };
  TextTable<Tally> clients;
  bool overflowed = false;
  auto add = [&](std::string_view client, int64_t action, int64_t count, int64_t lastSeen) {
    if (overflowed) return;
    clients[client].Add(action, count, lastSeen);
    overflowed = clients.Size() > options_.NamesInMemoryMax;
  };
  Result<ReadSnapshot> reader = readers_->Take();
  BV_RETURN_IF_ERROR(reader);
  Database& db = reader->db();
  const HourSplit window(sinceMS);
  Result<void> scanned = scanWindow(
      db, window, "client, action, ts",
      [&](const RowScan& row) { add(row.Text(0), row.Int64(1), 1, row.Int64(2)); },
      "client, action, count, last_seen", "query_client_hours",
      [&](const RowScan& row) { add(row.Text(0), row.Int64(1), row.Int64(2), row.Int64(3)); });
  BV_RETURN_IF_ERROR(scanned);

  ClientList list;
  if (overflowed) {
    clients = TextTable<Tally>();  // its memory goes before SQLite's sorts
    Result<std::vector<ClientStat>> ranked = clientsRankedBySQLite(db, window, most);
    BV_RETURN_IF_ERROR(ranked);
    Result<int64_t> counted = distinctClients(db, window);
    BV_RETURN_IF_ERROR(counted);
    list.Stats = std::move(*ranked);
    list.Clients = *counted;
    return list;
  }
  std::vector<std::pair<std::string_view, const Tally*>> ranked;
  ranked.reserve(clients.Size());
  clients.ForEach(
      [&](std::string_view client, const Tally& t) { ranked.emplace_back(client, &t); });
  const size_t n = std::min(most, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(n), ranked.end(),
                    [](const auto& a, const auto& b) {
                      return a.second->Total != b.second->Total ? a.second->Total > b.second->Total
                                                                : a.first < b.first;
                    });
  list.Stats.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& [client, t] = ranked[i];
    list.Stats.push_back({std::string(client), t->Total, t->Blocked, t->LastSeen});
  }
  list.Clients = static_cast<int64_t>(ranked.size());
  return list;
}

// ---- JSON ----

void to_json(nlohmann::json& out, const Bucket& bucket) {
  out = {{"ts", bucket.TS}, {"allowed", bucket.Allowed}, {"blocked", bucket.Blocked}};
}

void to_json(nlohmann::json& out, const DomainCount& count) {
  out = {{"domain", count.Domain}, {"count", count.Count}};
}

void to_json(nlohmann::json& out, const CompanyCount& count) {
  out = {{"name", count.Name}, {"count", count.Count}, {"sites", count.Sites}};
}

void to_json(nlohmann::json& out, const Overview& overview) {
  out = nlohmann::json::object();
  out["total"] = overview.Total;
  out["blocked"] = overview.Blocked;
  out["activeDevices"] = overview.ActiveDevices;
  out["timeline"] = overview.Timeline;
  out["topBlocked"] = overview.TopBlocked;
  out["topAllowed"] = overview.TopAllowed;
  out["topCompanies"] = overview.TopCompanies;
  out["securityBlocked"] = overview.SecurityBlocked;
}

void to_json(nlohmann::json& out, const LogRow& row) {
  out = nlohmann::json::object();
  out["id"] = row.ID;
  out["ts"] = row.TS;
  out["client"] = row.Client;
  out["domain"] = row.Domain;
  out["qtype"] = row.Qtype;
  out["action"] = row.Action;
  out["source"] = OrNull<nlohmann::json>(row.Source);
  out["latencyMs"] = row.LatencyMS;
  out["base"] = row.Base;
  out["company"] = OrNull<nlohmann::json>(row.Company);
  if (row.Now) out["now"] = *row.Now;
}

void to_json(nlohmann::json& out, const DomainStat& stat) {
  out = {{"domain", stat.Domain},
         {"count", stat.Count},
         {"blocked", stat.Blocked},
         {"lastSeen", stat.LastSeen},
         {"clients", stat.Clients}};
}

void to_json(nlohmann::json& out, const DomainRow& row) {
  to_json(out, row.Stat);
  out["base"] = row.Base;
  out["verdict"] = row.Verdict;
  out["company"] = OrNull<nlohmann::json>(row.Company);
}

}  // namespace brelvane
