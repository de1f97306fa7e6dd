// A store on a real SQLite file in a fresh temporary folder. The folder's name holds a space and
// the characters that would turn into URI parameters if the path were not encoded.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/store/sqlite.h"
#include "core/store/store.h"

namespace brelvane::testing {

class StoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "bv store %41?#-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/brelvane.db";
  }
  void TearDown() override {
    if (store_) store_->Close();
    store_.reset();
    std::filesystem::remove_all(folder_);
  }

  Store& open(StoreOptions options = {}) {
    Result<std::unique_ptr<Store>> opened = OpenStore(path_, std::move(options));
    EXPECT_TRUE(opened.ok()) << opened.error();
    if (!opened) std::abort();
    store_ = std::move(opened).value();
    return *store_;
  }
  void reopen() {
    store_->Close();
    store_.reset();
    open();
  }

  // A second connection for looking at, or tampering with, the file behind the store's back.
  Database side() {
    Result<Database> db = Database::Open(path_);
    EXPECT_TRUE(db.ok()) << db.error();
    return std::move(db).value();
  }
  void sideExec(const std::string& sql) {
    Database db = side();
    Result<void> done = db.ExecScript(sql);
    ASSERT_TRUE(done.ok()) << done.error() << " in " << sql;
  }
  int64_t count(const std::string& sql) {
    Database db = side();
    Result<std::vector<int64_t>> n = QueryRows<int64_t>(
        db, [](const Statement& row) { return row.Int64(0); }, sql);
    EXPECT_TRUE(n.ok()) << n.error();
    return n.ok() && !n->empty() ? n->front() : -1;
  }
  // Polls (at most 10 s) until the count query reads n; true when it did.
  bool waitForCount(const std::string& sql, int64_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (count(sql) == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::vector<std::string> texts(const std::string& sql) {
    Database db = side();
    Result<std::vector<std::string>> rows = QueryRows<std::string>(
        db, [](const Statement& row) { return row.Text(0); }, sql);
    EXPECT_TRUE(rows.ok()) << rows.error();
    return rows.ok() ? *rows : std::vector<std::string>{};
  }

  std::string folder_;
  std::string path_;
  std::unique_ptr<Store> store_;
};

// DamageTableLeaves's rows of the query log.
inline constexpr const char* kQueryRowsOfI =
    "(ts,client,domain,qtype,action,source,latency_ms) SELECT i, '10.0.0.2', 'name' || i || "
    "'.example', 1, 0, NULL, 1";

// Fills the table with 20,000 rows (`select` gives their values from i), then overwrites its last
// `leaves` leaf pages on disk with garbage: reading them fails as damage. No store may have the
// file open.
inline ::testing::AssertionResult DamageTableLeaves(const std::string& path,
                                                    const std::string& table,
                                                    const std::string& select, size_t leaves) {
  std::vector<int64_t> pages;
  int64_t pageSize = 0;
  {
    Result<Database> db = Database::Open(path);
    if (!db) return ::testing::AssertionFailure() << db.error();
    Result<void> filled = db->ExecScript(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20000) INSERT INTO " +
        table + " " + select + " FROM n; PRAGMA wal_checkpoint(TRUNCATE)");
    if (!filled) return ::testing::AssertionFailure() << filled.error();
    auto ints = [&](const std::string& sql) {
      return QueryRows<int64_t>(
          *db, [](const Statement& row) { return row.Int64(0); }, sql);
    };
    Result<std::vector<int64_t>> found =
        ints("SELECT pageno FROM dbstat WHERE name='" + table + "' AND pagetype='leaf'");
    Result<std::vector<int64_t>> size = ints("PRAGMA page_size");
    if (!found || !size) return ::testing::AssertionFailure() << "dbstat or page_size failed";
    if (found->size() < 2 * leaves) return ::testing::AssertionFailure() << "too few leaves";
    pages.assign(found->end() - long(leaves), found->end());
    pageSize = size->front();
  }
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  const std::string garbage(static_cast<size_t>(pageSize), '\xA5');
  for (int64_t page : pages) {
    file.seekp((page - 1) * pageSize);
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  if (!file.good()) return ::testing::AssertionFailure() << "could not write " << path;
  return ::testing::AssertionSuccess();
}

// Records the writer's flushes so a test can wait for them.
class FlushRecorder {
 public:
  StoreOptions options(std::chrono::milliseconds tick) {
    StoreOptions o;
    o.WriterTick = tick;
    o.OnFlush = [this](size_t n, const Result<void>& outcome) {
      std::unique_lock lock(mu_);
      sizes_.push_back(n);
      outcomes_.push_back(outcome.ok());
      cv_.notify_all();
      cv_.wait(lock, [this] { return !held_; });
    };
    return o;
  }
  // Waits (at most 10 s) for n flushes in all; true when they came.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sizes_.size() >= n; });
  }
  // While held, the writer stops inside its next report, so entries pile up in the queue.
  void hold(bool on) {
    std::lock_guard lock(mu_);
    held_ = on;
    cv_.notify_all();
  }
  std::vector<size_t> sizes() {
    std::lock_guard lock(mu_);
    return sizes_;
  }
  std::vector<bool> outcomes() {
    std::lock_guard lock(mu_);
    return outcomes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<size_t> sizes_;
  std::vector<bool> outcomes_;
  bool held_ = false;
};

}  // namespace brelvane::testing
