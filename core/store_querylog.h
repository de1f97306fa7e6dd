// The query-log queue between the DNS handlers and the store's writer thread: a bounded ring of
// preallocated entries under one mutex. A push moves the entry's strings into a slot and never
// waits for the disk; the writer sleeps until a batch is ready, its tick comes or the queue is
// closed. Internal to the store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "core/store.h"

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

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<LogEntry> slots_;
  size_t head_ = 0;   // oldest waiting entry
  size_t count_ = 0;  // entries waiting
  const size_t wakeAt_;
  bool closed_ = false;
};

}  // namespace brelvane
