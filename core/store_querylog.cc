// The query log: the queue the DNS handlers push into, the writer thread that stores batches on
// its own connection, retention and clearing.
#include "core/store_querylog.h"

#include <cstdint>

#include "core/log.h"

namespace brelvane {
namespace {

constexpr char kInsertQuery[] =
    "INSERT INTO queries(ts,client,domain,qtype,action,source,latency_ms) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7)";

// Alerts outlive queries by this much: with the 7-day cutoff of the maintenance loop, 30 days.
constexpr int64_t kAlertExtraMS = 1'987'200'000;

int64_t alertCutoff(int64_t cutoffMS) {
  return cutoffMS < INT64_MIN + kAlertExtraMS ? INT64_MIN : cutoffMS - kAlertExtraMS;
}

Result<void> insertEntry(Statement& insert, const LogEntry& e) {
  insert.Reset();
  Result<void> bound = insert.Bind(1, e.TS);
  if (bound) bound = insert.BindBorrowed(2, e.Client);
  if (bound) bound = insert.BindBorrowed(3, e.Domain);
  if (bound) bound = insert.Bind(4, static_cast<int64_t>(e.Qtype));
  if (bound) bound = insert.Bind(5, static_cast<int64_t>(e.Action));
  if (bound) bound = e.Source ? insert.BindBorrowed(6, *e.Source) : insert.Bind(6, nullptr);
  if (bound) bound = insert.Bind(7, static_cast<int64_t>(e.LatencyMS));
  if (!bound) return bound;
  Result<bool> stepped = insert.Step();
  if (!stepped) return Error{stepped.error()};
  return Ok();
}

}  // namespace

// ---- LogQueue ----

LogQueue::LogQueue(size_t capacity, size_t wakeAt) : slots_(capacity), wakeAt_(wakeAt) {}

bool LogQueue::Push(LogEntry&& entry) {
  std::unique_lock lock(mu_);
  if (closed_ || count_ == slots_.size()) return false;
  size_t at = head_ + count_;
  if (at >= slots_.size()) at -= slots_.size();
  slots_[at] = std::move(entry);
  // Only the crossing wakes the writer; above it the writer finds the batch before it sleeps.
  bool wake = ++count_ == wakeAt_;
  lock.unlock();
  if (wake) ready_.notify_one();
  return true;
}

void LogQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_one();
}

bool LogQueue::WaitAndTake(std::vector<LogEntry>& out, size_t max,
                           std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  ready_.wait_until(lock, deadline, [this] { return closed_ || count_ >= wakeAt_; });
  while (count_ > 0 && out.size() < max) {
    out.push_back(std::move(slots_[head_]));
    if (++head_ == slots_.size()) head_ = 0;
    --count_;
  }
  return closed_ && count_ == 0;
}

// ---- Store ----

void Store::Log(LogEntry entry) {
  // A full or closed queue drops the entry: the answer matters more than its record.
  logQueue_->Push(std::move(entry));
}

void Store::writeLog() {
  using Clock = std::chrono::steady_clock;
  const auto tick = options_.WriterTick;
  std::vector<LogEntry> batch;
  batch.reserve(kLogBatchMax);
  Clock::time_point nextTick = Clock::now() + tick;
  for (;;) {
    bool finished = logQueue_->WaitAndTake(batch, kLogBatchMax, nextTick);
    Clock::time_point now = Clock::now();
    bool ticked = now >= nextTick;
    if (ticked) {
      nextTick += tick;
      if (nextTick <= now) nextTick = now + tick;  // a slow flush skips the ticks it missed
    }
    bool due = batch.size() >= kLogBatchMax || ((ticked || finished) && !batch.empty());
    if (due) {
      Result<void> stored = flush(batch);
      if (!stored) Logf("dropped %zu log entries: %s", batch.size(), stored.error().c_str());
      if (options_.OnFlush) options_.OnFlush(batch.size(), stored);
      batch.clear();
    }
    if (finished) return;
  }
}

// One transaction per batch: all of it is stored or none of it.
Result<void> Store::flush(std::vector<LogEntry>& batch) {
  Result<Transaction> tx = Transaction::Begin(writer_, Transaction::Mode::Immediate);
  if (!tx) return Error{tx.error()};
  Result<Statement> insert = writer_.Prepare(kInsertQuery);
  if (!insert) return Error{insert.error()};
  for (const LogEntry& entry : batch) {
    if (Result<void> stored = insertEntry(*insert, entry); !stored) return stored;
  }
  insert->Reset();
  return tx->Commit();
}

Result<int64_t> Store::Prune(int64_t cutoffMS) {
  std::lock_guard lock(mu_);
  Result<ExecResult> connections =
      db_.Exec("DELETE FROM connections WHERE last_seen < ?1", cutoffMS);
  if (!connections) return Error{connections.error()};
  Result<ExecResult> alerts = db_.Exec("DELETE FROM alerts WHERE ts < ?1", alertCutoff(cutoffMS));
  if (!alerts) return Error{alerts.error()};
  Result<ExecResult> queries = db_.Exec("DELETE FROM queries WHERE ts < ?1", cutoffMS);
  if (!queries) return Error{queries.error()};
  return queries->Changes;
}

Result<void> Store::ClearLog() {
  std::lock_guard lock(mu_);
  Result<ExecResult> connections = db_.Exec("DELETE FROM connections");
  if (!connections) return Error{connections.error()};
  Result<ExecResult> queries = db_.Exec("DELETE FROM queries");
  if (!queries) return Error{queries.error()};
  return Ok();
}

}  // namespace brelvane
