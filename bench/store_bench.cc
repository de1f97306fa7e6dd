// Query-log throughput: how fast the writer stores entries into a WAL database with its three
// indexes, whether a producer at a steady rate loses any entry, and what Store::Log costs the
// DNS handler. Prints figures; run a Release build.
//
//   store_bench [seconds-per-run]   (default 4)
//   store_bench prune     a prune of 100,000 rows of one name in one hour (and of other busy
//                         shapes) beside a prune of 100,000 ordinary rows
//   store_bench clients   one entry each from 60,000 client addresses at 2,000/s: how far the
//                         writer is behind when the load ends
//   store_bench mix QUERIES BLOCKLIST [entries]
//                         the names of a dnsperf input (bench/make_inputs.py) logged as
//                         bench/bare_sqlite_log logs them, in bursts of a full queue back to back:
//                         the writer's rate and the CPU it and the checkpointer take per row, to
//                         set beside the bare program's
//   STORE_BENCH_AGED_ROWS=n   rows in the aged database (default 2000000; 0 skips that run)
//   STORE_BENCH_RATES=a,b,..  producer rates of the sustained runs (default 10000,20000,250000)
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/store/store.h"
#include "core/store/store_rollup.h"

namespace {

using namespace brelvane;
using Clock = std::chrono::steady_clock;

// CPU time of the calling thread.
double threadCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The entries of one burst: as many as the queue held when the writer was first measured.
constexpr size_t kBurstEntries = 20000;

// Entries shaped like a household's traffic: a few dozen clients, and names drawn from 5000
// with Zipf weights (a few names take most queries, as real DNS traffic does).
class EntryMaker {
 public:
  explicit EntryMaker(unsigned seed = 42) : rng_(seed) {
    for (int i = 0; i < 40; ++i) clients_.push_back("192.168.1." + std::to_string(10 + i));
    double sum = 0;
    for (int i = 0; i < 5000; ++i) {
      domains_.push_back("edge-" + std::to_string(i) + ".cdn.service" + std::to_string(i % 97) +
                         ".example.com");
      sum += 1.0 / (i + 1);
      cumulative_.push_back(sum);
    }
  }
  LogEntry make(int64_t ts) {
    LogEntry e;
    e.TS = ts;
    e.Client = clients_[rng_() % clients_.size()];
    e.Domain = domains_[pickDomain()];
    e.Qtype = rng_() % 4 == 0 ? 28 : 1;
    bool blocked = rng_() % 10 == 0;
    e.Action = blocked ? LogAction::Blocked : LogAction::Forwarded;
    if (blocked) e.Source = "Pellucor Multi Normal";
    e.LatencyMS = static_cast<uint32_t>(rng_() % 80);
    return e;
  }

 private:
  size_t pickDomain() {
    double u = std::uniform_real_distribution<double>(0, cumulative_.back())(rng_);
    return static_cast<size_t>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u) -
                               cumulative_.begin());
  }
  std::mt19937 rng_;
  std::vector<std::string> clients_;
  std::vector<std::string> domains_;
  std::vector<double> cumulative_;
};

struct Folder {
  Folder() {
    std::string pattern = "/tmp/bv store bench XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string path;
};

struct FlushCount {
  std::atomic<int64_t> stored{0};
  std::atomic<int64_t> failed{0};
  StoreOptions options() {
    StoreOptions o;
    o.OnFlush = [this](size_t n, const Result<void>& outcome) {
      (outcome.ok() ? stored : failed) += static_cast<int64_t>(n);
    };
    return o;
  }
};

std::unique_ptr<Store> openStore(const Folder& folder, const char* name, FlushCount& counts) {
  Result<std::unique_ptr<Store>> store = OpenStore(folder.path + "/" + name, counts.options());
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().c_str());
    std::exit(1);
  }
  return std::move(store).value();
}

// Resident memory of the process in kB (VmRSS), or -1.
long residentKB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb;
}

