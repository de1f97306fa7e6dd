// The query-log queue between the DNS handlers and the store's writer thread: bounded rings of
// bytes, one per group of producer threads, so the DNS threads do not meet on one lock. A push
// copies the entry into one packed record (its fixed fields, then the client, domain and source
// texts) in the calling thread's own ring and never waits for the disk; the writer sleeps until a
// batch is ready, its tick comes or the queue is closed, takes the rings' records in turn and
// unpacks them.
//
// Packed, an entry takes about a third of the room it takes as a LogEntry with its strings, so a
// bounded queue holds a longer stall of the writer, and the texts the DNS threads allocated are
// freed by those threads rather than the writer. The bound is the queue's, not a ring's: the rings
// draw room from one budget in chunks and the writer gives it back as it takes, so one busy thread
// can fill the whole bound, and all of them together never pass it (what the rings hold drawn but
// unused is at most a chunk each). Each record carries the time of its push, and the writer puts
// what one take gathers from several rings back in that order, so the log's order is the order
// the queries were answered in. Each ring is reserved whole but held only while a burst needs
// it: it starts again at its front whenever it runs empty, so a steady trickle keeps to a few
// pages, and once the writer finds it empty the pages a burst filled go back to the system.
// The queue is shared out by client as well: once it is three quarters full, a client that holds
// more than half of what waits is refused until the writer has taken some of it, so one device's
// flood leaves the last quarter to the others and a quiet device's queries all get in. Clients
// are counted in a fixed table of slots by a hash of their address: no allocation and no lock on
// the DNS path, one atomic add and one subtraction per entry.
// Internal to the store.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base/guarded.h"
#include "core/base/mutex.h"
#include "core/store/store.h"

namespace brelvane {

class LogQueue {
 public:
  // capacityBytes: the room for packed records (RecordBytes each) in all rings together; wakeAt:
  // how many waiting entries make a batch worth waking the writer for; rings: how many groups the
  // producer threads are spread over (each thread keeps to one).
  LogQueue(size_t capacityBytes, size_t wakeAt, size_t rings = DefaultRings());

  // Twice the cores, so that the receive loops seldom share a ring.
  static size_t DefaultRings();
  // The room the entry takes in the queue.
  static size_t RecordBytes(const LogEntry& entry);

  enum class Pushed { Queued, Full, OverShare, Closed };
  // Queued, or why the entry was dropped: the queue has no room for it, its client holds more
  // than its share of a queue nearly full, or the queue is closed.
  Pushed Push(const LogEntry& entry);
  // No entry is accepted after this; the writer still receives everything pushed before.
  void Close();

  // Waits until wakeAt entries wait, deadline passes or the queue is closed, then moves up
  // to max entries into out. Returns true once the queue is closed and everything has been
  // taken. The writer's alone.
  bool WaitAndTake(std::vector<LogEntry>& out, size_t max,
                   std::chrono::steady_clock::time_point deadline);

  // How many bytes, from the rings' fronts, may hold resident pages: the furthest bursts have
  // reached since the pages were last given back, summed over the rings.
  size_t TouchedBytes();

  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

 private:
  struct Ring;

  Ring& home();
  // Moves up to max of the ring's entries into out; returns how many.
  size_t takeFrom(Ring& ring, std::vector<LogEntry>& out, size_t max);
  // Room drawn from the budget for a ring: up to want bytes, none unless at least need are free.
  size_t draw(size_t want, size_t need);
  // Wakes the writer when it sleeps.
  void ring();
  // Whether a client with slotBytes queued is past its share for one more record of bytes.
  bool overShare(size_t slotBytes, size_t bytes) const;
  // Puts out's entries from first on in the order they were pushed.
  void inPushOrder(std::vector<LogEntry>& out, size_t first);

  const size_t capacity_;  // bytes, a multiple of the records' alignment
  const size_t wakeAt_;
  std::vector<std::unique_ptr<Ring>> rings_;
  std::atomic<size_t> budget_;  // bytes of the bound that no ring has drawn
  std::atomic<bool> closed_{false};
  // Bytes queued per client slot (see Push). A client under the floor is never past its share,
  // so a small queue is not shared out.
  static constexpr size_t kClientSlots = 256;
  static constexpr size_t kShareFloorBytes = 64 * 1024;
  struct alignas(64) ClientSlot {
    std::atomic<size_t> bytes{0};
  };
  std::unique_ptr<ClientSlot[]> clients_ = std::make_unique<ClientSlot[]>(kClientSlots);

  // The writer's bed: a push takes bellMu_ only to wake it, at most once per ring and look.
  Mutex bellMu_;
  std::condition_variable bell_;  // waits on bellMu_'s native lock
  // The writer's own: the ring its next take starts at, so every ring gets its turn first, and
  // the rings' counts at its last look.
  size_t nextRing_ = 0;
  std::vector<size_t> lookCounts_;
  // The writer's own too: the push times of the entries of the current take, and room to sort
  // them by it.
  std::vector<int64_t> pushedAt_;
  std::vector<size_t> order_;
  std::vector<LogEntry> sorted_;
};

}  // namespace brelvane
