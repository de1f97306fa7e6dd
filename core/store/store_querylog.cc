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
#include <functional>
#include <new>
#include <thread>

#include "core/base/log.h"
#include "core/store/store_bound.h"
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
// once the log holds limits.AskAt pages, when a burst is over (the writer has had nothing to store
// for kIdleAfter), or when it has caught up with the queue and the last one is this long ago (for
// the pages of the main connection's writes)...
constexpr auto kCheckpointQuietEvery = std::chrono::seconds(30);

struct CheckpointState {
  std::chrono::steady_clock::time_point lastAsked;
};

// ...and the log starts over only at a commit that finds every page of it copied, which a
// writer that never pauses would never find: past limits.CopyAt the writer copies what the
// checkpointer has not yet copied itself, so the log, and the index of it every connection maps,
// stays bounded under any load; past limits.RestartAt it commits nothing more until the log can
// start over (logHasRoom).
void checkpointIfDue(Database& writer, Checkpointer& checkpointer, CheckpointState& state,
                     const LogLimits& limits, bool caughtUp,
                     std::chrono::steady_clock::time_point now) {
  const int64_t pages = writer.UncheckpointedPages();
  if (pages >= limits.CopyAt) {
    // Fails while the checkpointer's pass runs: the next batch tries again.
    if (Result<void> done = writer.Checkpoint(); !done) LogDebug("checkpoint: " + done.error());
    return;
  }
  const bool due = pages >= limits.AskAt ||
                   (caughtUp && pages > 0 && now - state.lastAsked >= kCheckpointQuietEvery);
  if (!due) return;
  state.lastAsked = now;
  checkpointer.Request();
}

// How long the writer waits at a time for readers on older snapshots to leave the log, so that
// it can start over; the queue holds what comes meanwhile, up to its bound.
constexpr auto kRestartWait = std::chrono::milliseconds(50);

// Copies the log whole, waiting a little for readers to leave its pages, so that the next commit
// starts it over from its front; false while a reader stays.
bool startLogOver(Database& writer) {
  Result<void> done = writer.CheckpointToRestart(kRestartWait);
  if (!done) LogDebug("checkpoint to start the log over: " + done.error());
  return done.ok();
}

// Whether the next batch may be committed: the log is below limits.RestartAt, or it starts over.
bool logHasRoom(Database& writer, const LogLimits& limits) {
  return limits.RestartAt <= 0 || writer.LogFrames() < limits.RestartAt || startLogOver(writer);
}

// The fewest entries a batch is cut to while its pages would take too much of a small log.
constexpr size_t kBatchLeast = 16;

// A batch's entries, halved while a batch adds more pages to the log than limits.BatchPages and
// doubled again while it adds less than half of that.
size_t nextBatchMax(size_t batchMax, int64_t pagesBefore, int64_t pagesAfter,
                    const LogLimits& limits) {
  if (limits.BatchPages <= 0) return Store::kLogBatchMax;
  // A log that started over holds only this batch.
  const int64_t added = pagesAfter >= pagesBefore ? pagesAfter - pagesBefore : pagesAfter;
  if (added > limits.BatchPages) return std::max(kBatchLeast, batchMax / 2);
  if (2 * added < limits.BatchPages) return std::min(Store::kLogBatchMax, batchMax * 2);
  return batchMax;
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

}  // namespace

// How long the writer waits without entries before it gives its cache back.
constexpr auto kIdleAfter = std::chrono::seconds(2);

// How often the writer logs the entries dropped meanwhile, when there were any.
constexpr auto kDropReportEvery = std::chrono::minutes(1);

// ---- LogQueue ----

// The front of the rings that keeps its pages when they run empty: about a batch and then some,
// shared out over the rings.
constexpr size_t kKeptBytes = 128 * 1024;

// How much room a ring draws from the budget at a time: a few hundred records, so a busy thread
// touches the shared budget seldom, and the room left drawn but unused stays small.
constexpr size_t kDrawBytes = 16 * 1024;

