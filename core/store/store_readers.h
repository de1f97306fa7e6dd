// The statistics' own read connections: a small pool of connections on the database beside the
// main one, so a long report holds no lock that the log writer, the settings or the DNS path
// need (WAL lets readers read beside a writer). Each read takes one connection and reads from
// one snapshot, as a single transaction, so its statements agree with each other. Connections
// are opened when first needed and kept; a read that finds them all busy waits for one.
// Internal to the store.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/base/guarded.h"
#include "core/base/result.h"
#include "core/store/sqlite.h"

namespace brelvane {

class ReaderPool;

// One connection taken from the pool, inside a read transaction; both end when it is destroyed.
class ReadSnapshot {
 public:
  ReadSnapshot(ReadSnapshot&& other) noexcept = default;
  ReadSnapshot& operator=(ReadSnapshot&&) = delete;
  ReadSnapshot(const ReadSnapshot&) = delete;
  ~ReadSnapshot();

  Database& db() { return *db_; }

 private:
  friend class ReaderPool;
  ReadSnapshot(ReaderPool* pool, std::unique_ptr<Database> db, Transaction tx)
      : pool_(pool), db_(std::move(db)), tx_(std::move(tx)) {}

  ReaderPool* pool_ = nullptr;
  std::unique_ptr<Database> db_;  // its own allocation, so the transaction's pointer stays valid
  Transaction tx_;                // declared last: ends before the connection goes back
};

class ReaderPool {
 public:
  ReaderPool(std::string path, size_t maxConnections);
  ~ReaderPool() { Close(); }
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // A connection in a read transaction; fails once the pool is closed.
  Result<ReadSnapshot> Take();
  // Waits for every taken connection to come back and closes them all. Safe to call twice.
  void Close();

 private:
  friend class ReadSnapshot;
  void giveBack(std::unique_ptr<Database> db);

  struct Connections {
    std::vector<std::unique_ptr<Database>> idle;
    size_t open = 0;  // idle or taken
    size_t taken = 0;
    bool closed = false;
  };

  const std::string path_;
  const size_t max_;
  Guarded<Connections> connections_;
  std::condition_variable returned_;  // waits on connections_' lock
};

}  // namespace brelvane
