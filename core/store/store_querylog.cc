// The query log: the queue the DNS handlers push into, the writer thread that stores batches on
// its own connection, retention and clearing.
#include "core/store/store_querylog.h"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>
#include <thread>

#include "core/base/log.h"
#include "core/store/store_checkpointer.h"
#include "core/store/store_rollup.h"

// The leak checker scans the heap, stacks and globals, not mappings of our own: entries waiting in
// the queue's mapping must be shown to it, or their strings count as leaked while they wait.
#if defined(__SANITIZE_ADDRESS__)
#define BRELVANE_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define BRELVANE_LEAK_CHECKER 1
#endif
#endif
#if defined(BRELVANE_LEAK_CHECKER)
#include <sanitizer/lsan_interface.h>
#endif

namespace brelvane {
namespace {

constexpr char kInsertQuery[] =
    "INSERT INTO queries(ts,client,domain,qtype,action,source,latency_ms) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7)";

// Alerts outlive queries by this much: with the 7-day cutoff of the maintenance loop, 30 days.
constexpr int64_t kAlertExtraMS = 1'987'200'000;

// A chunk of a prune holds the write lock, so a log batch may wait that long. Its size follows how
// long the last chunk took, so that a slow or busy machine still keeps each chunk near the aim.
constexpr int64_t kPruneChunkRowsMax = 2000;
constexpr int64_t kPruneChunkRowsMin = 50;
constexpr auto kPruneChunkAim = std::chrono::milliseconds(20);
// How long a prune waits between chunks for a log batch that wants the write lock.
constexpr auto kPruneStepAsideMax = std::chrono::seconds(1);

int64_t alertCutoff(int64_t cutoffMS) {
  return cutoffMS < INT64_MIN + kAlertExtraMS ? INT64_MIN : cutoffMS - kAlertExtraMS;
}

// Checkpoints run on the checkpointer's thread (store_checkpointer.h): the writer asks for one
// once the log holds this many pages, or when it has caught up with the queue and the last one
// is this long ago (for the pages of the main connection's writes)...
constexpr int64_t kCheckpointPagesAsk = 4000;
constexpr auto kCheckpointQuietEvery = std::chrono::seconds(30);

struct CheckpointState {
  std::chrono::steady_clock::time_point lastAsked;
};

// ...and the log starts over only at a commit that finds every page of it copied, which a
// writer that never pauses would never find: past the bound (options.LogPagesBound) the writer
// copies what the checkpointer has not yet copied itself, so the log, and the index of it every
// connection maps, stays bounded under any load.
void checkpointIfDue(Database& writer, Checkpointer& checkpointer, CheckpointState& state,
                     int64_t bound, bool caughtUp, std::chrono::steady_clock::time_point now) {
  const int64_t pages = writer.UncheckpointedPages();
  if (pages >= bound) {
    // Fails while the checkpointer's pass runs: the next batch tries again.
    if (Result<void> done = writer.Checkpoint(); !done) LogDebug("checkpoint: " + done.error());
    return;
  }
  const bool due = pages >= kCheckpointPagesAsk ||
                   (caughtUp && pages > 0 && now - state.lastAsked >= kCheckpointQuietEvery);
  if (!due) return;
  state.lastAsked = now;
  checkpointer.Request();
}

void giveMemoryBack(Database& writer) {
  writer.ReleaseMemory();
#if defined(__GLIBC__)
  // The allocator keeps what was freed for later use; what the burst freed, on any thread, is
  // handed back (the entries' texts were allocated by the DNS threads).
  ::malloc_trim(0);
#endif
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
  BV_RETURN_IF_ERROR(stepped);
  return Ok();
}

// Deletes the oldest rows before the cutoff, at most limit of them, and takes them off the
// running counts in the same transaction; returns how many went. Oldest first, in the ts index's
// order, is what keeps the counts' latest times right (see SubtractFromRollup).
Result<int64_t> deleteOldestQueries(Database& db, int64_t cutoffMS, int64_t limit) {
  Result<Transaction> tx = Transaction::Begin(db, Transaction::Mode::Immediate);
  BV_RETURN_IF_ERROR(tx);
  constexpr char kOldest[] =
      "SELECT id FROM queries INDEXED BY queries_ts WHERE ts < ?1 ORDER BY ts LIMIT ?2";
  Result<std::vector<LogEntry>> rows = QueryRows<LogEntry>(
      db,
      [](const Statement& row) {
        LogEntry e;
        e.TS = row.Int64(0);
        e.Client = row.Text(1);
        e.Domain = row.Text(2);
        e.Action = static_cast<LogAction>(row.Int64(3));
        e.Source = row.OptText(4);
        return e;
      },
      std::string("SELECT ts, client, domain, action, source FROM queries WHERE id IN (") +
          kOldest + ")",
      cutoffMS, limit);
  BV_RETURN_IF_ERROR(rows);
  Result<ExecResult> deleted =
      db.Exec(std::string("DELETE FROM queries WHERE id IN (") + kOldest + ")", cutoffMS, limit);
  BV_RETURN_IF_ERROR(deleted);
  BV_RETURN_IF_ERROR(SubtractFromRollup(db, *rows));
  BV_RETURN_IF_ERROR(tx->Commit());
  return deleted->Changes;
}

}  // namespace

// How long the writer waits without entries before it gives its cache back.
constexpr auto kIdleAfter = std::chrono::seconds(2);

// How often the writer logs the entries dropped meanwhile, when there were any.
constexpr auto kDropReportEvery = std::chrono::minutes(1);

// ---- LogQueue ----

// Slots that keep their pages when the queue runs empty: one batch and then some.
constexpr size_t kKeptSlots = 1024;

LogQueue::LogQueue(size_t capacity, size_t wakeAt) : capacity_(capacity), wakeAt_(wakeAt) {
  const size_t bytes = std::max<size_t>(capacity_, 1) * sizeof(LogEntry);
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages != MAP_FAILED) {
    storage_ = pages;
    mapped_ = true;
#if defined(BRELVANE_LEAK_CHECKER)
    __lsan_register_root_region(storage_, bytes);
#endif
  } else {
    storage_ = ::operator new(bytes, std::align_val_t(alignof(LogEntry)));
  }
}

