// The statistics' read connections: each read sees one snapshot while the writer goes on, a
// read beyond the pool's size waits for a connection, and closing waits for the reads in progress.
#include "core/store/store_readers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/unit/store_fixture.h"

namespace brelvane::testing {
namespace {

using namespace std::chrono_literals;

int64_t rows(Database& db) {
  Result<std::vector<int64_t>> n = QueryRows<int64_t>(
      db, [](const Statement& row) { return row.Int64(0); }, "SELECT COUNT(*) FROM queries");
  return n.ok() && !n->empty() ? n->front() : -1;
}

TEST_F(StoreTest, ReadersReadOneSnapshotAndWaitForAConnection) {
  Store& store = open();
  sideExec(
      "INSERT INTO queries(ts,client,domain,qtype,action,source,latency_ms) "
      "VALUES(1,'10.0.0.2','a.example',1,0,NULL,1)");
  ReaderPool pool(path_, 2);
  Result<ReadSnapshot> first = pool.Take();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(rows(first->db()), 1);

  // Writes go on beside an open read, which keeps its snapshot; a new read sees them.
  ASSERT_TRUE(store.SetSetting("k", "v").ok());
  sideExec(
      "INSERT INTO queries(ts,client,domain,qtype,action,source,latency_ms) "
      "VALUES(2,'10.0.0.2','b.example',1,0,NULL,1)");
  EXPECT_EQ(rows(first->db()), 1);
  Result<ReadSnapshot> second = pool.Take();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(rows(second->db()), 2);

  // A third read waits until one of the two connections comes back.
  std::atomic<bool> thirdTaken{false};
  std::thread third([&] {
    Result<ReadSnapshot> taken = pool.Take();
    EXPECT_TRUE(taken.ok());
    thirdTaken = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(thirdTaken);
  { ReadSnapshot done = std::move(*second); }
  third.join();
  EXPECT_TRUE(thirdTaken);

  // Closing waits for the read in progress; later reads fail.
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    pool.Close();
    closed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed);
  { ReadSnapshot done = std::move(*first); }
  closer.join();
  Result<ReadSnapshot> late = pool.Take();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "database is closed");
}

}  // namespace
}  // namespace brelvane::testing