constexpr size_t kMaxRings = 64;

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
  uint8_t ClientSlot;  // where the client's queued bytes are counted (clientSlot)
  // When it was pushed, in steady-clock nanoseconds: the writer puts what it takes from several
  // rings back in the order the queries were answered.
  int64_t Pushed;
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

// Where a client's queued bytes are counted: a hash of its address. Two clients that share a
// slot share its fair share too, which a quiet client rarely has to.
uint8_t clientSlot(std::string_view client) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (char c : client) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  return static_cast<uint8_t>(h ^ (h >> 8) ^ (h >> 16) ^ (h >> 24));
}

// Which ring a thread pushes into: threads are numbered as they first push, so the receive loops,
// which push from the start, seldom share one.
size_t threadOrdinal() {
  static std::atomic<size_t> next{0};
  thread_local const size_t ordinal = next.fetch_add(1, std::memory_order_relaxed);
  return ordinal;
}

}  // namespace

// One ring: its storage, reserved whole, and its place in it under its lock. The records between
// head and head + used are written by pushes under the lock; the writer unpacks the ones it takes
// outside the lock, since pushes only write past them.
struct alignas(64) LogQueue::Ring {
  struct Place {
    size_t head = 0;     // offset of the oldest waiting record
    size_t used = 0;     // bytes from head (wrapping) that hold records or the gap before a wrap
    size_t count = 0;    // entries waiting
    size_t touched = 0;  // bytes [0, touched) may be resident
    size_t drawn = 0;    // room drawn from the budget and not yet filled
    bool closed = false;
  };

  Ring(size_t capacity, size_t kept) : capacity(capacity), kept(kept) {
    void* pages =
        ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages != MAP_FAILED) {
      storage = static_cast<std::byte*>(pages);
      mapped = true;
    } else {
      storage = static_cast<std::byte*>(::operator new(capacity, std::align_val_t(kRecordAlign)));
    }
  }
  ~Ring() {
    if (mapped) {
      ::munmap(storage, capacity);
    } else {
      ::operator delete(storage, std::align_val_t(kRecordAlign));
    }
  }

  // Called with the ring empty, so any page may go.
  void givePagesBack(Place& place) {
    if (!mapped || place.touched <= kept) return;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t keep = roundUp(kept, page);
    const size_t end = roundUp(place.touched, page);
    if (end > keep) ::madvise(storage + keep, end - keep, MADV_DONTNEED);
    place.touched = std::min(place.touched, keep);
  }

  Guarded<Place> place;
  std::atomic<size_t> waiting{0};  // place.count, stored by every push and take
  // The count at which a push wakes the writer, and whether one has since its last look.
  std::atomic<size_t> wakeAt{SIZE_MAX};
  std::atomic<bool> rang{false};
  const size_t capacity;
  const size_t kept;
  std::byte* storage = nullptr;
  bool mapped = false;  // storage is its own mapping, whose pages can be given back
};

size_t LogQueue::DefaultRings() {
  return std::clamp<size_t>(2 * std::thread::hardware_concurrency(), 2, kMaxRings);
}

size_t LogQueue::RecordBytes(const LogEntry& e) {
  const size_t texts = clipped(e.Client).size() + clipped(e.Domain).size() +
                       (e.Source ? clipped(*e.Source).size() : 0);
  return roundUp(sizeof(PackedEntry) + texts, kRecordAlign);
}

LogQueue::LogQueue(size_t capacityBytes, size_t wakeAt, size_t rings)
    : capacity_(roundUp(std::max<size_t>(capacityBytes, kRecordAlign), kRecordAlign)),
      wakeAt_(std::max<size_t>(wakeAt, 1)),
      budget_(capacity_) {
  rings = std::clamp<size_t>(rings, 1, kMaxRings);
  const size_t kept = std::max(kKeptBytes / rings, size_t{4096});
  // Each ring can hold the whole bound, so one thread alone loses nothing to the split; only the
  // pages a ring writes become resident.
  for (size_t i = 0; i < rings; ++i) rings_.push_back(std::make_unique<Ring>(capacity_, kept));
}