LogQueue::~LogQueue() {
  for (size_t i = 0, at = head_; i < count_; ++i) {
    slot(at)->~LogEntry();
    if (++at == capacity_) at = 0;
  }
  const size_t bytes = std::max<size_t>(capacity_, 1) * sizeof(LogEntry);
  if (mapped_) {
#if defined(BRELVANE_LEAK_CHECKER)
    __lsan_unregister_root_region(storage_, bytes);
#endif
    ::munmap(storage_, bytes);
  } else {
    ::operator delete(storage_, std::align_val_t(alignof(LogEntry)));
  }
}

bool LogQueue::Push(LogEntry&& entry) {
  std::unique_lock lock(mu_);
  if (closed_ || count_ == capacity_) return false;
  size_t at = head_ + count_;
  if (at >= capacity_) at -= capacity_;
  new (slot(at)) LogEntry(std::move(entry));
  touched_ = std::max(touched_, at + 1);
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
  // Nothing came since the last take: the burst, if there was one, is stored.
  if (count_ == 0) givePagesBack();
  while (count_ > 0 && out.size() < max) {
    LogEntry* waiting = slot(head_);
    out.push_back(std::move(*waiting));
    waiting->~LogEntry();
    if (++head_ == capacity_) head_ = 0;
    --count_;
  }
  if (count_ == 0) head_ = 0;  // the next entries start again at the first slots
  return closed_ && count_ == 0;
}

size_t LogQueue::TouchedSlots() {
  std::lock_guard lock(mu_);
  return touched_;
}

// Called with the queue empty, so no slot holds an entry and any page may go.
void LogQueue::givePagesBack() {
  if (!mapped_ || touched_ <= kKeptSlots) return;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t keep = (kKeptSlots * sizeof(LogEntry) + page - 1) / page * page;
  const size_t end = (touched_ * sizeof(LogEntry) + page - 1) / page * page;
  if (end > keep) ::madvise(static_cast<char*>(storage_) + keep, end - keep, MADV_DONTNEED);
  touched_ = kKeptSlots;
}

// ---- Store ----

void Store::Log(LogEntry entry) {
  // A full or closed queue drops the entry: the answer matters more than its record, but the
  // loss is counted and reported.
  if (!logQueue_->Push(std::move(entry))) {
    droppedQueueFull_.fetch_add(1, std::memory_order_relaxed);
    droppedTotal_.fetch_add(1, std::memory_order_relaxed);
  }
}

uint64_t Store::DroppedLogEntries() const {
  return droppedTotal_.load(std::memory_order_relaxed);
}

void Store::reportDrops() {
  const uint64_t full = droppedQueueFull_.exchange(0, std::memory_order_relaxed);
  const uint64_t failed = droppedFailed_.exchange(0, std::memory_order_relaxed);
  if (full + failed == 0) return;
  Logf(
      "%llu log entries dropped in the last minute (%llu with the queue full, %llu in failed "
      "batches)",
      static_cast<unsigned long long>(full + failed), static_cast<unsigned long long>(full),
      static_cast<unsigned long long>(failed));
}

