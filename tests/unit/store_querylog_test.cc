// The query-log writer (batches, ticks, a full queue, failed batches), retention and clearing.
#include "core/store/store_querylog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/base/log.h"
#include "core/store/store_bound.h"
#include "core/store/store_rollup.h"
#include "tests/unit/store_fixture.h"

namespace brelvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Long enough that no tick comes during a test that does not want one.
constexpr auto kNoTick = std::chrono::hours(1);

LogEntry entry(std::string domain, int64_t ts = 1'700'000'000'000) {
  return LogEntry{ts, "192.168.1.20", std::move(domain), 1, LogAction::Forwarded, std::nullopt, 12};
}

// The same from one of several clients of addresses as long: a queue that several clients fill
// is not held back by any one client's share.
LogEntry entryFrom(size_t client, std::string domain) {
  LogEntry e = entry(std::move(domain));
  e.Client = "192.168.1." + std::to_string(10 + client % 90);
  return e;
}

class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetLogSink({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(StoreTest, EntriesAreStoredAsGiven) {
  Store& store = open();
  store.Log(LogEntry{5, "::1", ".", 2, LogAction::Local, std::nullopt, 0});
  store.Log(LogEntry{6, "192.168.1.20", "down.example", 28, LogAction::Forwarded,
                     "No answer from the upstream DNS servers", 4294967295u});
  store.Log(LogEntry{7, "192.168.1.21", "ads.example", 65, LogAction::Blocked,
                     "Your rule: ads.example", 1});
  store.Close();
  EXPECT_THAT(texts("SELECT ts||'|'||client||'|'||domain||'|'||qtype||'|'||action||'|'||"
                    "coalesce(source,'NULL')||'|'||latency_ms FROM queries ORDER BY id"),
              ElementsAre("5|::1|.|2|2|NULL|0",
                          "6|192.168.1.20|down.example|28|0|No answer from the upstream DNS "
                          "servers|4294967295",
                          "7|192.168.1.21|ads.example|65|1|Your rule: ads.example|1"));
}

// Entries that arrive faster than the tick go in transactions of 500; the rest waits for the
// tick, or for Close, which stores everything queued before it.
TEST_F(StoreTest, BatchesHoldAtMost500AndCloseStoresTheRest) {
  FlushRecorder flushes;
  Store& store = open(flushes.options(kNoTick));
  for (int i = 0; i < 1200; ++i) store.Log(entry('n' + std::to_string(i) + ".example"));
  ASSERT_TRUE(flushes.waitFor(2));
  std::this_thread::sleep_for(50ms);  // a third flush now would be a fault
  EXPECT_THAT(flushes.sizes(), ElementsAre(500u, 500u));
  EXPECT_EQ(count("SELECT COUNT(*) FROM queries"), 1000);

  store.Close();
  EXPECT_THAT(flushes.sizes(), ElementsAre(500u, 500u, 200u));
  EXPECT_EQ(count("SELECT COUNT(*) FROM queries"), 1200);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT domain) FROM queries"), 1200);
  EXPECT_THAT(texts("SELECT domain FROM queries ORDER BY id LIMIT 1"), ElementsAre("n0.example"));
}

// Once a burst is stored and two seconds pass without entries, the writer's cache goes back.
TEST_F(StoreTest, TwoQuietSecondsAfterABurstGiveTheWritersCacheBack) {
  FlushRecorder flushes;
  Store& store = open(flushes.options(20ms));
  sqlite3_int64 current = 0, peak = 0;
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &current, &peak, 1);
  const std::string padding(80, 'x');
  for (int i = 0; i < 6000; ++i) {
    store.Log(entry("host-" + std::to_string(i * 7919 % 6000) + padding + ".example"));
  }
  ASSERT_TRUE(waitForCount("SELECT COUNT(*) FROM queries", 6000));
  for (int i = 0; i < 250 && current + (2 << 20) > peak; ++i) {
    std::this_thread::sleep_for(20ms);
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &current, &peak, 0);
  }
  // The burst filled the 4 MB cache; a writer that kept it would stay near the peak.
  EXPECT_LT(current + (2 << 20), peak) << "in use " << current << ", peak " << peak;
  store.Close();  // the writer reports to `flushes`, which ends with this test
}