LogQueue::~LogQueue() = default;

LogQueue::Ring& LogQueue::home() {
  return *rings_[threadOrdinal() % rings_.size()];
}

size_t LogQueue::draw(size_t want, size_t need) {
  size_t free = budget_.load(std::memory_order_relaxed);
  while (free >= need) {
    const size_t take = std::min(want, free);
    if (budget_.compare_exchange_weak(free, free - take, std::memory_order_relaxed)) return take;
  }
  return 0;
}

void LogQueue::ring() {
  { MutexLock lock(bellMu_); }
  bell_.notify_one();
}

bool LogQueue::overShare(size_t slotBytes, size_t bytes) const {
  const size_t free = budget_.load(std::memory_order_relaxed);
  const size_t used = capacity_ > free ? capacity_ - free : 0;
  return slotBytes + bytes > kShareFloorBytes && used + bytes > capacity_ - capacity_ / 4 &&
         2 * (slotBytes + bytes) > used;
}

LogQueue::Pushed LogQueue::Push(const LogEntry& entry) {
  const std::string_view client = clipped(entry.Client);
  const std::string_view domain = clipped(entry.Domain);
  const std::string_view source = entry.Source ? clipped(*entry.Source) : std::string_view();
  const size_t bytes = RecordBytes(entry);
  const int64_t pushed = std::chrono::steady_clock::now().time_since_epoch().count();
  // A client that holds most of a queue three quarters full waits for the writer: the last
  // quarter is the other clients', so a flood from one device leaves room for the household's
  // queries. One atomic counter per slot, no lock: the count may lag a concurrent push or take
  // by a record, which moves the line by as much.
  const uint8_t slot = clientSlot(client);
  std::atomic<size_t>& queued = clients_[slot].bytes;
  if (overShare(queued.load(std::memory_order_relaxed), bytes)) return Pushed::OverShare;
  Ring& r = home();
  Locked place(r.place);
  if (place->closed) return Pushed::Closed;
  size_t at = place->head + place->used;
  if (at >= r.capacity) at -= r.capacity;
  // A record is never split: one that does not fit before the end starts at the front, and the
  // rest of the end is a gap until the writer passes it. Gaps take ring room, not budget.
  size_t gap = 0;
  if (at + bytes > r.capacity && at >= place->head && place->used > 0) gap = r.capacity - at;
  if (place->used + gap + bytes > r.capacity) return Pushed::Full;
  if (place->drawn < bytes) {
    const size_t drawn = draw(std::max(kDrawBytes, bytes) - place->drawn, bytes - place->drawn);
    if (drawn == 0) return Pushed::Full;
    place->drawn += drawn;
  }
  place->drawn -= bytes;
  queued.fetch_add(bytes, std::memory_order_relaxed);
  if (gap > 0) {
    PackedEntry skip{};
    skip.Bytes = static_cast<uint32_t>(gap);
    skip.Skip = 1;
    std::memcpy(r.storage + at, &skip, std::min(sizeof skip, gap));  // at least Bytes and Skip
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
  header.ClientSlot = slot;
  header.Pushed = pushed;
  std::byte* out = r.storage + at;
  std::memcpy(out, &header, sizeof header);
  out += sizeof header;
  for (std::string_view text : {client, domain, source}) {
    if (text.empty()) continue;  // an empty view's data may be null
    std::memcpy(out, text.data(), text.size());
    out += text.size();
  }
  place->used += gap + bytes;
  place->touched = std::max(place->touched, at + bytes);
  const size_t count = ++place->count;
  // The writer set this ring's share of what it still waits for; the push that reaches it rings
  // the bell, once per look of the writer (see WaitAndTake).
  r.waiting.store(count);
  const bool wake = count >= r.wakeAt.load() && !r.rang.exchange(true);
  place.Unlock();
  if (wake) ring();
  return Pushed::Queued;
}

void LogQueue::Close() {
  for (const auto& r : rings_) Locked(r->place)->closed = true;
  closed_.store(true);
  ring();
}

size_t LogQueue::takeFrom(Ring& r, std::vector<LogEntry>& out, size_t max) {
  Locked place(r.place);
  if (place->count == 0) {
    // Nothing came since the last take: the burst, if there was one, is stored.
    r.givePagesBack(*place);
    return 0;
  }
  const size_t take = std::min(place->count, max);
  size_t at = place->head;
  place.Unlock();

  size_t bytes = 0;    // taken from the ring, gaps included
  size_t records = 0;  // of which records, whose room goes back to the budget
  for (size_t taken = 0; taken < take;) {
    PackedEntry header;
    // A gap at the end may be shorter than a header: its Bytes and Skip are there.
    std::memcpy(&header, r.storage + at, std::min(sizeof header, r.capacity - at));
    bytes += header.Bytes;
    if (header.Skip != 0) {
      at = 0;
      continue;
    }
    records += header.Bytes;
    clients_[header.ClientSlot].bytes.fetch_sub(header.Bytes, std::memory_order_relaxed);
    const char* texts = reinterpret_cast<const char*>(r.storage + at + sizeof header);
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
    pushedAt_.push_back(header.Pushed);
    at += header.Bytes;
    if (at == r.capacity) at = 0;
    ++taken;
  }
  place.Lock();
  place->head = at;
  place->used -= bytes;
  place->count -= take;
  if (place->count == 0) {  // the next records start again at the front (an empty ring is at 0, 0)
    place->head = 0;
    place->used = 0;
  }
  r.waiting.store(place->count);
  place.Unlock();
  budget_.fetch_add(records, std::memory_order_relaxed);
  return take;
}

bool LogQueue::WaitAndTake(std::vector<LogEntry>& out, size_t max,
                           std::chrono::steady_clock::time_point deadline) {
  // Before sleeping the writer gives each ring a share of the entries still missing, counted from
  // what the ring holds now: the rings cannot together reach wakeAt without one of them passing
  // its share, and the push that does rings the bell. Each ring's count is stored by every push
  // and read here after the shares are set, and each push reads its share after storing its
  // count (all sequentially consistent), so a push that passes its share either is seen here or
  // sees the share and rings. A bell that comes early only sets smaller shares.
  const size_t rings = rings_.size();
  std::vector<size_t>& counts = lookCounts_;
  counts.resize(rings);
  {
    MutexLock lock(bellMu_);
    while (!closed_.load()) {
      size_t sum = 0;
      for (size_t i = 0; i < rings; ++i) sum += counts[i] = rings_[i]->waiting.load();
      if (sum >= wakeAt_) break;
      const size_t share = (wakeAt_ - sum + rings - 1) / rings;
      for (size_t i = 0; i < rings; ++i) {
        rings_[i]->rang.store(false);
        rings_[i]->wakeAt.store(counts[i] + share);
      }
      size_t again = 0;
      bool passed = false;
      for (size_t i = 0; i < rings; ++i) {
        const size_t count = rings_[i]->waiting.load();
        again += count;
        passed = passed || count >= counts[i] + share;
      }
      if (again >= wakeAt_) break;
      if (passed) continue;  // a push passed its share before it could see it
      if (bell_.wait_until(lock.native(), deadline) == std::cv_status::timeout) break;
    }
  }
  const bool closed = closed_.load();  // before the takes: whatever was pushed before is seen
  size_t room = max > out.size() ? max - out.size() : 0;
  const size_t first = out.size();
  pushedAt_.clear();
  bool empty = true;
  size_t from = 0;  // rings that gave entries
  for (size_t i = 0; i < rings_.size(); ++i) {
    Ring& r = *rings_[(nextRing_ + i) % rings_.size()];
    if (room > 0) {
      const size_t taken = takeFrom(r, out, room);
      room -= taken;
      from += taken > 0 ? 1 : 0;
    }
    if (Locked(r.place)->count != 0) empty = false;
  }
  nextRing_ = (nextRing_ + 1) % rings_.size();
  if (from > 1) inPushOrder(out, first);
  return closed && empty;
}

// Each ring's entries are in order already; across rings the push times decide. (A backlog
// larger than one take may leave an older entry of a later ring for the next take.)
void LogQueue::inPushOrder(std::vector<LogEntry>& out, size_t first) {
  const size_t n = out.size() - first;
  order_.resize(n);
  for (size_t i = 0; i < n; ++i) order_[i] = i;
  std::stable_sort(order_.begin(), order_.end(),
                   [this](size_t a, size_t b) { return pushedAt_[a] < pushedAt_[b]; });
  sorted_.clear();
  for (size_t i : order_) sorted_.push_back(std::move(out[first + i]));
  std::move(sorted_.begin(), sorted_.end(), out.begin() + static_cast<ptrdiff_t>(first));
}

size_t LogQueue::TouchedBytes() {
  size_t total = 0;
  for (const auto& r : rings_) total += Locked(r->place)->touched;
  return total;
}

// ---- Store ----

void Store::Log(LogEntry entry) {
  // A full or closed queue drops the entry, as does one whose client holds more than its share of
  // a queue nearly full: the answer matters more than its record, but the loss is counted and
  // reported.
  const LogQueue::Pushed pushed = logQueue_->Push(entry);
  if (pushed == LogQueue::Pushed::Queued) return;
  (pushed == LogQueue::Pushed::OverShare ? droppedOverShare_ : droppedQueueFull_)
      .fetch_add(1, std::memory_order_relaxed);
  droppedTotal_.fetch_add(1, std::memory_order_relaxed);
}

uint64_t Store::DroppedLogEntries() const {
  return droppedTotal_.load(std::memory_order_relaxed);
}

void Store::reportDrops() {
  const uint64_t full = droppedQueueFull_.exchange(0, std::memory_order_relaxed);
  const uint64_t share = droppedOverShare_.exchange(0, std::memory_order_relaxed);
  const uint64_t failed = droppedFailed_.exchange(0, std::memory_order_relaxed);
  if (full + share + failed == 0) return;
  std::string shareText;
  if (share > 0) {
    shareText = ", " + std::to_string(share) + " from a device past its share of the queue";
  }
  Logf(
      "%llu log entries dropped in the last minute (%llu with the queue full, %llu in failed "
      "batches%s)",
      static_cast<unsigned long long>(full + share + failed), static_cast<unsigned long long>(full),
      static_cast<unsigned long long>(failed), shareText.c_str());
}

void Store::writeLog() {
  using Clock = std::chrono::steady_clock;
  const auto tick = options_.WriterTick;
  std::vector<LogEntry> batch;
  batch.reserve(kLogBatchMax);
  Clock::time_point nextTick = Clock::now() + tick;
  CheckpointState checkpoints{Clock::now()};
  Clock::time_point nextDropReport = Clock::now() + kDropReportEvery;
  bool storedSinceIdle = false;
  Clock::time_point lastStored = Clock::now();
  // The log's limits follow the bound (store_bound.h); the log's file is cut back to
  // limits.JournalBytes when it starts over, on this connection and the main one.
  Result<std::vector<int64_t>> pageSize = QueryRows<int64_t>(
      writer_, [](const Statement& row) { return row.Int64(0); }, "PRAGMA page_size");
  const int64_t pageBytes = pageSize && !pageSize->empty() ? pageSize->front() : 4096;
  int64_t limitsFor = -1;
  LogLimits limits;
  size_t batchMax = kLogBatchMax;
  bool backlog = false;  // the last take filled a batch: take again without waiting for a tick
  for (;;) {
    if (const int64_t bound = keeper_->Bound(); bound != limitsFor) {
      limitsFor = bound;
      limits = LogLimitsFor(bound, pageBytes, options_.LogPagesBound);
      const std::string pragma =
          "PRAGMA journal_size_limit=" + std::to_string(limits.JournalBytes) + ";";
      if (Result<void> set = writer_.ExecScript(pragma); !set) {
        Logf("could not bound the write-ahead log: %s", set.error().c_str());
      }
      // A log of a few hundred pages starts with small batches, about a page of it per entry
      // (distinct names land on pages of their own in every index), and grows them from there.
      batchMax = limits.BatchPages == 0 ? kLogBatchMax
                                        : std::clamp(static_cast<size_t>(limits.BatchPages),
                                                     kBatchLeast, kLogBatchMax);
    }
    bool finished = logQueue_->WaitAndTake(batch, batchMax, backlog ? Clock::now() : nextTick);
    Clock::time_point now = Clock::now();
    bool ticked = now >= nextTick;
    if (ticked) {
      nextTick += tick;
      if (nextTick <= now) nextTick = now + tick;  // a slow flush skips the ticks it missed
    }
    // A tick that finds less than a full batch took everything that was waiting, as does a take
    // after a full batch cut short for a small log: the queue wakes the writer at kLogBatchMax
    // entries, so that backlog is taken and stored without waiting for a wake or a tick.
    const bool afterBacklog = backlog;
    bool full = batch.size() >= batchMax;
    backlog = full && batchMax < kLogBatchMax;
    bool due = full || ((ticked || finished || afterBacklog) && !batch.empty());
    // A tick's trim deletes chunks of about a batch's pages (a row takes a page or less), each
    // planned into the log's room like the trim after a batch.
    const int64_t chunkRows =
        limits.BatchPages > 0 ? std::max<int64_t>(limits.BatchPages, 1) : kPruneChunkRowsMax;
    const LogRoom room{limits.MostPages, [&] { return startLogOver(writer_); }};
    // What the last batches owe the bound goes first: a batch stored before it would grow the
    // file past its share. A reader that holds the log keeps both waiting.
    if (due && !finished && keeper_->Owes()) {
      keeper_->Keep(writer_, 0, chunkRows, room);
      if (keeper_->Owes()) {
        backlog = false;
        due = false;
      }
    }
    // A reader on an old snapshot keeps the log from starting over: the batch waits for it (the
    // queue holds what comes meanwhile) rather than grow the log past its share of the bound.
    if (due && !finished && !logHasRoom(writer_, limits)) {
      backlog = false;
      due = false;
    }
    if (due) {
      const int64_t pagesBefore = writer_.LogFrames();
      writerFlushing_ = true;
      Result<void> stored = flush(batch);
      writerFlushing_ = false;
      noteWriteOutcome(stored);
      if (stored) {
        keeper_->Keep(writer_, batch.size(), chunkRows, room);
        batchMax = nextBatchMax(batchMax, pagesBefore, writer_.LogFrames(), limits);
      } else {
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
      // slower. Its last pages are copied into the database file now, rather than whenever the
      // next burst or the quiet checkpoint comes (the log held the last batches of a burst for
      // up to 30 s).
      storedSinceIdle = false;
      giveMemoryBack(writer_);
      if (writer_.UncheckpointedPages() > 0) {
        checkpoints.lastAsked = now;
        checkpointer_->Request();
      }
    } else if (ticked) {
      // What the main connection wrote, a bound that came down, or what a batch still owes.
      keeper_->Keep(writer_, 0, chunkRows, room);
    }
    if (finished || now >= nextDropReport) {
      reportDrops();
      nextDropReport = now + kDropReportEvery;
    }
    if (finished) return;
    checkpointIfDue(writer_, *checkpointer_, checkpoints, limits, ticked && !full, Clock::now());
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

void Store::noteWriteOutcome(const Result<void>& stored) {
  Locked full(diskFull_);
  if (stored.ok()) {
    full->reset();
  } else if (stored.kind() == ErrorKind::Full) {
    *full = stored.error();
  }
}

std::optional<std::string> Store::DiskFull() const {
  return *Locked(diskFull_);
}

Result<int64_t> Store::Prune(int64_t cutoffMS) {
  {
    Locked db(db_);
    Result<ExecResult> connections =
        db->Exec("DELETE FROM connections WHERE last_seen < ?1", cutoffMS);
    BV_RETURN_IF_ERROR(connections);
    Result<ExecResult> alerts = db->Exec("DELETE FROM alerts WHERE ts < ?1", alertCutoff(cutoffMS));
    BV_RETURN_IF_ERROR(alerts);
  }
  return pruneOldest(cutoffMS, [] { return Result<bool>(false); });
}

namespace {

Result<int64_t> usedBytes(Database& db) {
  Result<std::vector<int64_t>> pages = QueryRows<int64_t>(
      db, [](const Statement& row) { return row.Int64(0) * row.Int64(1); },
      "SELECT (p.page_count - f.freelist_count), s.page_size FROM pragma_page_count() p, "
      "pragma_freelist_count() f, pragma_page_size() s");
  BV_RETURN_IF_ERROR(pages);
  return pages->empty() ? 0 : pages->front();
}

}  // namespace

Result<int64_t> Store::UsedBytes() {
  return usedBytes(*Locked(db_));
}

void Store::SetHistoryBound(int64_t maxBytes) {
  keeper_->SetBound(maxBytes);
  // The main connection starts the log over too, at its first commit after a whole checkpoint:
  // it cuts the log's file as the writer does.
  // The log's byte count does not depend on the page size.
  const LogLimits limits = LogLimitsFor(keeper_->Bound(), 4096, options_.LogPagesBound);
  ;
  if (Result<void> set = Locked(db_)->ExecScript(
          "PRAGMA journal_size_limit=" + std::to_string(limits.JournalBytes) + ";");
      !set) {
    Logf("could not bound the write-ahead log: %s", set.error().c_str());
  }
}

std::optional<std::string> Store::HistoryCrowded() const {
  return keeper_->Crowded();
}

Result<int64_t> Store::pruneOldest(int64_t cutoffMS, const std::function<Result<bool>()>& enough) {
  // One statement for a backlog of a million rows held the write lock for twenty seconds: the
  // writer's batches timed out and were dropped. The oldest rows go chunk by chunk instead,
  // found through the ts index, and a batch that waits goes first.
  int64_t deleted = 0;
  int64_t chunkRows = kPruneChunkRowsMin * 4;
  RollupPrune counts;
  for (;;) {
    const auto chunkStart = std::chrono::steady_clock::now();
    Result<int64_t> chunk = DeleteOldestQueries(*Locked(db_), counts, cutoffMS, chunkRows);
    BV_RETURN_IF_ERROR(chunk);
    deleted += *chunk;
    Result<bool> done = *chunk < chunkRows ? Result<bool>(true) : enough();
    BV_RETURN_IF_ERROR(done);
    if (*done) {
      BV_RETURN_IF_ERROR(ForgetGoneClients(*Locked(db_)));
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
  Locked db(db_);
  // A damaged file is not trusted to delete row by row: that reads the damaged pages.
  if (!Damage()) {
    Result<void> deleted = deleteHistory(*db);
    if (deleted.ok() || deleted.kind() != ErrorKind::Damaged) return deleted;
  }
  return startHistoryAfresh(*db);
}

}  // namespace brelvane
