// Query-log throughput: how fast the writer stores entries into a WAL database with its three
// indexes, whether a producer at a steady rate loses any entry, and what Store::Log costs the
// DNS handler. Prints figures; run a Release build.
//
//   store_bench [seconds-per-run]   (default 4)
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/store.h"

namespace {

using namespace brelvane;
using Clock = std::chrono::steady_clock;

// Entries shaped like a household's traffic: a few dozen clients, and names drawn from 5000
// with Zipf weights (a few names take most queries, as real DNS traffic does).
class EntryMaker {
 public:
  EntryMaker() : rng_(42) {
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

// Bursts of a full queue, each timed from the first Log until the writer has stored it all.
void writerCapacity(const Folder& folder, double seconds) {
  FlushCount counts;
  std::unique_ptr<Store> store = openStore(folder, "capacity.db", counts);
  EntryMaker maker;
  std::vector<LogEntry> burst;
  int64_t logged = 0;
  double busy = 0;
  Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    burst.clear();
    for (size_t i = 0; i < Store::kLogQueueCapacity; ++i) burst.push_back(maker.make(logged));
    Clock::time_point start = Clock::now();
    for (LogEntry& e : burst) store->Log(std::move(e));
    logged += static_cast<int64_t>(burst.size());
    while (counts.stored + counts.failed < logged) std::this_thread::yield();
    busy += std::chrono::duration<double>(Clock::now() - start).count();
  }
  store->Close();
  std::printf("writer capacity (bursts of %zu): %.0f entries/s over %lld entries, %lld failed\n",
              Store::kLogQueueCapacity, static_cast<double>(logged) / busy,
              static_cast<long long>(logged), static_cast<long long>(counts.failed.load()));
}

struct RunResult {
  int64_t logged = 0;
  int64_t stored = 0;
  int64_t failed = 0;
  double logNanos = 0;  // mean time inside Store::Log
  double seconds = 0;
};

// producers threads together log `rate` entries a second in 1 ms steps; entries are built
// before the timed Log calls, as a DNS handler builds its entry before handing it over.
RunResult sustained(const Folder& folder, const char* name, double rate, int producers,
                    double seconds) {
  FlushCount counts;
  std::unique_ptr<Store> store = openStore(folder, name, counts);
  std::atomic<int64_t> logged{0};
  std::atomic<int64_t> logNanos{0};
  Clock::time_point start = Clock::now();
  const int64_t steps = static_cast<int64_t>(seconds * 1000);
  const double perStep = rate / 1000.0 / producers;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      EntryMaker maker;
      std::vector<LogEntry> chunk;
      double owed = 0;
      int64_t mine = 0, nanos = 0;
      for (int64_t step = 0; step < steps; ++step) {
        owed += perStep;
        chunk.clear();
        for (; owed >= 1; owed -= 1) chunk.push_back(maker.make(step));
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
  store->Close();
  RunResult r;
  r.logged = logged;
  r.stored = counts.stored;
  r.failed = counts.failed;
  r.logNanos = r.logged ? static_cast<double>(logNanos) / static_cast<double>(r.logged) : 0;
  r.seconds = elapsed;
  return r;
}

void report(const char* label, const RunResult& r) {
  std::printf(
      "%-34s logged %9lld in %.2f s (%.0f/s), stored %9lld, dropped %lld, failed %lld, "
      "Log %.1f ns/call\n",
      label, static_cast<long long>(r.logged), r.seconds, static_cast<double>(r.logged) / r.seconds,
      static_cast<long long>(r.stored), static_cast<long long>(r.logged - r.stored - r.failed),
      static_cast<long long>(r.failed), r.logNanos);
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

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 4;
  if (seconds <= 0) seconds = 4;
  Folder folder;
  std::printf("query-log writer, WAL, synchronous NORMAL, three indexes; %.1f s per run\n",
              seconds);
  logCallCost();
  contendedLogCost();
  writerCapacity(folder, seconds);
  const char* rates = std::getenv("STORE_BENCH_RATES");
  std::vector<double> list;
  for (const char* p = rates ? rates : "10000,20000,250000"; *p;) {
    char* end = nullptr;
    double r = std::strtod(p, &end);
    if (end == p) break;
    list.push_back(r);
    p = *end ? end + 1 : end;
  }
  for (double rate : list) {
    for (int producers : {1, 16}) {
      char label[64], name[64];
      std::snprintf(label, sizeof label, "%.0f/s, %d producer(s):", rate, producers);
      std::snprintf(name, sizeof name, "r%.0fp%d.db", rate, producers);
      report(label, sustained(folder, name, rate, producers, seconds));
    }
  }
  return 0;
}