void Store::writeLog() {
  using Clock = std::chrono::steady_clock;
  const auto tick = options_.WriterTick;
  std::vector<LogEntry> batch;
  batch.reserve(kLogBatchMax);
  Clock::time_point nextTick = Clock::now() + tick;
  CheckpointState checkpoints{Clock::now()};
  const int64_t logPagesBound = options_.LogPagesBound;
  Clock::time_point nextDropReport = Clock::now() + kDropReportEvery;
  bool storedSinceIdle = false;
  Clock::time_point lastStored = Clock::now();
  for (;;) {
    bool finished = logQueue_->WaitAndTake(batch, kLogBatchMax, nextTick);
    Clock::time_point now = Clock::now();
    bool ticked = now >= nextTick;
    if (ticked) {
      nextTick += tick;
      if (nextTick <= now) nextTick = now + tick;  // a slow flush skips the ticks it missed
    }
    // A tick that finds less than a full batch took everything that was waiting.
    bool full = batch.size() >= kLogBatchMax;
    bool due = full || ((ticked || finished) && !batch.empty());
    if (due) {
      writerFlushing_ = true;
      Result<void> stored = flush(batch);
      writerFlushing_ = false;
      if (!stored) {
        Logf("dropped %zu log entries: %s", batch.size(), stored.error().c_str());
        droppedFailed_.fetch_add(batch.size(), std::memory_order_relaxed);
        droppedTotal_.fetch_add(batch.size(), std::memory_order_relaxed);
      }
      if (options_.OnFlush) options_.OnFlush(batch.size(), stored);
      batch.clear();
      storedSinceIdle = true;
      lastStored = now;
    } else if (ticked && storedSinceIdle && now - lastStored >= kIdleAfter) {
      // The burst is over, so the cache it filled goes back to the system until the next one,
      // rather than stay resident through a quiet day. Not at the first quiet tick: a cold
      // cache and a trimmed heap made a burst that followed a pause of a second up to a third
      // slower.
      storedSinceIdle = false;
      giveMemoryBack(writer_);
    }
    if (finished || now >= nextDropReport) {
      reportDrops();
      nextDropReport = now + kDropReportEvery;
    }
    if (finished) return;
    checkpointIfDue(writer_, *checkpointer_, checkpoints, logPagesBound, ticked && !full,
                    Clock::now());
  }
}

// One transaction per batch: all of it is stored or none of it. The insert is prepared once and
// kept across batches; one that failed is prepared again for the next.
Result<void> Store::flush(std::vector<LogEntry>& batch) {
  Result<Transaction> tx = Transaction::Begin(writer_, Transaction::Mode::Immediate);
  BV_RETURN_IF_ERROR(tx);
  if (!insert_.IsPrepared()) {
    Result<Statement> prepared = writer_.Prepare(kInsertQuery);
    BV_RETURN_IF_ERROR(prepared);
    insert_ = std::move(*prepared);
  }
  for (const LogEntry& entry : batch) {
    if (Result<void> stored = insertEntry(insert_, entry); !stored) {
      insert_ = Statement{};
      return stored;
    }
  }
  insert_.Reset();
  // The running counts follow the rows in the same transaction.
  BV_RETURN_IF_ERROR(AddToRollup(writer_, batch));
  return tx->Commit();
}

Result<int64_t> Store::Prune(int64_t cutoffMS) {
  {
    std::lock_guard lock(mu_);
    Result<ExecResult> connections =
        db_.Exec("DELETE FROM connections WHERE last_seen < ?1", cutoffMS);
    BV_RETURN_IF_ERROR(connections);
    Result<ExecResult> alerts = db_.Exec("DELETE FROM alerts WHERE ts < ?1", alertCutoff(cutoffMS));
    BV_RETURN_IF_ERROR(alerts);
  }
  // One statement for a backlog of a million rows held the write lock for twenty seconds: the
  // writer's batches timed out and were dropped. The oldest rows go chunk by chunk instead,
  // found through the ts index, and a batch that waits goes first.
  int64_t deleted = 0;
  int64_t chunkRows = kPruneChunkRowsMin * 4;
  for (;;) {
    const auto chunkStart = std::chrono::steady_clock::now();
    Result<int64_t> chunk = [&] {
      std::lock_guard lock(mu_);
      return deleteOldestQueries(db_, cutoffMS, chunkRows);
    }();
    BV_RETURN_IF_ERROR(chunk);
    deleted += *chunk;
    if (*chunk < chunkRows) {
      std::lock_guard lock(mu_);
      BV_RETURN_IF_ERROR(ForgetGoneClients(db_));
      return deleted;
    }
    const auto took = std::chrono::steady_clock::now() - chunkStart;
    if (took > kPruneChunkAim) {
      chunkRows = std::max(kPruneChunkRowsMin, chunkRows / 2);
    } else if (took < kPruneChunkAim / 4) {
      chunkRows = std::min(kPruneChunkRowsMax, chunkRows * 2);
    }
    const auto giveUpAt = std::chrono::steady_clock::now() + kPruneStepAsideMax;
    while (writerFlushing_ && std::chrono::steady_clock::now() < giveUpAt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

Result<void> Store::ClearLog() {
  std::lock_guard lock(mu_);
  Result<ExecResult> connections = db_.Exec("DELETE FROM connections");
  BV_RETURN_IF_ERROR(connections);
  Result<Transaction> tx = Transaction::Begin(db_, Transaction::Mode::Immediate);
  BV_RETURN_IF_ERROR(tx);
  Result<ExecResult> queries = db_.Exec("DELETE FROM queries");
  BV_RETURN_IF_ERROR(queries);
  BV_RETURN_IF_ERROR(ClearRollup(db_));
  return tx->Commit();
}

}  // namespace brelvane
