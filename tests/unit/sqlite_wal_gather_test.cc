// The VFS that gathers log writes: after every commit, another connection and a copy of the
// files as a crashed process would leave them hold exactly what was committed, through spills,
// rollbacks and restarts of the log.
#include "core/store/sqlite_wal_gather.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/unit/store_fixture.h"

namespace brelvane::testing {
namespace {

class WalGatherTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_NE(WalGatherVfs(), nullptr);
    Result<Database> opened = Database::Open(path_, WalGatherVfs());
    ASSERT_TRUE(opened.ok()) << opened.error();
    writer_ = std::move(opened).value();
    // Index entries land all over the tree, so a commit touches many pages; no automatic
    // checkpoint, so every committed page is read back from the log.
    run("PRAGMA wal_autocheckpoint=0;"
        "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT NOT NULL, v INTEGER NOT NULL);"
        "CREATE INDEX t_k ON t(k, v);");
  }
  void TearDown() override {
    writer_.Close();
    StoreTest::TearDown();
  }

  void run(const std::string& sql) {
    Result<void> done = writer_.ExecScript(sql);
    ASSERT_TRUE(done.ok()) << done.error() << " in " << sql;
  }
  // rows rows whose keys scatter over the index.
  void insert(int rows) {
    for (int i = 0; i < rows; ++i) {
      Result<ExecResult> done =
          writer_.Exec("INSERT INTO t(k, v) VALUES(?1, ?2)",
                       "key-" + std::to_string((next_ * 7919) % 1009) + "-padding-padding", next_);
      ASSERT_TRUE(done.ok()) << done.error();
      ++next_;
    }
  }
  void commitRows(int rows) {
    run("BEGIN IMMEDIATE");
    insert(rows);
    run("COMMIT");
    committed_ += rows;
  }

  // What another connection sees, and what a copy of the database and its log (without the
  // shared-memory index, so the log is read from scratch) holds.
  void expectCommittedEverywhere() {
    EXPECT_EQ(count("SELECT count(*) FROM t"), committed_);
    EXPECT_EQ(count("SELECT count(*) FROM t INDEXED BY t_k WHERE k > ''"), committed_);

    std::string copy = folder_ + "/copy-" + std::to_string(copies_++);
    std::filesystem::create_directory(copy);
    std::filesystem::copy_file(path_, copy + "/c.db");
    if (std::filesystem::exists(path_ + "-wal")) {
      std::filesystem::copy_file(path_ + "-wal", copy + "/c.db-wal");
    }
    Result<Database> reopened = Database::Open(copy + "/c.db");
    ASSERT_TRUE(reopened.ok()) << reopened.error();
    auto text = [](const Statement& row) { return row.Text(0); };
    Result<std::vector<std::string>> check =
        QueryRows<std::string>(*reopened, text, "PRAGMA integrity_check");
    ASSERT_TRUE(check.ok()) << check.error();
    EXPECT_EQ(*check, std::vector<std::string>{"ok"});
    Result<std::vector<std::string>> n =
        QueryRows<std::string>(*reopened, text, "SELECT count(*) FROM t");
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(*n, std::vector<std::string>{std::to_string(committed_)});
  }

  Database writer_;
  int64_t next_ = 0;
  int64_t committed_ = 0;
  int copies_ = 0;
};

TEST_F(WalGatherTest, CommitsOfEverySizeAreWholeInTheFilesWhenTheyReturn) {
  for (int rows : {1, 1, 40, 500, 3000, 1}) {
    commitRows(rows);
    expectCommittedEverywhere();
  }
}

// A cache of a few pages spills dirty pages into the log mid-transaction; writing a spilled
// page again makes SQLite rewrite frames and checksums in place, and a rollback leaves frames
// that the next transaction overwrites.
TEST_F(WalGatherTest, SpillsRewritesAndRollbacksKeepTheLogSound) {
  run("PRAGMA cache_size=8");
  commitRows(2000);
  expectCommittedEverywhere();

  run("BEGIN IMMEDIATE");
  insert(2000);
  EXPECT_EQ(count("SELECT count(*) FROM t"), committed_);  // not visible before the commit
  run("ROLLBACK");
  commitRows(300);
  expectCommittedEverywhere();

  run("BEGIN IMMEDIATE");
  insert(1500);
  run("UPDATE t SET v = v + 1 WHERE id % 3 = 0");
  run("COMMIT");
  committed_ += 1500;
  expectCommittedEverywhere();
}

// After a full checkpoint the log starts over at its beginning, started over by this
// connection or by another one (on the default VFS) that writes between its commits.
TEST_F(WalGatherTest, LogStartingOverKeepsEveryCommit) {
  Database other = side();
  ASSERT_TRUE(other.ExecScript("CREATE TABLE s(x)").ok());
  for (int round = 0; round < 3; ++round) {
    commitRows(700);
    expectCommittedEverywhere();
    run("PRAGMA wal_checkpoint(TRUNCATE)");
    commitRows(1);
    expectCommittedEverywhere();
    ASSERT_TRUE(other.ExecScript("PRAGMA wal_checkpoint(PASSIVE)").ok());
    ASSERT_TRUE(other.ExecScript("INSERT INTO s VALUES(1)").ok());
    commitRows(250);
    expectCommittedEverywhere();
    ASSERT_TRUE(other.ExecScript("INSERT INTO s VALUES(2)").ok());
  }
  EXPECT_EQ(count("SELECT count(*) FROM s"), 6);
}

}  // namespace
}  // namespace brelvane::testing
