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
#include <cstring>
#include <new>
#include <thread>

#include "core/base/log.h"
#include "core/store/store_checkpointer.h"
#include "core/store/store_rollup.h"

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
// order, is what keeps the counts' latest times right (see RollupPrune).
Result<int64_t> deleteOldestQueries(Database& db, RollupPrune& counts, int64_t cutoffMS,
                                    int64_t limit) {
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
  BV_RETURN_IF_ERROR(counts.Subtract(db, *rows));
  BV_RETURN_IF_ERROR(tx->Commit());
  return deleted->Changes;
}

}  // namespace

// How long the writer waits without entries before it gives its cache back.
constexpr auto kIdleAfter = std::chrono::seconds(2);

// How often the writer logs the entries dropped meanwhile, when there were any.
constexpr auto kDropReportEvery = std::chrono::minutes(1);

// ---- LogQueue ----

// The front of the ring that keeps its pages when the queue runs empty: about a batch and then
// some.
constexpr size_t kKeptBytes = 128 * 1024;

namespace {

// A record: this header, then the client, domain and source texts back to back, padded to the
// header's alignment. A header with Skip set marks the end of the ring's used part before a wrap:
// the next record is at the front.
struct PackedEntry {
  uint32_t Bytes;  // the whole record, texts and padding included
  uint16_t Skip;
  uint16_t Qtype;
  int64_t TS;
  uint32_t LatencyMS;
  uint16_t ClientBytes;
  uint16_t DomainBytes;
  uint16_t SourceBytes;
  uint8_t HasSource;
  uint8_t Action;
};
constexpr size_t kRecordAlign = alignof(PackedEntry);
static_assert(sizeof(PackedEntry) % kRecordAlign == 0);

constexpr size_t roundUp(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

// Texts longer than a record can say are cut; no real client, name or source comes near it.
constexpr size_t kTextMax = UINT16_MAX;
std::string_view clipped(std::string_view text) {
  return text.substr(0, kTextMax);
}

}  // namespace

size_t LogQueue::RecordBytes(const LogEntry& e) {
  const size_t texts = clipped(e.Client).size() + clipped(e.Domain).size() +
                       (e.Source ? clipped(*e.Source).size() : 0);
  return roundUp(sizeof(PackedEntry) + texts, kRecordAlign);
}

LogQueue::LogQueue(size_t capacityBytes, size_t wakeAt)
    : capacity_(roundUp(std::max<size_t>(capacityBytes, kRecordAlign), kRecordAlign)),
      wakeAt_(wakeAt) {
  void* pages =
      ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages != MAP_FAILED) {
    storage_ = static_cast<std::byte*>(pages);
    mapped_ = true;
  } else {
    storage_ = static_cast<std::byte*>(::operator new(capacity_, std::align_val_t(kRecordAlign)));
  }
}

LogQueue::~LogQueue() {
  if (mapped_) {
    ::munmap(storage_, capacity_);
  } else {
    ::operator delete(storage_, std::align_val_t(kRecordAlign));
  }
}