// Where a run starts: a new database, or a copy of one that already holds `rows` entries, as
// the writer finds it after days of traffic (its indexes are larger than any cache, so a
// batch's index pages are spread over the file).
struct Start {
  std::string label = "new database";
  std::string templatePath;  // empty for a new database
  int64_t firstTS = 0;       // continues the template's timestamps
};

Start prefill(const Folder& folder, int64_t rows) {
  const char* name = "aged-template.db";
  const std::string path = folder.path + "/" + name;
  {
    FlushCount counts;
    openStore(folder, name, counts)->Close();
  }
  Result<Database> db = Database::Open(path);
  if (!db || !db->ExecScript("PRAGMA cache_size=-262144")) std::exit(1);
  EntryMaker maker;
  Result<Statement> insert = db->Prepare(
      "INSERT INTO queries(ts,client,domain,qtype,action,source,latency_ms) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7)");
  if (!insert) std::exit(1);
  for (int64_t done = 0; done < rows;) {
    if (!db->ExecScript("BEGIN")) std::exit(1);
    for (int64_t i = 0; i < 100000 && done < rows; ++i, ++done) {
      LogEntry e = maker.make(done / 4);
      insert->Reset();
      bool bound =
          insert
              ->BindAll(e.TS, e.Client, e.Domain, static_cast<int64_t>(e.Qtype),
                        static_cast<int64_t>(e.Action), e.Source, static_cast<int64_t>(e.LatencyMS))
              .ok();
      if (!bound || !insert->Step().ok()) std::exit(1);
    }
    if (!db->ExecScript("COMMIT")) std::exit(1);
  }
  insert->Reset();
  if (!db->ExecScript("PRAGMA wal_checkpoint(TRUNCATE)")) std::exit(1);
  Start start;
  start.label = "database of " + std::to_string(rows) + " rows";
  start.templatePath = path;
  start.firstTS = rows / 4;
  return start;
}

void removeDatabase(const Folder& folder, const std::string& name) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(folder.path + "/" + name + suffix);
  }
}

std::unique_ptr<Store> openAt(const Folder& folder, const std::string& name, const Start& start,
                              FlushCount& counts) {
  if (!start.templatePath.empty()) {
    std::filesystem::copy_file(start.templatePath, folder.path + "/" + name);
  }
  return openStore(folder, name.c_str(), counts);
}

// Bursts of a full queue, each timed from the first Log until the writer has stored it all.
// Back to back they give the writer's sustained rate; each after a quiet second (in which the
// writer checkpoints) they give the rate at which it absorbs a burst of real traffic.
void writerCapacity(const Folder& folder, const Start& from, double seconds, bool quietFirst) {
  static int run = 0;
  long rssBefore = residentKB();
  FlushCount counts;
  const std::string name = "capacity" + std::to_string(run++) + ".db";
  std::unique_ptr<Store> store = openAt(folder, name, from, counts);
  const int64_t firstTS = from.firstTS;
  EntryMaker maker;
  std::vector<LogEntry> burst;
  int64_t logged = 0;
  double busy = 0;
  Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds));
  int bursts = 0;
  while (quietFirst ? bursts < 6 : Clock::now() < end) {
    ++bursts;
    if (quietFirst) std::this_thread::sleep_for(std::chrono::seconds(1));
    burst.clear();
    for (size_t i = 0; i < kBurstEntries; ++i) {
      burst.push_back(maker.make(firstTS + logged + static_cast<int64_t>(i) / 4));
    }
    Clock::time_point start = Clock::now();
    for (LogEntry& e : burst) store->Log(std::move(e));
    logged += static_cast<int64_t>(burst.size());
    while (counts.stored + counts.failed < logged) std::this_thread::yield();
    busy += std::chrono::duration<double>(Clock::now() - start).count();
  }
  long rssAfter = residentKB();
  double sqliteMB = static_cast<double>(sqlite3_memory_used()) / (1 << 20);
  store->Close();
  removeDatabase(folder, name);
  std::printf(
      "writer, %s, bursts of %zu %s: %.0f entries/s over %lld entries, %lld failed; "
      "while open: SQLite heap %.1f MB, process resident %+.1f MB\n",
      from.label.c_str(), kBurstEntries, quietFirst ? "each after a quiet second" : "back to back",
      static_cast<double>(logged) / busy, static_cast<long long>(logged),
      static_cast<long long>(counts.failed.load()), sqliteMB,
      static_cast<double>(rssAfter - rssBefore) / 1024);
}