TEST_F(StoreTest, TickStoresASmallBatchAndAnEmptyTickBeginsNothing) {
  FlushRecorder flushes;
  Store& store = open(flushes.options(20ms));
  std::this_thread::sleep_for(100ms);  // several empty ticks
  EXPECT_TRUE(flushes.sizes().empty());

  // The writer parks in its report of the first entry, so the next two are queued together
  // whenever the ticks come.
  flushes.hold(true);
  store.Log(entry("first.example"));
  ASSERT_TRUE(flushes.waitFor(1));
  store.Log(entry("a.example"));
  store.Log(entry("b.example"));
  flushes.hold(false);
  ASSERT_TRUE(flushes.waitFor(2));
  EXPECT_EQ(count("SELECT COUNT(*) FROM queries"), 3);
  std::this_thread::sleep_for(100ms);  // more empty ticks
  EXPECT_THAT(flushes.sizes(), ElementsAre(1u, 2u));
  store.Close();  // the writer reports to `flushes`, which ends with this test
}

// With the writer stuck and the queue full, one more entry is dropped, counted and reported;
// nothing else is lost.
TEST_F(StoreTest, FullQueueDropsTheNewEntry) {
  LogCapture captured;
  FlushRecorder flushes;
  Store& store = open(flushes.options(kNoTick));
  flushes.hold(true);
  for (int i = 0; i < 500; ++i) store.Log(entry("first.example"));
  ASSERT_TRUE(flushes.waitFor(1));  // the writer is now parked inside its report
  const size_t fits = Store::kLogQueueBytes / LogQueue::RecordBytes(entry("queued.example"));
  for (size_t i = 0; i < fits; ++i) store.Log(entryFrom(i, "queued.example"));
  EXPECT_EQ(store.DroppedLogEntries(), 0u);
  store.Log(entryFrom(0, "dropped.example"));
  store.Log(entryFrom(1, "dropped.example"));
  EXPECT_EQ(store.DroppedLogEntries(), 2u);
  flushes.hold(false);
  store.Close();
  EXPECT_EQ(count("SELECT COUNT(*) FROM queries"), static_cast<int64_t>(500 + fits));
  EXPECT_EQ(count("SELECT COUNT(*) FROM queries WHERE domain='dropped.example'"), 0);
  EXPECT_THAT(captured.lines(),
              ElementsAre(HasSubstr("brelvane: 2 log entries dropped in the last minute (2 with "
                                    "the queue full, 0 in failed batches)")));
}

bool queued(LogQueue::Pushed pushed) {
  return pushed == LogQueue::Pushed::Queued;
}