bool LogQueue::Push(const LogEntry& entry) {
  const std::string_view client = clipped(entry.Client);
  const std::string_view domain = clipped(entry.Domain);
  const std::string_view source = entry.Source ? clipped(*entry.Source) : std::string_view();
  const size_t bytes = RecordBytes(entry);
  std::unique_lock lock(mu_);
  if (closed_) return false;
  size_t at = head_ + used_;
  if (at >= capacity_) at -= capacity_;
  // A record is never split: one that does not fit before the end starts at the front, and the
  // rest of the end is a gap until the writer passes it.
  size_t gap = 0;
  if (at + bytes > capacity_ && at >= head_ && used_ > 0) gap = capacity_ - at;
  if (used_ + gap + bytes > capacity_) return false;
  if (gap > 0) {
    PackedEntry skip{};
    skip.Bytes = static_cast<uint32_t>(gap);
    skip.Skip = 1;
    std::memcpy(storage_ + at, &skip, std::min(sizeof skip, gap));  // at least Bytes and Skip
    at = 0;
  }
  PackedEntry header{};
  header.Bytes = static_cast<uint32_t>(bytes);
  header.Qtype = entry.Qtype;
  header.TS = entry.TS;
  header.LatencyMS = entry.LatencyMS;
  header.ClientBytes = static_cast<uint16_t>(client.size());
  header.DomainBytes = static_cast<uint16_t>(domain.size());
  header.SourceBytes = static_cast<uint16_t>(source.size());
  header.HasSource = entry.Source ? 1 : 0;
  header.Action = static_cast<uint8_t>(entry.Action);
  std::byte* out = storage_ + at;
  std::memcpy(out, &header, sizeof header);
  out += sizeof header;
  for (std::string_view text : {client, domain, source}) {
    if (text.empty()) continue;  // an empty view's data may be null
    std::memcpy(out, text.data(), text.size());
    out += text.size();
  }
  used_ += gap + bytes;
  touched_ = std::max(touched_, at + bytes);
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

// The records are unpacked outside the lock: pushes only write past the used part, which the
// taken records stay in until the writer gives their room back at the end.
bool LogQueue::WaitAndTake(std::vector<LogEntry>& out, size_t max,
                           std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  ready_.wait_until(lock, deadline, [this] { return closed_ || count_ >= wakeAt_; });
  // Nothing came since the last take: the burst, if there was one, is stored.
  if (count_ == 0) givePagesBack();
  const size_t take = std::min(count_, max > out.size() ? max - out.size() : 0);
  size_t at = head_;
  lock.unlock();

  size_t bytes = 0;
  for (size_t taken = 0; taken < take;) {
    PackedEntry header;
    // A gap at the end may be shorter than a header: its Bytes and Skip are there.
    std::memcpy(&header, storage_ + at, std::min(sizeof header, capacity_ - at));
    bytes += header.Bytes;
    if (header.Skip != 0) {
      at = 0;
      continue;
    }
    const char* texts = reinterpret_cast<const char*>(storage_ + at + sizeof header);
    LogEntry& e = out.emplace_back();
    e.TS = header.TS;
    e.Client.assign(texts, header.ClientBytes);
    texts += header.ClientBytes;
    e.Domain.assign(texts, header.DomainBytes);
    texts += header.DomainBytes;
    if (header.HasSource != 0) e.Source.emplace(texts, header.SourceBytes);
    e.Qtype = header.Qtype;
    e.Action = static_cast<LogAction>(header.Action);
    e.LatencyMS = header.LatencyMS;
    at += header.Bytes;
    if (at == capacity_) at = 0;
    ++taken;
  }
  lock.lock();
  head_ = at;
  used_ -= bytes;
  count_ -= take;
  if (count_ == 0) {  // the next records start again at the front (an empty ring is at 0, 0)
    head_ = 0;
    used_ = 0;
  }
  return closed_ && count_ == 0;
}

size_t LogQueue::TouchedBytes() {
  std::lock_guard lock(mu_);
  return touched_;
}

// Called with the queue empty, so any page may go.
void LogQueue::givePagesBack() {
  if (!mapped_ || touched_ <= kKeptBytes) return;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t keep = roundUp(kKeptBytes, page);
  const size_t end = roundUp(touched_, page);
  if (end > keep) ::madvise(storage_ + keep, end - keep, MADV_DONTNEED);
  touched_ = kKeptBytes;
}

// ---- Store ----

void Store::Log(LogEntry entry) {
  // A full or closed queue drops the entry: the answer matters more than its record, but the
  // loss is counted and reported.
  if (!logQueue_->Push(entry)) {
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
  BV_RETURN_IF_ERROR(AddToRollup(writer_, batch, *rollupStatements_));
  return tx->Commit();
}

Result<int64_t> Store::Prune(int64_t cutoffMS) {
  {
    auto db = db_.lock();
    Result<ExecResult> connections =
        db->Exec("DELETE FROM connections WHERE last_seen < ?1", cutoffMS);
    BV_RETURN_IF_ERROR(connections);
    Result<ExecResult> alerts = db->Exec("DELETE FROM alerts WHERE ts < ?1", alertCutoff(cutoffMS));
    BV_RETURN_IF_ERROR(alerts);
  }
  // One statement for a backlog of a million rows held the write lock for twenty seconds: the
  // writer's batches timed out and were dropped. The oldest rows go chunk by chunk instead,
  // found through the ts index, and a batch that waits goes first.
  int64_t deleted = 0;
  int64_t chunkRows = kPruneChunkRowsMin * 4;
  RollupPrune counts;
  for (;;) {
    const auto chunkStart = std::chrono::steady_clock::now();
    Result<int64_t> chunk = deleteOldestQueries(*db_.lock(), counts, cutoffMS, chunkRows);
    BV_RETURN_IF_ERROR(chunk);
    deleted += *chunk;
    if (*chunk < chunkRows) {
      BV_RETURN_IF_ERROR(ForgetGoneClients(*db_.lock()));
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

namespace {

Result<void> deleteHistory(Database& db) {
  Result<ExecResult> connections = db.Exec("DELETE FROM connections");
  BV_RETURN_IF_ERROR(connections);
  Result<Transaction> tx = Transaction::Begin(db, Transaction::Mode::Immediate);
  BV_RETURN_IF_ERROR(tx);
  Result<ExecResult> queries = db.Exec("DELETE FROM queries");
  BV_RETURN_IF_ERROR(queries);
  BV_RETURN_IF_ERROR(ClearRollup(db));
  return tx->Commit();
}

}  // namespace

Result<void> Store::ClearLog() {
  auto db = db_.lock();
  // A damaged file is not trusted to delete row by row: that reads the damaged pages.
  if (!Damage()) {
    Result<void> deleted = deleteHistory(*db);
    if (deleted.ok() || deleted.kind() != ErrorKind::Damaged) return deleted;
  }
  return startHistoryAfresh(*db);
}

}  // namespace brelvane