struct RunResult {
  int64_t logged = 0;
  int64_t stored = 0;
  int64_t failed = 0;
  double logNanos = 0;  // mean time inside Store::Log
  double seconds = 0;
  double residentPeakMB = 0;  // the process's growth past its size before the store opened
};

// producers threads together log `rate` entries a second in 1 ms steps; entries are built
// before the timed Log calls, as a DNS handler builds its entry before handing it over.
RunResult sustained(const Folder& folder, const Start& from, double rate, int producers,
                    double seconds) {
  static int run = 0;
  FlushCount counts;
  const std::string name = "sustained" + std::to_string(run++) + ".db";
  const long residentBefore = residentKB();
  std::unique_ptr<Store> store = openAt(folder, name, from, counts);
  // The writer's memory: its queue, its batch and SQLite's cache, sampled through the run.
  std::atomic<bool> sampling{true};
  std::atomic<long> residentPeak{residentBefore};
  std::thread sampler([&] {
    while (sampling) {
      residentPeak = std::max(residentPeak.load(), residentKB());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::atomic<int64_t> logged{0};
  std::atomic<int64_t> logNanos{0};
  Clock::time_point start = Clock::now();
  const int64_t steps = static_cast<int64_t>(seconds * 1000);
  const double perStep = rate / 1000.0 / producers;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      // Each producer its own traffic: copies of one sequence would share index pages.
      EntryMaker maker(42 + static_cast<unsigned>(p));
      std::vector<LogEntry> chunk;
      double owed = 0;
      int64_t mine = 0, nanos = 0;
      for (int64_t step = 0; step < steps; ++step) {
        owed += perStep;
        chunk.clear();
        for (; owed >= 1; owed -= 1) chunk.push_back(maker.make(from.firstTS + step));
        Clock::time_point t0 = Clock::now();
        for (LogEntry& e : chunk) store->Log(std::move(e));
        nanos += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        mine += static_cast<int64_t>(chunk.size());
        std::this_thread::sleep_until(start + std::chrono::milliseconds(step + 1) +
                                      std::chrono::microseconds(p * 1000 / producers));
      }
      logged += mine;
      logNanos += nanos;
    });
  }
  for (std::thread& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  sampling = false;
  sampler.join();
  store->Close();
  removeDatabase(folder, name);
  RunResult r;
  r.logged = logged;
  r.stored = counts.stored;
  r.failed = counts.failed;
  r.logNanos = r.logged ? static_cast<double>(logNanos) / static_cast<double>(r.logged) : 0;
  r.seconds = elapsed;
  r.residentPeakMB = static_cast<double>(residentPeak - residentBefore) / 1024;
  return r;
}

void report(const char* label, const RunResult& r) {
  std::printf(
      "%-56s logged %9lld in %.2f s (%.0f/s), stored %9lld, dropped %lld, failed %lld, "
      "Log %.1f ns/call, resident peak %+.1f MB\n",
      label, static_cast<long long>(r.logged), r.seconds, static_cast<double>(r.logged) / r.seconds,
      static_cast<long long>(r.stored), static_cast<long long>(r.logged - r.stored - r.failed),
      static_cast<long long>(r.failed), r.logNanos, r.residentPeakMB);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Log alone: rounds of 400 calls into a queue with room, each timed as a whole while the writer
// is idle (fewer than 500 entries wait, and the previous round has been stored).
void logCallCost() {
  Folder folder;
  FlushCount counts;
  StoreOptions o = counts.options();
  o.WriterTick = std::chrono::milliseconds(5);
  Result<std::unique_ptr<Store>> opened = OpenStore(folder.path + "/cost.db", o);
  if (!opened) std::exit(1);
  Store& store = **opened;
  EntryMaker maker;
  std::vector<double> perCall;
  int64_t logged = 0;
  for (int round = 0; round < 50; ++round) {
    std::vector<LogEntry> entries;
    for (int i = 0; i < 400; ++i) entries.push_back(maker.make(i));
    Clock::time_point t0 = Clock::now();
    for (LogEntry& e : entries) store.Log(std::move(e));
    perCall.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / 400);
    logged += 400;
    while (counts.stored + counts.failed < logged) std::this_thread::yield();
  }
  store.Close();
  std::printf("Store::Log, one thread: %.1f ns/call (median of 50 rounds of 400)\n",
              median(perCall));
}

// Log under contention: 16 threads push at once, back to back, while the writer drains. Each
// thread's own time per call mostly measures its wait behind the 15 others, so the figure that
// matters is the queue's throughput: all calls over the wall time of the round.
void contendedLogCost() {
  constexpr int kThreads = 16, kEach = 1000;  // 16000 a round: the queue never fills
  std::vector<double> perThreadCall, wallPerCall;
  for (int round = 0; round < 10; ++round) {
    Folder folder;
    FlushCount counts;
    Result<std::unique_ptr<Store>> opened =
        OpenStore(folder.path + "/contended.db", counts.options());
    if (!opened) std::exit(1);
    Store& store = **opened;
    std::atomic<int> ready{0};
    std::atomic<int64_t> nanos{0};
    std::vector<std::thread> threads;
    Clock::time_point start;
    std::atomic<bool> go{false};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        EntryMaker maker;
        std::vector<LogEntry> entries;
        for (int i = 0; i < kEach; ++i) entries.push_back(maker.make(i));
        ++ready;
        while (!go) std::this_thread::yield();
        Clock::time_point t0 = Clock::now();
        for (LogEntry& e : entries) store.Log(std::move(e));
        nanos += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      });
    }
    while (ready < kThreads) std::this_thread::yield();
    start = Clock::now();
    go = true;
    for (std::thread& t : threads) t.join();
    double wall = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    store.Close();
    perThreadCall.push_back(static_cast<double>(nanos) / (kThreads * kEach));
    wallPerCall.push_back(wall / (kThreads * kEach));
  }
  std::printf(
      "Store::Log, %d threads at once: %.1f ns of wall time per call (%.1f M calls/s), "
      "%.1f ns per call as each thread sees it (median of 10 rounds)\n",
      kThreads, median(wallPerCall), 1000 / median(wallPerCall), median(perThreadCall));
}

}  // namespace