std::vector<std::string> takeAll(LogQueue& queue) {
  std::vector<LogEntry> taken;
  queue.WaitAndTake(taken, 100'000, std::chrono::steady_clock::now());
  std::vector<std::string> domains;
  for (const LogEntry& e : taken) domains.push_back(e.Domain);
  return domains;
}

// The ring keeps its order and every field across the wrap, moves a record that does not fit
// before the end to the front, refuses one when full, and gives a burst's pages back once it is
// found empty.
TEST(LogQueueTest, KeepsOrderAcrossTheWrapAndGivesABurstsPagesBack) {
  const auto now = std::chrono::steady_clock::now;
  const size_t record = LogQueue::RecordBytes(entry("a"));  // every one-letter name's size
  LogQueue small(5 * record, 500);
  for (const char* d : {"a", "b", "c", "d", "e"}) EXPECT_TRUE(queued(small.Push(entry(d))));
  EXPECT_FALSE(queued(small.Push(entry("f"))));
  std::vector<LogEntry> two;
  small.WaitAndTake(two, 2, now());
  ASSERT_EQ(two.size(), 2u);
  EXPECT_TRUE(queued(small.Push(entry("f"))));  // at the front, in the room the first entry left
  const std::string longer(record + 8, 'x');
  EXPECT_FALSE(queued(small.Push(entry(longer))));  // one record's room is free
  EXPECT_THAT(takeAll(small), ElementsAre("c", "d", "e", "f"));

  // Four records from the front, three taken: the longer one does not fit in the end's room
  // and goes to the front, the end left as a gap.
  for (const char* d : {"g", "h", "i", "j"}) EXPECT_TRUE(queued(small.Push(entry(d))));
  std::vector<LogEntry> three;
  small.WaitAndTake(three, 3, now());
  EXPECT_TRUE(queued(small.Push(entry(longer))));
  LogEntry full{
      1'700'000'000'123, "fe80::1%en0", "blocked.example", 28, LogAction::Blocked, "Ads list", 7};
  EXPECT_FALSE(queued(small.Push(full)));
  EXPECT_THAT(takeAll(small), ElementsAre("j", longer));
  EXPECT_TRUE(queued(small.Push(full)));
  std::vector<LogEntry> got;
  small.WaitAndTake(got, 10, now());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].TS, full.TS);
  EXPECT_EQ(got[0].Client, full.Client);
  EXPECT_EQ(got[0].Domain, full.Domain);
  EXPECT_EQ(got[0].Qtype, full.Qtype);
  EXPECT_EQ(got[0].Action, full.Action);
  EXPECT_EQ(got[0].Source, full.Source);
  EXPECT_EQ(got[0].LatencyMS, full.LatencyMS);

  // A gap shorter than a record's header.
  LogQueue tight(2 * record + 16, 500);
  EXPECT_TRUE(queued(tight.Push(entry("a"))));
  EXPECT_TRUE(queued(tight.Push(entry("b"))));
  std::vector<LogEntry> first;
  tight.WaitAndTake(first, 1, now());
  EXPECT_TRUE(queued(tight.Push(entry("c"))));
  EXPECT_THAT(takeAll(tight), ElementsAre("b", "c"));

  LogQueue queue(Store::kLogQueueBytes, 500);
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(queued(queue.Push(entry('n' + std::to_string(i)))));
  const size_t burstBytes = queue.TouchedBytes();
  std::vector<std::string> burst = takeAll(queue);
  ASSERT_EQ(burst.size(), 5000u);
  EXPECT_EQ(burst.front(), "n0");
  EXPECT_EQ(burst.back(), "n4999");
  EXPECT_EQ(queue.TouchedBytes(), burstBytes);
  EXPECT_TRUE(takeAll(queue).empty());  // found empty: the burst is stored
  EXPECT_LT(queue.TouchedBytes(), burstBytes);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queued(queue.Push(entry("again" + std::to_string(i)))));
  EXPECT_THAT(takeAll(queue), ElementsAre("again0", "again1", "again2"));
  EXPECT_LT(queue.TouchedBytes(), burstBytes);
}

// Taking in batches while pushing, round the ring many times with a backlog waiting: no record
// is lost or read before it is whole.
TEST(LogQueueTest, BacklogTakenInBatchesWhilePushingKeepsEveryEntry) {
  LogQueue queue(1024 * 1024, 500);
  int pushed = 0, next = 0;
  while (queued(queue.Push(entry('n' + std::to_string(pushed))))) ++pushed;
  ASSERT_GT(pushed, 10'000);
  while (next < 100'000) {
    std::vector<LogEntry> batch;
    queue.WaitAndTake(batch, 700, std::chrono::steady_clock::now());
    ASSERT_FALSE(batch.empty());
    for (const LogEntry& e : batch) ASSERT_EQ(e.Domain, 'n' + std::to_string(next++));
    for (int i = 0; i < 650 && queued(queue.Push(entry('n' + std::to_string(pushed)))); ++i)
      ++pushed;
  }
}

// Producers on many threads at once, each in its own ring or sharing one, while the writer takes
// in batches: every entry arrives once, and each thread's entries in the order it pushed them.
TEST(LogQueueTest, ConcurrentProducersLoseNothingAndKeepEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kEach = 4000;
  for (size_t rings : {size_t{1}, size_t{3}, LogQueue::DefaultRings()}) {
    LogQueue queue(256 * 1024, 500, rings);
    std::atomic<int> finished{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&queue, &finished, t] {
        for (int i = 0; i < kEach; ++i) {
          // A full queue is waited out here, so that nothing is lost to the bound.
          while (!queued(queue.Push(entry(std::to_string(t) + ':' + std::to_string(i))))) {
            std::this_thread::yield();
          }
        }
        finished.fetch_add(1);
      });
    }
    std::vector<int> next(kThreads, 0);
    size_t taken = 0;
    while (taken < size_t{kThreads} * kEach) {
      std::vector<LogEntry> batch;
      queue.WaitAndTake(batch, 500, std::chrono::steady_clock::now() + 5ms);
      ASSERT_LE(batch.size(), 500u);
      for (const LogEntry& e : batch) {
        const size_t colon = e.Domain.find(':');
        const int t = std::stoi(e.Domain.substr(0, colon));
        ASSERT_EQ(std::stoi(e.Domain.substr(colon + 1)), next[t]++) << "rings " << rings;
      }
      taken += batch.size();
    }
    for (std::thread& p : producers) p.join();
    queue.Close();
    std::vector<LogEntry> rest;
    EXPECT_TRUE(queue.WaitAndTake(rest, 500, std::chrono::steady_clock::now()));
    EXPECT_TRUE(rest.empty());
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
  }
}

