// The activity store: every persistent piece of state lives in one SQLite file (query log,
// connection totals, alerts, first sightings, rules, block lists, settings, device names, hidden
// devices). The store owns its connections on that file: the main one, reachable only through db_'s
// lock and used by every operation, the writer's, used only by the query-log writer thread, which
// takes entries from a bounded queue so that the DNS path never waits for the disk, the
// checkpointer's, and the statistics' read connections.
//
// Every operation returns SQLite's error unchanged and logs nothing; the one exception is the
// writer, which logs a batch it failed to store and drops it. db_'s lock is the innermost of the
// system: nothing else is locked while it is held. Timestamps are ms since the Unix epoch.
//
// The operations are split by concern: opening, schema and migration (store.cc), the query log
// (store_querylog.cc), alerts and first sightings (store_alerts.cc), rules, lists, settings and
// devices (store_settings.cc).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/base/guarded.h"
#include "core/base/result.h"
#include "core/base/settings_access.h"
#include "core/dns/filter_types.h"
#include "core/store/activity_log.h"
#include "core/store/sqlite.h"
#include "core/store/store_connections.h"
#include "core/store/store_stats.h"

namespace brelvane {

// ---- Records ----

struct Alert {
  int64_t ID = 0;
  int64_t TS = 0;
  std::string Kind;
  std::string Title;
  std::string Detail;
  std::optional<std::string> Domain;
};

struct Rule {
  std::string Domain;
  RuleKind Kind = RuleKind::Block;
  int64_t CreatedAt = 0;
};

struct BlockList {
  int64_t ID = 0;
  std::string Name;
  std::string URL;
  bool Enabled = false;
  int64_t Domains = 0;
  std::optional<int64_t> UpdatedAt;
  std::optional<std::string> Error;
  std::string Category;
  bool BuiltIn = false;  // not stored: URL is one of the catalogue's addresses, byte for byte
};

// One entry of the built-in catalogue of block lists.
struct CatalogueList {
  std::string_view Name;
  std::string_view URL;
  bool Enabled = false;
  std::string_view Category;
};

// The seven built-in lists, in their fixed order (ids 1 to 7 on a new database).
std::span<const CatalogueList> BuiltinLists();
bool IsBuiltinListURL(std::string_view url);

// JSON forms, members in field order. Absent values are null. Serialising text that is not
// UTF-8 must use nlohmann's error_handler_t::replace, as every dump in this program does.
template <class Json>
void to_json(Json& j, const Alert& a) {
  j = Json::object();
  j["id"] = a.ID;
  j["ts"] = a.TS;
  j["kind"] = a.Kind;
  j["title"] = a.Title;
  j["detail"] = a.Detail;
  if (a.Domain)
    j["domain"] = *a.Domain;
  else
    j["domain"] = nullptr;
}

template <class Json>
void to_json(Json& j, const Rule& r) {
  j = Json::object();
  j["domain"] = r.Domain;
  j["kind"] = r.Kind == RuleKind::Allow ? "allow" : "block";
  j["createdAt"] = r.CreatedAt;
}

template <class Json>
void to_json(Json& j, const BlockList& l) {
  j = Json::object();
  j["id"] = l.ID;
  j["name"] = l.Name;
  j["url"] = l.URL;
  j["enabled"] = l.Enabled;
  j["domains"] = l.Domains;
  if (l.UpdatedAt)
    j["updatedAt"] = *l.UpdatedAt;
  else
    j["updatedAt"] = nullptr;
  if (l.Error)
    j["error"] = *l.Error;
  else
    j["error"] = nullptr;
  j["category"] = l.Category;
  j["builtIn"] = l.BuiltIn;
}

// ---- The store ----

// Knobs for tests; the defaults are the production values.
struct StoreOptions {
  std::chrono::milliseconds WriterTick{250};
  // How long a write waits for another connection's write to end before it fails.
  std::chrono::milliseconds BusyTimeout{5000};
  // Pages of write-ahead log past which the writer copies the log itself rather than leave it
  // to the checkpointer alone (about 128 MB), while the store has no bound (SetHistoryBound):
  // with one, the log's share of it decides (store_bound.h).
  int64_t LogPagesBound = 32000;
  // Called on the writer thread after every flush with the batch size and its outcome.
  std::function<void(size_t entries, const Result<void>& outcome)> OnFlush;
  // The most pages the writer may grow the file to (SQLite's max_page_count), 0 for no limit
  // but the disk's: a small one stands in for a full disk.
  int64_t WriterMaxPages = 0;
  // The most names a report counts in memory (a busy household's week has about 60,000); a window
  // with more (a device that flooded the resolver with made-up names) is ranked by SQLite instead,
  // slower but in a few megabytes whatever the number of names. Client addresses (a device that
  // spoofs its source makes millions) are bounded the same way.
  size_t NamesInMemoryMax = 120'000;
};

class Checkpointer;
class LogQueue;
class ReaderPool;
class RollupPrune;
class RollupStatements;
class SizeKeeper;

// Where a history past its bound of maxBytes is trimmed down to: a tenth below it, room for the
// next minutes of a flood.
inline int64_t HistoryTrimTarget(int64_t maxBytes) {
  return maxBytes - maxBytes / 10;
}

class Store final : public SettingsAccess, public ActivityLog {
 public:
  // The room of the writer's queue: about 50,000 entries of a typical size, more than a second
  // of what the writer sustains, so that a checkpoint or a busy disk that stalls it loses nothing.
  static constexpr size_t kLogQueueBytes = 4 * 1024 * 1024;
  static constexpr size_t kLogBatchMax = 500;

  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores everything queued for the writer, stops it, then closes both connections. Later
  // operations fail with "database is closed"; a later Log drops its entry. Safe to call twice.
  void Close();