// What the hourly counts add to a batch: the writer's transactions of 500 entries replayed on a
// connection of this thread, rows alone and rows with their counts, in turns so that a busy
// machine disturbs both alike. CPU time of this thread per entry, the median of the turns.
void countsCost(const Folder& folder) {
  constexpr int kBatches = 200;
  constexpr size_t kBatch = Store::kLogBatchMax;
  std::vector<double> rowsOnly, withCounts;
  for (int turn = 0; turn < 6; ++turn) {
    const bool counted = turn % 2 == 1;
    const std::string name = "counts" + std::to_string(turn) + ".db";
    FlushCount unused;
    openStore(folder, name.c_str(), unused)->Close();
    Result<Database> db = Database::Open(folder.path + "/" + name);
    if (!db) std::exit(1);
    EntryMaker maker;
    std::vector<LogEntry> batch;
    RollupStatements statements;  // kept across batches, as the writer keeps them
    double cpu = 0;
    for (int b = 0; b < kBatches; ++b) {
      batch.clear();
      for (size_t i = 0; i < kBatch; ++i) {
        batch.push_back(maker.make(static_cast<int64_t>(b * kBatch + i) * 50));
      }
      const double t0 = threadCPUSeconds();
      Result<Transaction> tx = Transaction::Begin(*db, Transaction::Mode::Immediate);
      Result<Statement> insert = db->Prepare(
          "INSERT INTO queries(ts,client,domain,qtype,action,source,latency_ms) "
          "VALUES(?1,?2,?3,?4,?5,?6,?7)");
      if (!tx || !insert) std::exit(1);
      for (const LogEntry& e : batch) {
        insert->Reset();
        if (!insert->BindAll(e.TS, e.Client, e.Domain, static_cast<int64_t>(e.Qtype),
                             static_cast<int64_t>(e.Action), e.Source,
                             static_cast<int64_t>(e.LatencyMS)) ||
            !insert->Step()) {
          std::exit(1);
        }
      }
      insert->Reset();
      if (counted && !AddToRollup(*db, batch, statements)) std::exit(1);
      if (!tx->Commit()) std::exit(1);
      cpu += threadCPUSeconds() - t0;
    }
    (counted ? withCounts : rowsOnly).push_back(cpu * 1e6 / (kBatches * kBatch));
    removeDatabase(folder, name);
  }
  std::sort(rowsOnly.begin(), rowsOnly.end());
  std::sort(withCounts.begin(), withCounts.end());
  const double plain = rowsOnly[rowsOnly.size() / 2];
  const double counted = withCounts[withCounts.size() / 2];
  std::printf(
      "batches of %zu, CPU per entry: rows alone %.2f us (%.0f entries/s), rows and hourly "
      "counts %.2f us (%.0f entries/s), +%.0f%%\n",
      kBatch, plain, 1e6 / plain, counted, 1e6 / counted, (counted / plain - 1) * 100);
}

