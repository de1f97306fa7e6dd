// Statistics on a week of a busy home network: 5 million logged queries over 7 days (about
// 700,000 a day), a few dozen clients, names drawn from a long-tailed popularity curve. Times
// Overview and Domains for 24 hours and 7 days (goals: 300 ms and 1.5 s), then again while the
// log writer stores 2,000 rows a second, with a settings reader beside them (goals: no batch
// dropped, no setting read waiting 50 ms or more), and, for the record, the other readers.
// Prints figures; run a Release build.
//
//   store_stats_bench [folder [rows [only]]]   (only: run the measurements whose name holds it)
// Without a folder the database is built in a temporary one and removed afterwards; with one,
// a database already there is reused (so repeated runs skip the minute it takes to build).
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/store/store.h"
#include "core/store/store_rollup.h"

namespace {

using namespace brelvane;
using SteadyClock = std::chrono::steady_clock;

constexpr int64_t kDayMS = 24 * kHourMS;
constexpr int64_t kNow = 1'750'000'000'000;  // the end of the logged week

// A household's traffic: every client talks to a long tail of names; a sixth of the names are
// on a block list; a few per cent of the queries are home-network names answered locally.
class Traffic {
 public:
  explicit Traffic(int names) : rng_(7) {
    for (int i = 0; i < 40; ++i) clients_.push_back("192.168.1." + std::to_string(20 + i));
    clients_.push_back("fe80::1c2b:3aff:fe4d:5e6f");
    double total = 0;
    for (int i = 0; i < names; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "%s%d.%s%d.com", i % 3 ? "api" : "cdn", i,
                    i % 5 ? "service" : "tracker", i % 997);
      names_.push_back(name);
      blocked_.push_back(std::hash<std::string>{}(names_.back()) % 6 == 0);
      total += 1.0 / std::pow(i + 1, 1.05);
      cumulative_.push_back(total);
    }
  }

  struct Query {
    const std::string* client;
    const std::string* domain;
    int action;
  };
  Query next() {
    const std::string* client = &clients_[clientPick_(rng_) % clients_.size()];
    if (rng_() % 100 < 3) return {client, &localName_, 2};
    double at = std::uniform_real_distribution<double>(0, cumulative_.back())(rng_);
    size_t i = std::lower_bound(cumulative_.begin(), cumulative_.end(), at) - cumulative_.begin();
    i = std::min(i, names_.size() - 1);
    return {client, &names_[i], blocked_[i] ? 1 : 0};
  }

 private:
  std::mt19937_64 rng_;
  std::geometric_distribution<int> clientPick_{0.12};  // a few busy devices, many quiet ones
  std::vector<std::string> clients_;
  std::vector<std::string> names_;
  std::vector<bool> blocked_;
  std::vector<double> cumulative_;
  std::string localName_ = "router.lan";
};

int64_t countRows(const std::string& path) {
  Result<Database> db = Database::Open(path);
  if (!db) return 0;
  Result<std::vector<int64_t>> n = QueryRows<int64_t>(
      *db, [](const Statement& row) { return row.Int64(0); }, "SELECT COUNT(*) FROM queries");
  return n && !n->empty() ? n->front() : 0;
}