  // ---- Query log (store_querylog.cc) ----

  // Offers the entry to the writer's queue without waiting for the database; when the queue
  // has no room for it (kLogQueueBytes) it is dropped and counted. Safe from any number of threads.
  // Entries dropped by a full queue or a failed batch are logged in one line a minute, whenever
  // there were any, and once more when the store closes.
  void Log(LogEntry entry) override;
  // Entries dropped since the store opened, by a full queue or a failed batch.
  uint64_t DroppedLogEntries() const;
  // Deletes connection rows last seen before cutoff, alerts raised before cutoff less 23 days
  // and queries before cutoff, in that order; returns the number of queries deleted. The
  // queries go a few thousand at a time, each chunk its own transaction under db_'s lock, and the
  // log writer gets its turn between chunks: a backlog of days never stalls the log or the readers.
  Result<int64_t> Prune(int64_t cutoffMS);
  // The bytes of the file's pages in use: its size less the pages it keeps free for reuse.
  Result<int64_t> UsedBytes();
  // Holds everything the store writes (the database file, its write-ahead log and the log's
  // shared memory) to maxBytes from now on (0: no bound). The bound is shared out between the
  // log, the side tables (sightings, alerts, connection records) and the history, and one owner
  // on the writer's thread deletes what passes its share, oldest first: store_bound.h says what
  // may be deleted and when. Past the database file's share the writer deletes the oldest queries
  // after each stored batch, twice as many as the batch added, until the file is down to
  // HistoryTrimTarget of its share: a flood keeps the writer busy batch after batch, and the
  // writer keeps the bound itself, at the cost of storing fewer of the flood's queries. Between
  // batches it looks once a second, so a bound that came down is reached within seconds.
  void SetHistoryBound(int64_t maxBytes);
  // What the status says while the history cannot be kept within the bound (the other records
  // fill the database file's share, so every query is deleted as soon as it is stored); none
  // otherwise.
  std::optional<std::string> HistoryCrowded() const;
  // Deletes every query and connection row. When the file is damaged (Damage), the history's
  // tables are dropped from the file whole, unread, and made again empty: settings, rules,
  // lists, alerts and devices stay. Fails with kind Damaged when damage remains elsewhere.
  Result<void> ClearLog();

  // ---- Damage (store.cc) ----

  // SQLite's words for the first damage that any statement on the file met (a page that cannot
  // be read, on any connection), or none; none again once ClearLog has left the file whole.
  std::optional<std::string> Damage() const;
  // The database file's full name.
  const std::string& FileName() const { return fileName_; }
  // SQLite's words for the disk being full, while the writer's last batch failed on it (entries
  // are dropped meanwhile); none once a batch is stored again.
  std::optional<std::string> DiskFull() const;

  // ---- Alerts and first sightings (store_alerts.cc) ----