// Queries answered one after another on different threads (a receive loop, a worker, a TCP
// handler) are logged in that order, though they wait in different rings.
TEST(LogQueueTest, EntriesOfDifferentThreadsComeOutInTheOrderPushed) {
  LogQueue queue(1024 * 1024, 500, 4);
  std::vector<std::string> pushed;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "q" + std::to_string(i);
    std::thread([&queue, &name] { ASSERT_TRUE(queued(queue.Push(entry(name)))); }).join();
    pushed.push_back(name);
  }
  EXPECT_EQ(takeAll(queue), pushed);
}

// The bound is the whole queue's: one thread fills all of it, the others then find no room, and
// the room comes back to whichever thread pushes once the writer has taken.
TEST(LogQueueTest, TheBoundIsSharedByEveryRing) {
  const size_t record = LogQueue::RecordBytes(entry("a"));
  const size_t capacity = 4000 * record;
  LogQueue queue(capacity, 500, 4);
  auto fill = [&queue] {
    size_t n = 0;
    while (queued(queue.Push(entryFrom(n, "a")))) ++n;
    return n;
  };
  auto onThread = [&](auto work) {
    size_t n = 0;
    std::thread([&] { n = work(); }).join();
    return n;
  };
  // Four threads in turn (each its own ring: they are numbered as they first push).
  const size_t first = onThread(fill);
  EXPECT_EQ(first, 4000u);
  EXPECT_EQ(onThread(fill), 0u);
  EXPECT_EQ(onThread(fill), 0u);
  std::vector<LogEntry> taken;
  queue.WaitAndTake(taken, 100'000, std::chrono::steady_clock::now());
  EXPECT_EQ(taken.size(), 4000u);
  // Room taken back from the first thread's ring is free for another's.
  const size_t again = onThread(fill);
  EXPECT_LE(again, 4000u);
  EXPECT_GE(again * record, capacity - 64 * 1024);  // less at most the first ring's drawn room
  EXPECT_EQ(onThread(fill), 0u);
}

// Producers on several threads while the writer is held: whatever the bound refuses is counted,
// so the rows stored and the drops add up to every entry offered; and without a tick, the entries
// waiting wake the writer in transactions of at most 500.
TEST_F(StoreTest, EveryEntryFromManyThreadsIsStoredOrCountedAsDropped) {
  FlushRecorder flushes;
  Store& store = open(flushes.options(kNoTick));
  flushes.hold(true);
  const size_t fits = Store::kLogQueueBytes / LogQueue::RecordBytes(entry("queued.example"));
  constexpr int kThreads = 6;
  const size_t each = fits / 4;  // together half again the bound
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&store, each, t] {
      for (size_t i = 0; i < each; ++i) store.Log(entryFrom(t, "queued.example"));
    });
  }
  for (std::thread& p : producers) p.join();
  ASSERT_TRUE(flushes.waitFor(1));  // the writer woke with no tick and is held in its report
  const uint64_t dropped = store.DroppedLogEntries();
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, kThreads * each - fits + fits / 10);
  flushes.hold(false);
  store.Close();
  EXPECT_EQ(static_cast<uint64_t>(count("SELECT COUNT(*) FROM queries")) + dropped,
            kThreads * each);
  for (size_t n : flushes.sizes()) EXPECT_LE(n, 500u);
  EXPECT_EQ(flushes.sizes().front(), 500u);
}

