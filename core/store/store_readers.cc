#include "core/store/store_readers.h"

#include <utility>

namespace brelvane {

ReadSnapshot::~ReadSnapshot() {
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
    std::unique_lock lock(mu_);
    returned_.wait(lock, [this] { return closed_ || !idle_.empty() || open_ < max_; });
    if (closed_) return DatabaseClosed();
    ++taken_;
    if (!idle_.empty()) {
      db = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++open_;
    }
  }
  if (!db) {
    Result<Database> opened = Database::Open(path_);
    if (!opened) {
      std::lock_guard lock(mu_);
      --open_;
      --taken_;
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
  std::lock_guard lock(mu_);
  --taken_;
  if (closed_) {
    --open_;
    db.reset();
  } else {
    idle_.push_back(std::move(db));
  }
  returned_.notify_all();
}

void ReaderPool::Close() {
  std::vector<std::unique_ptr<Database>> idle;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    returned_.notify_all();
    returned_.wait(lock, [this] { return taken_ == 0; });
    idle = std::move(idle_);
    open_ -= idle.size();
  }
}

}  // namespace brelvane