// ---- Prune: the cost of deleting rows by their shape ----

// A database holding `old` rows before the cutoff, shaped by make(i), and 20,000 ordinary rows
// after it, with their counts; then one timed Prune.
struct PruneTime {
  double wall = 0, cpu = 0;  // seconds; cpu: the pruning thread's
};
template <class Make>
PruneTime timedPrune(const Folder& folder, const std::string& name, int64_t old, Make make) {
  constexpr int64_t kCutoff = 1'000 * kHourMS;
  {
    FlushCount unused;
    openStore(folder, name.c_str(), unused)->Close();
  }
  Result<Database> db = Database::Open(folder.path + "/" + name);
  if (!db || !db->ExecScript("PRAGMA cache_size=-65536")) std::exit(1);
  Result<Transaction> tx = Transaction::Begin(*db, Transaction::Mode::Immediate);
  Result<Statement> insert = db->Prepare(
      "INSERT INTO queries(ts,client,domain,qtype,action,source,latency_ms) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7)");
  if (!tx || !insert) std::exit(1);
  EntryMaker later(7);
  auto add = [&](const LogEntry& e) {
    insert->Reset();
    if (!insert->BindAll(e.TS, e.Client, e.Domain, static_cast<int64_t>(e.Qtype),
                         static_cast<int64_t>(e.Action), e.Source,
                         static_cast<int64_t>(e.LatencyMS)) ||
        !insert->Step()) {
      std::exit(1);
    }
  };
  for (int64_t i = 0; i < old; ++i) add(make(i, kCutoff - kHourMS));
  for (int64_t i = 0; i < 20000; ++i) add(later.make(kCutoff + i * 100));
  insert->Reset();
  if (!RebuildRollup(*db) || !tx->Commit() || !db->ExecScript("PRAGMA wal_checkpoint(TRUNCATE)")) {
    std::exit(1);
  }
  db->Close();
  FlushCount counts;
  std::unique_ptr<Store> store = openStore(folder, name.c_str(), counts);
  Clock::time_point t0 = Clock::now();
  const double cpu0 = threadCPUSeconds();
  Result<int64_t> pruned = store->Prune(kCutoff);
  PruneTime took{std::chrono::duration<double>(Clock::now() - t0).count(),
                 threadCPUSeconds() - cpu0};
  if (!pruned || *pruned != old) {
    std::fprintf(stderr, "prune: %s\n", pruned ? "wrong count" : pruned.error().c_str());
    std::exit(1);
  }
  store->Close();
  removeDatabase(folder, name);
  return took;
}