// Entries from four threads wake the writer without a tick once about 500 wait, though no one
// thread pushed 500.
TEST_F(StoreTest, EntriesFromSeveralThreadsWakeTheWriterWithoutATick) {
  FlushRecorder flushes;
  Store& store = open(flushes.options(kNoTick));
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&store] {
      for (int i = 0; i < 250; ++i) store.Log(entry("woken.example"));
    });
  }
  for (std::thread& p : producers) p.join();
  ASSERT_TRUE(flushes.waitFor(2));
  EXPECT_THAT(flushes.sizes(), ElementsAre(500u, 500u));
  EXPECT_EQ(count("SELECT COUNT(*) FROM queries"), 1000);
  store.Close();  // the writer reports to `flushes`, which ends with this test
}

// One bad entry loses its whole batch with one log line; the next batch is stored.
TEST_F(StoreTest, FailedBatchIsDroppedWithOneLineAndTheNextIsStored) {
  LogCapture captured;
  FlushRecorder flushes;
  Store& store = open(flushes.options(kNoTick));
  sideExec(
      "CREATE TRIGGER refuse BEFORE INSERT ON queries WHEN NEW.domain='bad.example' "
      "BEGIN SELECT RAISE(ABORT,'refused by trigger'); END;");
  for (int i = 0; i < 499; ++i) store.Log(entry("good.example"));
  store.Log(entry("bad.example"));
  ASSERT_TRUE(flushes.waitFor(1));
  for (int i = 0; i < 3; ++i) store.Log(entry("later.example"));
  store.Close();

  EXPECT_THAT(flushes.sizes(), ElementsAre(500u, 3u));
  EXPECT_THAT(flushes.outcomes(), ElementsAre(false, true));
  EXPECT_EQ(count("SELECT COUNT(*) FROM queries"), 3);
  EXPECT_EQ(store.DroppedLogEntries(), 500u);
  EXPECT_THAT(captured.lines(),
              ElementsAre(HasSubstr("brelvane: dropped 500 log entries: refused by trigger"),
                          HasSubstr("500 log entries dropped in the last minute (0 with the "
                                    "queue full, 500 in failed batches)")));
}

TEST_F(StoreTest, MissingTableFailsTheBatchWithoutStoppingTheWriter) {
  LogCapture captured;
  FlushRecorder flushes;
  Store& store = open(flushes.options(kNoTick));
  sideExec("ALTER TABLE queries RENAME TO queries_away;");
  store.Log(entry("lost.example"));
  store.Close();
  EXPECT_THAT(flushes.outcomes(), ElementsAre(false));
  ASSERT_EQ(captured.lines().size(), 2u);
  EXPECT_THAT(captured.lines()[0], HasSubstr("dropped 1 log entries: no such table: queries"));
}

// Many producers at once: every entry arrives exactly once.
TEST_F(StoreTest, ConcurrentProducersLoseNothingBelowCapacity) {
  Store& store = open();
  std::vector<std::thread> producers;
  for (int t = 0; t < 8; ++t) {
    producers.emplace_back([&store, t] {
      for (int i = 0; i < 1000; ++i) {
        store.Log(entry('t' + std::to_string(t) + "-" + std::to_string(i) + ".example"));
      }
    });
  }
  for (std::thread& p : producers) p.join();
  store.Close();
  EXPECT_EQ(count("SELECT COUNT(DISTINCT domain) FROM queries"), 8000);
}

// ---- Retention and clearing ----

