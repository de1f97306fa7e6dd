// The store's bound: everything it writes (database, write-ahead log, shared memory) within it
// under a flood, the other tables held to their own shares so that the history keeps its room,
// the status told when it cannot, and the writer's queue shared out by client.
#include "core/store/store_bound.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/unit/store_fixture.h"

namespace brelvane::testing {
namespace {

using namespace std::chrono_literals;

LogEntry entryFrom(const std::string& client, std::string domain, int64_t ts) {
  return LogEntry{ts, client, std::move(domain), 1, LogAction::Forwarded, std::nullopt, 3};
}

uintmax_t sizeOrZero(const std::string& file) {
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(file, error);
  return error ? 0 : size;
}

TEST(StoreSharesTest, TheLogAndTheTablesShareTheBound) {
  struct Case {
    int64_t bound;
    int64_t log;
  };
  for (const Case& c : {Case{int64_t{2} << 30, int64_t{128} << 20},  // the log's most
                        Case{int64_t{10} << 20, (int64_t{10} << 20) / 5},
                        Case{int64_t{1} << 20, 512 << 10}}) {  // the log's least
    const StoreShares shares = SharesOf(c.bound, 4096);
    EXPECT_EQ(shares.Log, c.log) << c.bound;
    EXPECT_GT(shares.SharedMemory, 0);
    EXPECT_LE(shares.Log + shares.SharedMemory + shares.Database, c.bound) << c.bound;
    EXPECT_GT(shares.Database, c.bound / 3) << c.bound;
    EXPECT_EQ(shares.EachSideTable, c.bound / 20);
    const LogLimits limits = LogLimitsFor(c.bound, 4096, 32000);
    EXPECT_LE((limits.RestartAt + 2 * limits.BatchPages) * (4096 + 24), shares.Log) << c.bound;
    EXPECT_LT(limits.AskAt, limits.CopyAt);
    EXPECT_LT(limits.CopyAt, limits.RestartAt);
    EXPECT_LE(limits.JournalBytes, shares.Log);
  }
  EXPECT_EQ(SharesOf(0, 4096).Database, 0);
  EXPECT_EQ(LogLimitsFor(0, 4096, 32000).RestartAt, 0) << "no bound, no stop";
}

// A flood of distinct names on a small bound while a reader keeps taking long snapshots (as a
// report does): the database file, the log and its shared memory together stay within the bound
// at every moment. The log used to grow to 128 MB whatever the bound, and further while a reader
// held its pages.
TEST_F(StoreTest, AFloodKeepsDatabaseLogAndSharedMemoryWithinTheBound) {
  StoreOptions options;
  options.WriterTick = 20ms;
  Store& store = open(options);
  const int64_t bound = int64_t{3} << 20;
  store.SetHistoryBound(bound);

  std::atomic<bool> done{false};
  uintmax_t peak = 0, peakLog = 0;
  std::thread sampler([&] {
    while (!done) {
      const uintmax_t log = sizeOrZero(path_ + "-wal");
      peakLog = std::max(peakLog, log);
      peak = std::max(peak, sizeOrZero(path_) + log + sizeOrZero(path_ + "-shm"));
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread reader([&] {
    Database db = side();
    while (!done) {
      (void)db.ExecScript("BEGIN; SELECT count(*) FROM queries;");
      std::this_thread::sleep_for(150ms);
      (void)db.ExecScript("COMMIT;");
      std::this_thread::sleep_for(50ms);
    }
  });
  const std::string padding(60, 'x');
  int64_t ts = 1'700'000'000'000;
  const auto until = std::chrono::steady_clock::now() + 4s;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    store.Log(entryFrom("10.0." + std::to_string(i % 250) + ".1",
                        "host-" + std::to_string(i) + padding + ".example", ++ts));
    if (i % 20 == 19) std::this_thread::sleep_for(5ms);  // about 4,000 a second
  }
  std::this_thread::sleep_for(1s);
  done = true;
  sampler.join();
  reader.join();
  // The log used to reach 32-160 MB whatever the bound, and then 0.7-1.2 MB against its 0.6 MB
  // share here, written past it by the deletes that trimmed the history after a batch.
  EXPECT_LE(peak, static_cast<uintmax_t>(bound)) << "the log reached " << peakLog << " bytes";
  EXPECT_LE(peakLog, static_cast<uintmax_t>(SharesOf(bound, 4096).Log));
  EXPECT_GT(count("SELECT count(*) FROM queries"), 0);
  // One statement, so one snapshot: a slow writer may still be storing and trimming the flood's
  // backlog, and two separate counts could see either side of one of its transactions.
  EXPECT_EQ(count("SELECT (SELECT SUM(count) FROM query_client_hours) - "
                  "(SELECT count(*) FROM queries)"),
            0)
      << "the counts follow the rows";
}

// Many device sightings on a small bound: the oldest sightings go past their share, and the
// history keeps its room instead of being deleted as fast as it is stored.
TEST_F(StoreTest, ASmallBoundWithManyDeviceRowsKeepsItsHistory) {
  StoreOptions options;
  options.WriterTick = 20ms;
  Store& store = open(options);
  sideExec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 15000) "
      "INSERT INTO known_items(kind,key,first_seen) "
      "SELECT 'device', printf('02:00:00:%02x:%02x:%02x', i / 65536, i / 256 % 256, i % 256), i "
      "FROM n");
  const int64_t bound = int64_t{2} << 20;
  store.SetHistoryBound(bound);
  for (int i = 0; i < 2000; ++i) {
    store.Log(entryFrom("192.168.1.20", "name" + std::to_string(i) + ".example", 1000 + i));
  }
  ASSERT_TRUE(waitForCount("SELECT count(*) > 0 FROM queries", 1));
  // The writer looks at the file once a second; a few looks and the sightings are within theirs.
  for (int i = 0; i < 500 && count("SELECT count(*) FROM known_items") == 15000; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(2s);
  const int64_t sightings = count("SELECT count(*) FROM known_items");
  EXPECT_LT(sightings, 15000);
  EXPECT_GT(sightings, 0);
  EXPECT_EQ(count("SELECT max(first_seen) FROM known_items"), 15000) << "the newest stay";
  EXPECT_EQ(count("SELECT min(first_seen) FROM known_items"), 15000 - sightings + 1)
      << "the oldest went first";
  EXPECT_EQ(count("SELECT count(*) FROM queries"), 2000) << "the history kept its room";
  EXPECT_EQ(store.HistoryCrowded(), std::nullopt);
  EXPECT_LE(store.UsedBytes().value_or(INT64_MAX), SharesOf(bound, 4096).Database);
}

// Records that are never deleted for size (rules here) fill the database file's share: every
// query goes as soon as it is stored, and the status says so until there is room again.
TEST_F(StoreTest, AHistoryThatCannotBeKeptIsToldUntilThereIsRoom) {
  StoreOptions options;
  options.WriterTick = 20ms;
  auto stored = std::make_shared<std::atomic<int>>(0);
  options.OnFlush = [stored](size_t entries, const Result<void>& outcome) {
    if (outcome) *stored += static_cast<int>(entries);
  };
  Store& store = open(options);
  const int64_t bound = int64_t{1} << 20;
  sideExec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
      "INSERT INTO rules(domain,kind,created_at) SELECT 'rule' || i || '.example', 'block', i "
      "FROM n");
  store.SetHistoryBound(bound);
  for (int i = 0; i < 300; ++i) {
    store.Log(entryFrom("192.168.1.20", "name" + std::to_string(i) + ".example", 1000 + i));
  }
  // Every batch is stored and trimmed before the rules go: the status is told at the first one,
  // and a batch stored after the rules went would rightly be kept.
  for (int i = 0; i < 1000 && *stored < 300; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(*stored, 300);
  ASSERT_TRUE(store.HistoryCrowded().has_value());
  EXPECT_THAT(*store.HistoryCrowded(), ::testing::HasSubstr("The history cannot be kept"));
  EXPECT_EQ(count("SELECT count(*) FROM queries"), 0);

  sideExec("DELETE FROM rules");
  for (int i = 0; i < 300; ++i) {
    store.Log(entryFrom("192.168.1.20", "again" + std::to_string(i) + ".example", 5000 + i));
  }
  ASSERT_TRUE(waitForCount("SELECT count(*) FROM queries", 300));
  for (int i = 0; i < 500 && store.HistoryCrowded(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(store.HistoryCrowded(), std::nullopt);
}

// One device floods the resolver faster than the writer stores while another asks a query every
// few milliseconds: the flood loses what the writer cannot keep up with, the quiet device nothing.
TEST_F(StoreTest, AQuietClientsQueriesAreAllRecordedDuringAFlood) {
  StoreOptions options;
  options.WriterTick = 20ms;
  // A slow disk: the writer stores at most about 10,000 entries a second.
  options.OnFlush = [](size_t, const Result<void>&) { std::this_thread::sleep_for(50ms); };
  Store& store = open(options);
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    int64_t i = 0;
    while (flooding) {
      ++i;
      store.Log(entryFrom("192.168.1.66", "flood" + std::to_string(i) + ".example", i));
    }
  });
  constexpr int kQuiet = 300;
  for (int i = 0; i < kQuiet; ++i) {
    store.Log(entryFrom("192.168.1.20", "quiet" + std::to_string(i) + ".example", i));
    std::this_thread::sleep_for(5ms);
  }
  flooding = false;
  flood.join();
  store.Close();
  EXPECT_GT(store.DroppedLogEntries(), 0u) << "the flood passed what the writer stores";
  EXPECT_EQ(count("SELECT count(*) FROM queries WHERE client='192.168.1.20'"), kQuiet);
}

}  // namespace
}  // namespace brelvane::testing
