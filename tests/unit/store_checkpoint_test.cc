// Checkpoints: the checkpointer copies the write-ahead log into the database file beside the log
// writer, and under steady writes the log still starts over within its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/unit/store_fixture.h"

namespace brelvane::testing {
namespace {

// Rows in the database file alone, without the write-ahead log: a copy of the file is opened
// where no log lies beside it. -1 when the copy cannot be read (taken mid-checkpoint).
int64_t rowsInDatabaseFile(const std::string& path, const std::string& scratch) {
  std::filesystem::remove_all(scratch);
  std::filesystem::create_directory(scratch);
  std::filesystem::copy_file(path, scratch + "/copy.db");
  Result<Database> copy = Database::Open(scratch + "/copy.db");
  if (!copy) return -1;
  Result<std::vector<int64_t>> n = QueryRows<int64_t>(
      *copy, [](const Statement& row) { return row.Int64(0); }, "SELECT count(*) FROM queries");
  return n && !n->empty() ? n->front() : -1;
}

TEST_F(StoreTest, CaughtUpWriterCopiesTheLogIntoTheDatabaseFile) {
  StoreOptions options;
  options.WriterTick = std::chrono::milliseconds(20);
  Store& store = open(options);
  // Long distinct names and distinct clients spread the rows over many index pages: about
  // twice the log a caught-up writer waits for, far less than it copies at once while busy.
  constexpr int kEntries = 16000;
  const std::string padding(60, 'x');
  for (int i = 0; i < kEntries; ++i) {
    store.Log(LogEntry{1'700'000'000'000 + i, "10.0." + std::to_string(i % 250) + ".1",
                       "host-" + std::to_string(i * 7919 % kEntries) + padding + ".example", 1,
                       LogAction::Forwarded, std::nullopt, 3});
  }
  ASSERT_TRUE(waitForCount("SELECT count(*) FROM queries", kEntries));
  // A last few after the burst: their pages sit in a log that has just started over, far below
  // the pages that ask for a checkpoint. The writer used to leave them there until 30 s after its
  // last request (the test waited 10 s, and found the last batches of the burst missing whenever
  // the log had started over just before them); a burst that is over is copied at once.
  constexpr int kLast = 50;
  for (int i = 0; i < kLast; ++i) {
    store.Log(LogEntry{1'700'000'100'000 + i, "10.1.0.1", "last-" + std::to_string(i) + ".example",
                       1, LogAction::Forwarded, std::nullopt, 3});
  }
  ASSERT_TRUE(waitForCount("SELECT count(*) FROM queries", kEntries + kLast));

  int64_t inFile = -1;
  for (int i = 0; i < 200 && inFile != kEntries + kLast; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    inFile = rowsInDatabaseFile(path_, folder_ + "/scratch");
  }
  EXPECT_EQ(inFile, kEntries + kLast);
}

// A writer that never pauses never finds the whole log copied by the checkpointer alone; past
// the bound it copies the rest itself, so the log starts over. Without that the log file would
// grow to hold every page of the run (several times the bound here).
TEST_F(StoreTest, LogStartsOverWithinItsBoundUnderSteadyWrites) {
  StoreOptions options;
  options.LogPagesBound = 500;
  Store& store = open(options);
  const std::string padding(60, 'x');
  const std::string wal = path_ + "-wal";
  uintmax_t largest = 0;
  constexpr int kRounds = 40, kEach = 1000;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kEach; ++i) {
      const int n = round * kEach + i;
      store.Log(LogEntry{1'700'000'000'000 + n, "10.0." + std::to_string(n % 250) + ".1",
                         "host-" + std::to_string(n * 7919 % 40000) + padding + ".example", 1,
                         LogAction::Forwarded, std::nullopt, 3});
    }
    ASSERT_TRUE(waitForCount("SELECT count(*) FROM queries", (round + 1) * kEach));
    largest = std::max(largest, std::filesystem::file_size(wal));
  }
  // Every round rewrites hundreds of pages: 40 rounds without a restart pass 100 MB. With one,
  // the log passes the bound by what is committed while the checkpointer's pass holds the
  // checkpoint (the writer's own attempt then waits for the next batch).
  EXPECT_LT(largest, 40u << 20) << "log file reached " << largest << " bytes";
  EXPECT_EQ(store.DroppedLogEntries(), 0u);
}

}  // namespace
}  // namespace brelvane::testing