  // Records (kind, key) at time unless known; true exactly when it was new.
  Result<bool> FirstTime(std::string_view kind, std::string_view key, int64_t timeMS);
  // Stores an undismissed alert unless one with the same dedupe key exists, dismissed or not;
  // true exactly when a row was added.
  Result<bool> AddAlert(std::string_view kind, std::string_view title, std::string_view detail,
                        std::optional<std::string_view> domain, std::string_view dedupe,
                        int64_t timeMS);
  // Whether an alert with this dedupe key is stored, dismissed or not.
  Result<bool> AlertKnown(std::string_view dedupe);
  // Gives the alert with this dedupe key new texts and time; nothing when there is none.
  Result<void> UpdateAlert(std::string_view dedupe, std::string_view title, std::string_view detail,
                           int64_t timeMS);
  // The undismissed alerts, at most 50 of each kind (its summaries, then its newest), security
  // first, then updates, then the other kinds by their newest; an empty list when there are none.
  Result<std::vector<Alert>> Alerts();
  Result<void> DismissAlert(int64_t id);
  // Dismisses every alert whose domain is exactly this name.
  Result<void> DismissAlertsFor(std::string_view domain);
  // Dismisses the "update" alerts whose version is not newer than the running one.
  Result<void> DismissInstalledUpdateAlerts(std::string_view runningVersion);

  // ---- Rules, lists, settings, devices (store_settings.cc) ----

  // Every rule, newest first. A stored kind other than exactly "allow" reads as block.
  Result<std::vector<Rule>> Rules();
  Result<RuleTable> RuleMap();
  // nullopt deletes the domain's rule; otherwise inserts or replaces kind and time.
  Result<void> SetRule(std::string_view domain, std::optional<RuleKind> kind, int64_t timeMS);

  // Every list by ascending id.
  Result<std::vector<BlockList>> Lists();
  // Adds an enabled list; an address stored already fails with SQLite's "UNIQUE" error.
  Result<int64_t> AddList(std::string_view name, std::string_view url, std::string_view category,
                          bool enabled = true);
  Result<void> RemoveList(int64_t id);
  Result<void> SetListEnabled(int64_t id, bool enabled);
  Result<void> ListRefreshed(int64_t id, int64_t domains, int64_t timeMS);
  Result<void> ListFailed(int64_t id, std::string_view error);

  Result<std::optional<std::string>> Setting(std::string_view key) override;
  Result<void> SetSetting(std::string_view key, std::string_view value) override;

  Result<std::unordered_map<std::string, std::string>> DeviceNames();
  // nullopt deletes the key's name; any text, the empty one included, is stored.
  Result<void> SetDeviceName(std::string_view key, std::optional<std::string_view> name);
  Result<std::unordered_map<std::string, int64_t>> HiddenDevices();
  Result<void> HideDevice(std::string_view key, int64_t sinceMS);

  // ---- Statistics over the query log (store_stats.cc) ----
  // Every statistic leaves out LogAction::Local rows; only QueryLog returns them. Each read runs
  // on a read connection of its own, all of its statements in one snapshot, and takes no lock
  // that other store work needs.

  // Totals since sinceMS, a timeline of `buckets` slices (fewer than 1 counts as 1) aligned to
  // whole multiples of their width with the last one holding nowMS, and the 300 most blocked
  // and most allowed names. TopCompanies stays empty and SecurityBlocked 0.
  Result<brelvane::Overview> Overview(int64_t sinceMS, int64_t nowMS, int buckets);
  // The raw log, newest first: the filter's search, action, paging and limit (200 when absent,
  // at most 500), and only the given client addresses unless there are none.
  Result<std::vector<LogRow>> QueryLog(const LogFilter& filter,
                                       std::span<const std::string> clients);
  // Per-name statistics since sinceMS, most queried first, at most min(limit, 1000).
  Result<std::vector<DomainStat>> Domains(int64_t sinceMS, std::span<const std::string> clients,
                                          std::optional<std::string_view> search, uint32_t limit);
  // The names queried in [fromMS, toMS), most queried first, at most 1000.
  Result<std::vector<std::string>> DomainsSeenBetween(int64_t fromMS, int64_t toMS);
  // Blocks since sinceMS whose source is exactly one of the list names; no names reads nothing.
  Result<StoppedCount> StoppedBy(std::span<const std::string> listNames, int64_t sinceMS);
  Result<QueryCounts> Counts(int64_t sinceMS);
  // The `most` busiest client addresses of the window and the number of addresses in all.
  Result<ClientList> ClientStats(int64_t sinceMS, size_t most);

  // ---- Connection records (store_connections.cc) ----
  // Readers start at the beginning of the hour that holds sinceMS.