bool fill(const std::string& path, int64_t rows) {
  {  // the schema, as the store makes it
    Result<std::unique_ptr<Store>> store = OpenStore(path);
    if (!store) return std::fprintf(stderr, "open: %s\n", store.error().c_str()), false;
    (*store)->Close();
  }
  Result<Database> db = Database::Open(path);
  if (!db) return false;
  if (!db->ExecScript("PRAGMA synchronous=OFF; PRAGMA cache_size=-400000;")) return false;
  Result<Transaction> tx = Transaction::Begin(*db);
  Result<Statement> insert = db->Prepare(
      "INSERT INTO queries(ts,client,domain,qtype,action,source,latency_ms) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7)");
  if (!tx || !insert) return false;
  Traffic traffic(60'000);
  std::mt19937 rng(11);
  const int64_t start = kNow - 7 * kDayMS;
  for (int64_t i = 0; i < rows; ++i) {
    Traffic::Query q = traffic.next();
    int64_t ts = start + (7 * kDayMS) * i / rows;
    insert->Reset();
    bool bound =
        insert->Bind(1, ts) && insert->BindBorrowed(2, *q.client) &&
        insert->BindBorrowed(3, *q.domain) && insert->Bind(4, rng() % 4 ? 1 : 28) &&
        insert->Bind(5, q.action) &&
        (q.action == 1 ? insert->Bind(6, "Pellucor Multi Normal") : insert->Bind(6, nullptr)) &&
        insert->Bind(7, static_cast<int>(rng() % 60));
    if (!bound || !insert->Step()) return false;
  }
  if (!tx->Commit()) return false;
  // Rows written behind the store's back: its running counts are made when it next opens, as
  // for a database of an earlier version.
  return db
      ->ExecScript(
          "DROP TABLE query_hours; DROP TABLE query_client_hours; DROP TABLE query_minutes; "
          "DROP TABLE query_clients;")
      .ok();
}

std::string only;

double threadCPUMS() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs op `runs` times; prints the fastest and the median wall time and the median CPU time of
// this thread (which other work on a busy machine disturbs less), in ms.
void measure(const char* what, int runs, double goalMS, const std::function<bool()>& op) {
  if (std::string_view(what).find(only) == std::string_view::npos) return;
  std::vector<double> ms, cpu;
  for (int i = 0; i < runs; ++i) {
    auto t0 = SteadyClock::now();
    double c0 = threadCPUMS();
    if (!op()) {
      std::printf("%-34s FAILED\n", what);
      return;
    }
    cpu.push_back(threadCPUMS() - c0);
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("%-34s min %7.1f  median %7.1f  cpu %7.1f ms", what, ms.front(), ms[ms.size() / 2],
              cpu[cpu.size() / 2]);
  if (goalMS > 0)
    std::printf("  goal %6.0f ms  %s", goalMS, ms[ms.size() / 2] <= goalMS ? "met" : "MISSED");
  std::printf("\n");
}

// The floor under the scans: SQLite reading the window's four columns, counting nothing, on a
// connection opened like the store's.
bool readWindow(Database& db, int64_t since, const char* access) {
  std::string sql = std::string("SELECT ts, client, domain, action FROM queries ") + access +
                    " WHERE ts>=?1 AND action!=2";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
  sqlite3_bind_int64(st, 1, since);
  size_t bytes = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    sqlite3_column_int64(st, 0);
    sqlite3_column_text(st, 1);
    sqlite3_column_text(st, 2);
    bytes += static_cast<size_t>(sqlite3_column_bytes(st, 1) + sqlite3_column_bytes(st, 2));
    sqlite3_column_int64(st, 3);
  }
  sqlite3_finalize(st);
  return rc == SQLITE_DONE && bytes > 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  bool temporary = argc < 2;
  if (temporary) {
    std::string pattern = "/tmp/bv stats bench XXXXXX";
    if (!mkdtemp(pattern.data())) return 1;
    folder = pattern;
  } else {
    folder = argv[1];
    std::filesystem::create_directories(folder);
  }
  int64_t rows = argc > 2 ? std::atoll(argv[2]) : 5'000'000;
  if (argc > 3) only = argv[3];
  std::string path = folder + "/brelvane.db";

  int64_t have = countRows(path);
  if (have != rows) {
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    std::printf("building %lld rows over 7 days in %s ...\n", static_cast<long long>(rows),
                path.c_str());
    auto t0 = SteadyClock::now();
    if (!fill(path, rows)) return std::fprintf(stderr, "fill failed\n"), 1;
    std::printf("built in %.1f s\n",
                std::chrono::duration<double>(SteadyClock::now() - t0).count());
  }
  std::printf("database: %.0f MB\n", static_cast<double>(std::filesystem::file_size(path)) / 1e6);

  std::atomic<int64_t> failedBatches{0}, storedEntries{0};
  StoreOptions options;
  options.OnFlush = [&](size_t n, const Result<void>& outcome) {
    if (outcome) {
      storedEntries += static_cast<int64_t>(n);
    } else {
      ++failedBatches;
    }
  };
  auto openedAt = SteadyClock::now();
  Result<std::unique_ptr<Store>> opened = OpenStore(path, options);
  if (!opened) return std::fprintf(stderr, "open: %s\n", opened.error().c_str()), 1;
  Store& store = **opened;
  std::printf("opened in %.1f s (the running counts are made from the rows when absent)\n",
              std::chrono::duration<double>(SteadyClock::now() - openedAt).count());
  if (Result<Database> look = Database::Open(path); look) {
    for (const char* table : {"query_hours", "query_client_hours", "query_minutes"}) {
      Result<std::vector<int64_t>> n = QueryRows<int64_t>(
          *look, [](const Statement& row) { return row.Int64(0); },
          std::string("SELECT COUNT(*) FROM ") + table);
      if (n && !n->empty())
        std::printf("  %s: %lld rows\n", table, static_cast<long long>(n->front()));
    }
  }

  const int64_t day = kNow - kDayMS;
  const int64_t week = kNow - 7 * kDayMS;
  Result<Overview> sample = store.Overview(day, kNow, 48);
  if (sample) {
    std::printf("24 h: %lld queries, %lld blocked, %lld devices, %zu top blocked\n",
                static_cast<long long>(sample->Total), static_cast<long long>(sample->Blocked),
                static_cast<long long>(sample->ActiveDevices), sample->TopBlocked.size());
  }

  const int runs = 5;
  measure("Overview 24 h (n=48)", runs, 300, [&] { return store.Overview(day, kNow, 48).ok(); });
  measure("Domains 24 h (limit 500)", runs, 300,
          [&] { return store.Domains(day, {}, std::nullopt, 500).ok(); });
  measure("Overview 7 d (n=48)", runs, 1500, [&] { return store.Overview(week, kNow, 48).ok(); });
  measure("Domains 7 d (limit 500)", runs, 1500,
          [&] { return store.Domains(week, {}, std::nullopt, 500).ok(); });
  measure("Overview 1 h (n=48)", runs, 0,
          [&] { return store.Overview(kNow - kHourMS, kNow, 48).ok(); });

  {
    std::printf("-- beside the writer storing 2000 rows/s and a settings reader --\n");
    std::atomic<bool> running{true};
    int64_t logged = 0;
    std::thread producer([&] {
      Traffic traffic(60'000);
      auto next = SteadyClock::now();
      while (running) {
        Traffic::Query q = traffic.next();
        // Stamped after the week, so the rows can be taken out again afterwards.
        store.Log(LogEntry{kNow + 1 + logged++, *q.client, *q.domain, 1,
                           static_cast<LogAction>(q.action), std::nullopt, 3});
        next += std::chrono::microseconds(500);
        std::this_thread::sleep_until(next);
      }
    });
    std::atomic<double> worstSettingMS{0};
    std::thread settings([&] {
      while (running) {
        auto t0 = SteadyClock::now();
        (void)store.Setting("protect");
        double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
        if (ms > worstSettingMS) worstSettingMS = ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    // The same reads with no report running: what the machine's own scheduling costs.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double worstWithoutReports = worstSettingMS.exchange(0);
    measure("Overview 24 h, writer running", runs, 300,
            [&] { return store.Overview(day, kNow, 48).ok(); });
    measure("Domains 24 h, writer running", runs, 300,
            [&] { return store.Domains(day, {}, std::nullopt, 500).ok(); });
    measure("Overview 7 d, writer running", runs, 1500,
            [&] { return store.Overview(week, kNow, 48).ok(); });
    measure("Domains 7 d, writer running", runs, 1500,
            [&] { return store.Domains(week, {}, std::nullopt, 500).ok(); });
    running = false;
    producer.join();
    settings.join();
    for (int i = 0;
         i < 500 && storedEntries + static_cast<int64_t>(store.DroppedLogEntries()) < logged; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the last batches
    }
    std::printf("logged %lld, stored %lld, failed batches %lld (goal 0), dropped %llu\n",
                static_cast<long long>(logged), static_cast<long long>(storedEntries.load()),
                static_cast<long long>(failedBatches.load()),
                static_cast<unsigned long long>(store.DroppedLogEntries()));
    std::printf(
        "slowest setting read during the reports: %.1f ms (goal 50 ms)  %s; "
        "with no report running: %.1f ms\n",
        worstSettingMS.load(), worstSettingMS.load() < 50 ? "met" : "MISSED", worstWithoutReports);
  }

  std::printf("-- the floor: SQLite reading the rows, nothing counted --\n");
  Result<Database> side = Database::Open(path);
  if (!side) return 1;
  measure("read 24 h through the ts index", runs, 0,
          [&] { return readWindow(*side, day, "INDEXED BY queries_ts"); });
  measure("read 7 d, whole table", runs, 0, [&] { return readWindow(*side, week, "NOT INDEXED"); });
  measure("read 7 d through the ts index", 1, 0,
          [&] { return readWindow(*side, week, "INDEXED BY queries_ts"); });

  std::printf("-- for the record --\n");
  const std::vector<std::string> client = {"192.168.1.20"};
  measure("Domains 24 h, one client", runs, 0,
          [&] { return store.Domains(day, client, std::nullopt, 500).ok(); });
  measure("Domains 24 h, search \"tracker\"", runs, 0,
          [&] { return store.Domains(day, {}, "tracker", 500).ok(); });
  measure("QueryLog newest 200", runs, 0, [&] { return store.QueryLog({}, {}).ok(); });
  LogFilter search;
  search.Search = "cdn12";
  measure("QueryLog search \"cdn12\"", runs, 0, [&] { return store.QueryLog(search, {}).ok(); });
  LogFilter popular;
  popular.Search = "cdn";  // a third of the names
  measure("QueryLog search \"cdn\"", runs, 0, [&] { return store.QueryLog(popular, {}).ok(); });
  measure("Counts 24 h", runs, 0, [&] { return store.Counts(day).ok(); });
  measure("ClientStats 24 h", runs, 0, [&] { return store.ClientStats(day, 250).ok(); });
  measure("Overview 7 d (n=1, weekly summary)", runs, 0,
          [&] { return store.Overview(week, kNow, 1).ok(); });

  store.Close();
  if (Result<Database> tidy = Database::Open(path); tidy) {
    // The writer's rows, and the counts of the hours they fell in made again from what stays.
    Result<Transaction> tx = Transaction::Begin(*tidy, Transaction::Mode::Immediate);
    if (tx && tidy->Exec("DELETE FROM queries WHERE ts > ?1", kNow) &&
        RecountRollupFrom(*tidy, kNow)) {
      (void)tx->Commit();
    }
  }
  if (temporary) std::filesystem::remove_all(folder);
  return 0;
}
