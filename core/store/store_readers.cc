/*
 * Lends out read connections, each wrapped in a snapshot that holds a read transaction. Take
 * reserves a slot under the lock and opens the connection outside it, and the snapshot's
 * destructor returns the connection through giveBack. Close marks the pool closed and waits until
 * every taken connection is back.
 */
#include "core/store/store_readers.h"

#include <utility>

namespace brelvane {

ReadSnapshot::~ReadSnapshot() {
  // A moved-from snapshot has a null db_ and so returns nothing.
  if (!pool_ || !db_) return;
  {
    Transaction ended = std::move(tx_);  // rolled back here, before the connection goes back
  }
  pool_->giveBack(std::move(db_));
}

ReaderPool::ReaderPool(std::string path, size_t maxConnections)
    : path_(std::move(path)), max_(maxConnections == 0 ? 1 : maxConnections) {}

Result<ReadSnapshot> ReaderPool::Take() {
  std::unique_ptr<Database> db;
  {
    Locked pool(connections_);
    returned_.wait(pool.guard(),
                   [&] { return pool->closed || !pool->idle.empty() || pool->open < max_; });
    if (pool->closed) return DatabaseClosed();
    ++pool->taken;
    if (!pool->idle.empty()) {
      db = std::move(pool->idle.back());
      pool->idle.pop_back();
    } else {
      // The slot is reserved before unlocking, so concurrent Takes cannot open past max_, and the
      // slow open then runs unlocked.
      ++pool->open;
    }
  }
  if (!db) {
    Result<Database> opened = Database::Open(path_);
    if (!opened) {
      Locked pool(connections_);
      --pool->open;
      --pool->taken;
      // Waiters blocked while open equalled max_ can go on now that the slot is freed.
      returned_.notify_all();
      return opened.failure();
    }
    db = std::make_unique<Database>(std::move(opened).value());
  }
  Result<Transaction> tx = Transaction::Begin(*db);
  if (!tx) {
    giveBack(std::move(db));
    return tx.failure();
  }
  return ReadSnapshot(this, std::move(db), std::move(*tx));
}

void ReaderPool::giveBack(std::unique_ptr<Database> db) {
  Locked pool(connections_);
  --pool->taken;
  if (pool->closed) {
    --pool->open;
    db.reset();
  } else {
    pool->idle.push_back(std::move(db));
  }
  returned_.notify_all();
}

void ReaderPool::Close() {
  std::vector<std::unique_ptr<Database>> idle;
  {
    Locked pool(connections_);
    pool->closed = true;
    returned_.notify_all();
    returned_.wait(pool.guard(), [&] { return pool->taken == 0; });
    idle = std::move(pool->idle);
    pool->open -= idle.size();
  }
}

}  // namespace brelvane