  // Adds one monitor pass to the rows of the hour that holds nowMS: all of it or, on an error,
  // none of it. An empty pass touches nothing.
  Result<void> RecordConnections(std::span<const ConnDelta> deltas, int64_t nowMS) override;
  // Per application, busiest (sent + received) first.
  Result<std::vector<brelvane::AppTraffic>> AppTraffic(int64_t sinceMS);
  // One application's endpoints by host-or-address, port, protocol and direction, busiest
  // first, at most 500.
  Result<std::vector<ConnStat>> AppConnections(int64_t sinceMS, std::string_view app);
  // Bytes per application and remote address, in no defined order.
  Result<std::vector<ConnRow>> ConnectionRows(int64_t sinceMS);
  // Applications that are not system processes and sent at least minBytes in exactly the hour
  // starting at hourStartMS, each with its best earlier hourly upload (0 when none).
  Result<std::vector<UploadSpike>> UploadSpikes(int64_t hourStartMS, int64_t minBytes);

 private:
  friend Result<std::unique_ptr<Store>> OpenStore(std::string_view path, StoreOptions options);
  // OpenStore's work; OpenStore tells the user what a failure means.
  static Result<std::unique_ptr<Store>> openAt(std::string_view path, StoreOptions& options);
  Store(std::string path, Database main, Database writer, Database checkpointer,
        StoreOptions options);

  // One statement on the main connection under its lock.
  template <class... Args>
  Result<ExecResult> exec(std::string_view sql, const Args&... args) {
    return Locked(db_)->Exec(sql, args...);
  }
  template <class... Args>
  Result<void> execNoResult(std::string_view sql, const Args&... args) {
    Result<ExecResult> done = exec(sql, args...);
    BV_RETURN_IF_ERROR(done);
    return Ok();
  }

  // The generic reader: the main connection's lock is held for the whole read. convert takes a
  // const Statement& and returns T or Result<T>. A caller with several statements in one hold
  // locks db_ itself and calls QueryRows.
  template <class T, class Convert, class... Args>
  Result<std::vector<T>> queryRows(Convert&& convert, std::string_view sql, const Args&... args) {
    return QueryRows<T>(*Locked(db_), std::forward<Convert>(convert), sql, args...);
  }

  // Drops the history's tables unread and makes them again (store.cc); db is the main
  // connection, its lock held.
  Result<void> startHistoryAfresh(Database& db);

  // The writer thread (store_querylog.cc).
  void writeLog();
  void reportDrops();
  Result<void> flush(std::vector<LogEntry>& batch);
  // Notes a batch's outcome for DiskFull.
  void noteWriteOutcome(const Result<void>& stored);
  // Deletes the oldest queries before cutoffMS chunk by chunk until a chunk comes short or
  // enough() holds after one; the number deleted.
  Result<int64_t> pruneOldest(int64_t cutoffMS, const std::function<Result<bool>()>& enough);

  // Entries dropped since the last report, and in all.
  std::atomic<uint64_t> droppedQueueFull_{0};
  std::atomic<uint64_t> droppedOverShare_{0};
  std::atomic<uint64_t> droppedFailed_{0};
  std::atomic<uint64_t> droppedTotal_{0};
  std::atomic<bool> writerFlushing_{false};       // the writer wants or holds the write lock
  Guarded<std::optional<std::string>> diskFull_;  // SQLite's words, while the disk is full
  std::string fileName_;                          // as SQLite names it
  Guarded<Database> db_;                          // the main connection
  Database writer_;   // the writer thread's alone, never under db_'s lock
  Statement insert_;  // on writer_, kept across batches
  std::unique_ptr<RollupStatements> rollupStatements_;  // on writer_, likewise
  std::unique_ptr<SizeKeeper> keeper_;  // the bound: SetHistoryBound, the writer's thread
  StoreOptions options_;
  std::unique_ptr<LogQueue> logQueue_;
  std::unique_ptr<ReaderPool> readers_;  // the statistics' connections, never under db_'s lock
  std::unique_ptr<Checkpointer> checkpointer_;
  std::thread writerThread_;
  std::once_flag closeOnce_;
};

// Opens the database file at path (creating it and its folder when absent), migrates it and
// starts the query-log writer. A new folder is made 0700 and the database files are 0600.
Result<std::unique_ptr<Store>> OpenStore(std::string_view path, StoreOptions options = {});

}  // namespace brelvane