void pruneShapes() {
  Folder folder;
  constexpr int64_t kRows = 100'000;
  EntryMaker ordinary;
  // The ordinary rows: household traffic over the ten hours before the cutoff.
  const PruneTime plain = timedPrune(folder, "ordinary.db", kRows, [&](int64_t i, int64_t hour) {
    return ordinary.make(hour - 9 * kHourMS + i * 10 * kHourMS / kRows);
  });
  std::printf(
      "prune of %lld ordinary rows (5,000 names, 40 clients, 10 hours): %.3f s, CPU %.3f s\n",
      static_cast<long long>(kRows), plain.wall, plain.cpu);
  struct Shape {
    const char* label;
    int names, clients;
  };
  const Shape shapes[] = {
      {"one blocked name from one client in one hour", 1, 1},
      {"one name from 5,000 clients in one hour", 1, 5000},
      {"60 names from 3 clients in one hour", 60, 3},
  };
  for (const Shape& shape : shapes) {
    const PruneTime busy = timedPrune(folder, "busy.db", kRows, [&](int64_t i, int64_t hour) {
      LogEntry e;
      e.TS = hour + i * (kHourMS - 1) / kRows;
      e.Client = "10.1." + std::to_string(i % shape.clients / 256) + "." +
                 std::to_string(i % shape.clients % 256);
      e.Domain = "busy" + std::to_string(i % shape.names) + ".example.com";
      e.Qtype = 1;
      e.Action = LogAction::Blocked;
      e.Source = "Pellucor Multi Normal";
      return e;
    });
    std::printf("prune of %lld rows, %s: %.3f s, CPU %.3f s; %.2fx the ordinary rows (CPU %.2fx)\n",
                static_cast<long long>(kRows), shape.label, busy.wall, busy.cpu,
                busy.wall / plain.wall, busy.cpu / plain.cpu);
  }
}

// ---- Many clients: every entry from a new address ----