constexpr int64_t kCutoff = 1'800'000'000'000;
constexpr int64_t k23Days = 1'987'200'000;

void seedRetentionRows(StoreTest& t, Store& store) {
  // Connections: the first began before the cutoff but was seen after it, so it stays.
  t.sideExec("INSERT INTO connections VALUES(" + std::to_string(kCutoff - 3'600'000) +
             ",'app',0,'tcp','1.2.3.4',443,0,NULL,1,1," + std::to_string(kCutoff) + ");" +
             "INSERT INTO connections VALUES(" + std::to_string(kCutoff - 7'200'000) +
             ",'app',0,'tcp','1.2.3.4',443,0,NULL,1,1," + std::to_string(kCutoff - 1) + ");");
  ASSERT_TRUE(store.AddAlert("k", "old", "d", std::nullopt, "old", kCutoff - k23Days - 1).ok());
  ASSERT_TRUE(store.AddAlert("k", "kept", "d", std::nullopt, "kept", kCutoff - k23Days).ok());
  ASSERT_TRUE(store.FirstTime("app", "Safari", 1).ok());
  ASSERT_TRUE(store.SetRule("r.example", RuleKind::Block, 1).ok());
  store.Log(entry("old1.example", kCutoff - 10));
  store.Log(entry("old2.example", kCutoff - 1));
  store.Log(entry("new.example", kCutoff));
  ASSERT_TRUE(t.waitForCount("SELECT COUNT(*) FROM queries", 3));
}

