// The query-log queue between the DNS handlers and the store's writer thread: a bounded ring of
// bytes under one mutex. A push copies the entry into one packed record (its fixed fields, then
// the client, domain and source texts) and never waits for the disk; the writer sleeps until a
// batch is ready, its tick comes or the queue is closed, and unpacks the records it takes.
//
// Packed, an entry takes about a third of the room it takes as a LogEntry with its strings, so a
// bounded queue holds a longer stall of the writer, and the texts the DNS threads allocated are
// freed by those threads rather than the writer. The ring is reserved whole but held only while
// a burst needs it: it starts again at its front whenever it runs empty, so a steady trickle
// keeps to a few pages, and once the writer finds it empty at a tick the pages a burst filled go
// back to the system. Internal to the store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "core/store/store.h"

namespace brelvane {

class LogQueue {
 public:
  // capacityBytes: the room for packed records (RecordBytes each); wakeAt: how many waiting
  // entries make a batch worth waking the writer for.
  LogQueue(size_t capacityBytes, size_t wakeAt);

  // The room the entry takes in the queue.
  static size_t RecordBytes(const LogEntry& entry);

  // False when the entry was dropped: the queue has no room for it, or is closed.
  bool Push(const LogEntry& entry);
  // No entry is accepted after this; the writer still receives everything pushed before.
  void Close();

  // Waits until wakeAt entries wait, deadline passes or the queue is closed, then moves up to
  // max entries into out. Returns true once the queue is closed and everything has been taken.
  bool WaitAndTake(std::vector<LogEntry>& out, size_t max,
                   std::chrono::steady_clock::time_point deadline);

  // How many bytes, from the front, may hold resident pages: the furthest a burst has reached
  // since the pages were last given back.
  size_t TouchedBytes();

  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

 private:
  void givePagesBack();

  std::mutex mu_;
  std::condition_variable ready_;
  const size_t capacity_;  // bytes, a multiple of the records' alignment
  std::byte* storage_ = nullptr;
  bool mapped_ = false;  // storage_ is its own mapping, whose pages can be given back
  size_t head_ = 0;      // offset of the oldest waiting record
  size_t used_ = 0;      // bytes from head_ (wrapping) that hold records or the gap before a wrap
  size_t count_ = 0;     // entries waiting
  size_t touched_ = 0;   // bytes [0, touched_) may be resident
  const size_t wakeAt_;
  bool closed_ = false;
};

}  // namespace brelvane