void manyClients() {
  constexpr int kAddresses = 60'000;
  constexpr int kRate = 2'000;
  Folder folder;
  FlushCount counts;
  std::unique_ptr<Store> store = openStore(folder, "clients.db", counts);
  EntryMaker maker;
  Clock::time_point start = Clock::now();
  for (int i = 0; i < kAddresses; ++i) {
    LogEntry e = maker.make(1'700'000'000'000 + i / 2);
    char address[48];
    std::snprintf(address, sizeof address, "fd00:bad:%x::%x", i >> 12, i & 0xfff);
    e.Client = address;
    store->Log(std::move(e));
    if (i % 20 == 19) std::this_thread::sleep_until(start + std::chrono::milliseconds(i / 2));
  }
  const double sending = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t atEnd = counts.stored + counts.failed;
  Clock::time_point end = Clock::now();
  // Failed batches count among the dropped entries.
  while (counts.stored + static_cast<int64_t>(store->DroppedLogEntries()) < kAddresses) {
    if (Clock::now() - end > std::chrono::seconds(120)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double behind = std::chrono::duration<double>(Clock::now() - end).count();
  std::printf(
      "%d entries from as many client addresses at %d/s over %.1f s: %lld stored when the load "
      "ended, all %lld stored %.2f s later (%llu dropped, %lld failed)\n",
      kAddresses, kRate, sending, static_cast<long long>(atEnd),
      static_cast<long long>(counts.stored.load()), behind,
      static_cast<unsigned long long>(store->DroppedLogEntries()),
      static_cast<long long>(counts.failed.load()));
  store->Close();
}

// ---- A dnsperf mix through the writer ----

double processCPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::vector<std::string> namesOf(const char* path) {
  std::ifstream in(path);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') names.push_back(line.substr(0, line.find(' ')));
  }
  if (names.empty()) {
    std::fprintf(stderr, "no names in %s\n", path);
    std::exit(1);
  }
  return names;
}

void mixThroughWriter(const char* queriesPath, const char* blocklistPath, int64_t entries) {
  const std::vector<std::string> names = namesOf(queriesPath);
  std::unordered_set<std::string> blocked;
  for (std::string& name : namesOf(blocklistPath)) blocked.insert(std::move(name));
  Folder folder;
  FlushCount counts;
  std::unique_ptr<Store> store = openStore(folder, "mix.db", counts);
  size_t next = 0;
  const Clock::time_point start = Clock::now();
  const double processStart = processCPUSeconds();
  const double producerStart = threadCPUSeconds();
  for (int64_t logged = 0; logged < entries;) {
    const int64_t ts = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    for (size_t i = 0; i < kBurstEntries; ++i, ++logged) {
      const std::string& name = names[next];
      next = next + 1 == names.size() ? 0 : next + 1;
      const bool isBlocked = blocked.count(name) != 0;
      store->Log(LogEntry{ts, "127.0.0.1", name, 1,
                          isBlocked ? LogAction::Blocked : LogAction::Forwarded,
                          isBlocked ? std::optional<std::string>("Load test") : std::nullopt, 0});
    }
    // Sleeps rather than spins, so that this thread's CPU is what it took to log.
    while (counts.stored + counts.failed < logged) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double writerCPU =
      processCPUSeconds() - processStart - (threadCPUSeconds() - producerStart);
  store->Close();
  std::printf(
      "%s: %lld entries in bursts of %zu: %.0f rows/s, writer and checkpointer CPU %.1f us per "
      "row, %lld failed\n",
      queriesPath, static_cast<long long>(entries), kBurstEntries,
      static_cast<double>(entries) / wall, writerCPU * 1e6 / static_cast<double>(entries),
      static_cast<long long>(counts.failed.load()));
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "prune") {
    pruneShapes();
    return 0;
  }
  if (argc > 3 && std::string(argv[1]) == "mix") {
    mixThroughWriter(argv[2], argv[3], argc > 4 ? std::atoll(argv[4]) : 400'000);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "clients") {
    manyClients();
    return 0;
  }
  double seconds = argc > 1 ? std::atof(argv[1]) : 4;
  if (seconds <= 0) seconds = 4;
  Folder folder;
  std::printf("query-log writer, WAL, synchronous NORMAL, three indexes; %.1f s per run\n",
              seconds);
  logCallCost();
  contendedLogCost();
  std::vector<Start> starts{Start{}};
  writerCapacity(folder, starts.back(), seconds, false);
  writerCapacity(folder, starts.back(), seconds, true);
  countsCost(folder);
  // About a week of a busy household's queries.
  const char* agedRows = std::getenv("STORE_BENCH_AGED_ROWS");
  const int64_t aged = agedRows ? std::atoll(agedRows) : 2'000'000;
  if (aged > 0) {
    Clock::time_point t0 = Clock::now();
    starts.push_back(prefill(folder, aged));
    std::printf("(prefilled %lld rows in %.1f s)\n", static_cast<long long>(aged),
                std::chrono::duration<double>(Clock::now() - t0).count());
    writerCapacity(folder, starts.back(), seconds, false);
    writerCapacity(folder, starts.back(), seconds, true);
  }
  const char* rates = std::getenv("STORE_BENCH_RATES");
  std::vector<double> list;
  for (const char* p = rates ? rates : "10000,20000,250000"; *p;) {
    char* end = nullptr;
    double r = std::strtod(p, &end);
    if (end == p) break;
    list.push_back(r);
    p = *end ? end + 1 : end;
  }
  for (const Start& from : starts) {
    for (double rate : list) {
      for (int producers : {1, 16}) {
        char label[96];
        std::snprintf(label, sizeof label, "%s, %.0f/s, %d producer(s):", from.label.c_str(), rate,
                      producers);
        report(label, sustained(folder, from, rate, producers, seconds));
      }
    }
  }
  return 0;
}