TEST_F(StoreTest, PruneDeletesByCutoffAndCountsQueries) {
  StoreOptions fastTick;
  fastTick.WriterTick = 10ms;
  Store& store = open(fastTick);
  seedRetentionRows(*this, store);

  Result<int64_t> pruned = store.Prune(kCutoff);
  ASSERT_TRUE(pruned.ok()) << pruned.error();
  EXPECT_EQ(*pruned, 2);
  EXPECT_THAT(texts("SELECT domain FROM queries"), ElementsAre("new.example"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections"), 1);
  EXPECT_EQ(count("SELECT last_seen FROM connections"), kCutoff);
  EXPECT_THAT(texts("SELECT dedupe FROM alerts"), ElementsAre("kept"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM known_items"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rules"), 1);

  // Pruning freed the old key: the same alert can be stored again.
  EXPECT_TRUE(store.AddAlert("k", "old", "d", std::nullopt, "old", kCutoff).value_or(false));
}

TEST_F(StoreTest, PruneStopsAtTheFirstFailedDelete) {
  StoreOptions fastTick;
  fastTick.WriterTick = 10ms;
  Store& store = open(fastTick);
  seedRetentionRows(*this, store);
  sideExec("DROP TABLE alerts;");
  Result<int64_t> pruned = store.Prune(kCutoff);
  ASSERT_FALSE(pruned.ok());
  EXPECT_THAT(pruned.error(), HasSubstr("no such table: alerts"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections"), 1) << "the delete before it stays done";
  EXPECT_EQ(count("SELECT COUNT(*) FROM queries"), 3) << "the deletes after it never ran";
}

// A prune of a large backlog (the program was off for days) goes in chunks: a producer that
// logs all along loses nothing, though the whole delete takes far longer than a batch may wait.
TEST_F(StoreTest, LargePruneLetsEveryLogBatchThrough) {
  constexpr int kOldRows = 150'000;
  FlushRecorder flushes;
  StoreOptions options = flushes.options(5ms);
  options.BusyTimeout = 1s;
  Store& store = open(options);
  sideExec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(kOldRows) +
           ") INSERT INTO queries(ts,client,domain,qtype,action,source,latency_ms) "
           "SELECT i, '10.0.0.' || (i % 40), 'site' || (i / 25) || '.example', 1, "
           "i % 2, NULL, 1 FROM n");
  {
    Database db = side();
    ASSERT_TRUE(RebuildRollup(db).ok());
  }

  std::atomic<bool> pruning{true};
  int logged = 0;
  std::thread producer([&] {
    while (pruning) {
      store.Log(entry("new" + std::to_string(logged++) + ".example", kCutoff));
      std::this_thread::sleep_for(200us);
    }
  });
  Result<int64_t> pruned = store.Prune(kCutoff);
  pruning = false;
  producer.join();
  store.Close();

  ASSERT_TRUE(pruned.ok()) << pruned.error();
  EXPECT_EQ(*pruned, kOldRows);
  EXPECT_THAT(flushes.outcomes(), ::testing::Each(true));
  EXPECT_EQ(count("SELECT COUNT(*) FROM queries"), logged);
  EXPECT_EQ(count("SELECT SUM(count) FROM query_client_hours"), logged)
      << "the running counts lost the pruned rows and kept the logged ones";
}

// Held to a size, the history loses its oldest queries first, with their counts, and keeps the
// newest; under the size nothing goes. The writer does it between batches too, within seconds.
TEST_F(StoreTest, ABoundThatCameDownDeletesTheOldestUntilTheFileFits) {
  constexpr int kRows = 60'000;
  StoreOptions fastTick;
  fastTick.WriterTick = 10ms;
  Store& store = open(fastTick);
  sideExec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(kRows) +
           ") INSERT INTO queries(ts,client,domain,qtype,action,source,latency_ms) "
           "SELECT i, '10.0.0.' || (i % 40), 'name' || i || '.flood.example', 1, 0, NULL, 1 "
           "FROM n");
  {
    Database db = side();
    ASSERT_TRUE(RebuildRollup(db).ok());
  }
  Result<int64_t> full = store.UsedBytes();
  ASSERT_TRUE(full.ok()) << full.error();

  // A bound whose database share holds the file: nothing goes.
  store.SetHistoryBound(2 * *full);
  ASSERT_GE(SharesOf(2 * *full, 4096).Database, *full);
  std::this_thread::sleep_for(1500ms);  // the writer looks once a second
  EXPECT_EQ(count("SELECT COUNT(*) FROM queries"), kRows);

  const int64_t bound = *full;
  const int64_t target = HistoryTrimTarget(SharesOf(bound, 4096).Database);
  store.SetHistoryBound(bound);
  // Within seconds on a plain build; under ThreadSanitizer on a loaded machine deleting the rows
  // with their counts took more than 10 s, so the wait allows a minute.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (store.UsedBytes().value_or(INT64_MAX) > target &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(store.UsedBytes().value_or(INT64_MAX), target);
  // Deleting down to half would throw away what the bound keeps room for.
  EXPECT_GT(store.UsedBytes().value_or(0), target * 3 / 4) << "trimmed far below the target";
  const int64_t left = count("SELECT COUNT(*) FROM queries");
  EXPECT_GT(left, 0);
  EXPECT_LT(left, kRows);
  EXPECT_EQ(count("SELECT MIN(ts) FROM queries"), kRows - left + 1) << "the oldest went first";
  EXPECT_EQ(count("SELECT MAX(ts) FROM queries"), kRows);
  EXPECT_EQ(count("SELECT SUM(count) FROM query_client_hours"), left);
}

// A flood keeps the writer busy batch after batch, which leaves a prune on another connection
// almost no turn (it stalled for minutes while the history grew fivefold past its bound): the
// writer holds the history to its bound itself, oldest first, with the counts following, and
// keeps storing the newest.
TEST_F(StoreTest, TheWriterHoldsAFloodToTheHistorysBound) {
  constexpr int kEntries = 12'000;
  FlushRecorder flushes;
  Store& store = open(flushes.options(5ms));
  const int64_t empty = store.UsedBytes().value_or(0);
  const int64_t share = empty + (int64_t{256} << 10);  // the database file's share of the bound
  int64_t bound = share;
  while (SharesOf(bound, 4096).Database < share) bound += 4096;
  store.SetHistoryBound(bound);
  auto stored = [&] {
    size_t n = 0;
    for (size_t batch : flushes.sizes()) n += batch;
    return n;
  };
  for (int i = 1; i <= kEntries; ++i) {
    store.Log(entry("name" + std::to_string(i) + ".flood.example", i));
    if (i % 500 == 0) {  // no entry is dropped for a full queue
      const auto giveUp = std::chrono::steady_clock::now() + 10s;
      while (stored() < size_t(i) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(stored(), size_t(i));
    }
  }
  EXPECT_THAT(flushes.outcomes(), ::testing::Each(true));

  EXPECT_LE(store.UsedBytes().value_or(INT64_MAX), share + share / 4);
  const int64_t kept = count("SELECT COUNT(*) FROM queries");
  EXPECT_LT(kept, kEntries / 2);
  EXPECT_EQ(count("SELECT MIN(ts) FROM queries"), kEntries - kept + 1) << "the oldest went first";
  EXPECT_EQ(count("SELECT MAX(ts) FROM queries"), kEntries);
  // One statement, so one snapshot: the writer may still be trimming between two statements.
  EXPECT_EQ(count("SELECT (SELECT SUM(count) FROM query_client_hours) - "
                  "(SELECT COUNT(*) FROM queries)"),
            0);
  EXPECT_EQ(count("SELECT (SELECT SUM(count) FROM query_hours) - (SELECT COUNT(*) FROM queries)"),
            0);

  // Without a bound the history grows again.
  store.SetHistoryBound(0);
  for (int i = 1; i <= 500; ++i)
    store.Log(entry("more" + std::to_string(i) + ".example", kEntries + i));
  // Counted by name: the writer may still have been trimming to its target when `kept` was read.
  ASSERT_TRUE(waitForCount("SELECT COUNT(*) FROM queries WHERE domain LIKE 'more%'", 500));
  store.Close();
}

// A full disk is the store's to tell while the writer's batches fail on it, and no longer once
// one is stored again. A page limit on the writer's connection stands in for the disk.
TEST_F(StoreTest, DiskFullIsKnownWhileBatchesFailOnIt) {
  open();
  const int64_t pages = count("PRAGMA page_count");
  store_->Close();
  store_.reset();
  FlushRecorder flushes;
  StoreOptions options = flushes.options(kNoTick);
  options.WriterMaxPages = pages + 40;
  Store& store = open(options);
  EXPECT_EQ(store.DiskFull(), std::nullopt);

  for (int i = 0; i < 500; ++i) store.Log(entry("small" + std::to_string(i) + ".example"));
  ASSERT_TRUE(flushes.waitFor(1));
  const std::string longName = std::string(200, 'x') + ".example";
  for (int i = 0; i < 500; ++i) store.Log(entry(std::to_string(i) + longName));
  ASSERT_TRUE(flushes.waitFor(2));
  EXPECT_THAT(flushes.outcomes(), ElementsAre(true, false));
  EXPECT_EQ(store.DiskFull(), "database or disk is full");

  // Room again: the next batch is stored and the note goes.
  sideExec("DELETE FROM queries");
  for (int i = 0; i < 500; ++i) store.Log(entry("again" + std::to_string(i) + ".example"));
  ASSERT_TRUE(flushes.waitFor(3));
  EXPECT_THAT(flushes.outcomes(), ElementsAre(true, false, true));
  EXPECT_EQ(store.DiskFull(), std::nullopt);
  store.Close();
}

TEST_F(StoreTest, ClearLogEmptiesQueriesAndConnectionsOnly) {
  StoreOptions fastTick;
  fastTick.WriterTick = 10ms;
  Store& store = open(fastTick);
  seedRetentionRows(*this, store);
  ASSERT_TRUE(store.ClearLog().ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM queries"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM alerts"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM known_items"), 1);

  // Entries logged after the clear are stored as usual.
  store.Log(entry("after.example"));
  store.Close();
  EXPECT_THAT(texts("SELECT domain FROM queries"), ElementsAre("after.example"));
}

TEST_F(StoreTest, ClearLogReportsAFailedDelete) {
  Store& store = open();
  sideExec("DROP TABLE connections;");
  Result<void> cleared = store.ClearLog();
  ASSERT_FALSE(cleared.ok());
  EXPECT_THAT(cleared.error(), HasSubstr("no such table: connections"));
}

}  // namespace
}  // namespace brelvane::testing
