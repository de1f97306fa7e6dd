// The query-log queue between the DNS handlers and the store's writer thread: a bounded ring of
// entry slots under one mutex. A push moves the entry's strings into a slot and never waits for
// the disk; the writer sleeps until a batch is ready, its tick comes or the queue is closed.
//
// The slots are reserved whole but held only while a burst needs them: the ring starts again at
// its first slot whenever it runs empty, so a steady trickle keeps to a few pages, and once the
// writer finds it empty at a tick the pages a burst filled go back to the system. Internal to the
// store.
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
  // wakeAt: how many waiting entries make a batch worth waking the writer for.
  LogQueue(size_t capacity, size_t wakeAt);

  // False when the entry was dropped: the queue is full or closed.
  bool Push(LogEntry&& entry);
  // No entry is accepted after this; the writer still receives everything pushed before.
  void Close();

  // Waits until wakeAt entries wait, deadline passes or the queue is closed, then moves up to
  // max entries into out. Returns true once the queue is closed and everything has been taken.
  bool WaitAndTake(std::vector<LogEntry>& out, size_t max,
                   std::chrono::steady_clock::time_point deadline);

  // How many slots, from the first, may hold resident pages: the furthest a burst has reached
  // since the pages were last given back.
  size_t TouchedSlots();

  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

 private:
  LogEntry* slot(size_t i) { return static_cast<LogEntry*>(storage_) + i; }
  void givePagesBack();

  std::mutex mu_;
  std::condition_variable ready_;
  const size_t capacity_;
  // Room for capacity_ entries; an entry is constructed in its slot only while it waits.
  void* storage_ = nullptr;
  bool mapped_ = false;  // storage_ is its own mapping, whose pages can be given back
  size_t head_ = 0;      // oldest waiting entry
  size_t count_ = 0;     // entries waiting
  size_t touched_ = 0;   // slots [0, touched_) may be resident
  const size_t wakeAt_;
  bool closed_ = false;
};

}  // namespace brelvane
