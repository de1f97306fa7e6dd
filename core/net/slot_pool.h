// A fixed number of slots for concurrent handlers, and the worker threads that run them.
// A job either gets a slot at once or is refused: nothing ever queues, so a flood sheds work
// instead of building a backlog.
//
// The slots are one atomic counter, so several receive loops (both address families, several
// loops of one socket) share one limit without sharing a lock. The pool's workers are shared by
// every loop too: a new thread starts only when no worker of the pool is idle, and a worker is
// busy only while its job holds a slot, so the pool never has more threads than slots however
// many loops hand it work. Workers are created lazily and reused; a worker idle for long ends
// and gives its stack back at once, so the threads of a burst do not outlive it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "core/base/guarded.h"

namespace brelvane {

class SlotPool {
 public:
  using Job = std::move_only_function<void()>;

  static constexpr int kWorkerIdleMS = 10'000;

  explicit SlotPool(size_t capacity, int workerIdleMS = kWorkerIdleMS);
  ~SlotPool();  // waits for the running jobs, then ends every worker
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  // Takes a slot without waiting; false when every slot is busy.
  bool TryTake();
  // Takes a slot even when none is free, for a connection that another is giving way to
  // (core/net/waiting_connections.h): the pool is over its capacity until that one gives its
  // slot back, which it does at once.
  void TakeBeyond() { busy_.fetch_add(1, std::memory_order_acquire); }
  // Gives back `count` slots taken with TryTake.
  void Give(size_t count = 1);

  // Runs job, which holds a slot already taken with TryTake, on an idle worker, or on a new one
  // when none is idle. The slot is held until job and its captures are gone. When no thread can
  // be started, the slot is given back, job is destroyed without running and the result is
  // false. Safe from any number of threads.
  bool Run(Job job);
  // Takes a slot and runs job; false at once when no slot is free or no worker can start.
  bool TryRun(Job job);

  size_t Busy() const { return busy_.load(); }
  // Workers alive now, busy or idle.
  size_t Threads();

 private:
  struct Worker;
  struct Workers {
    std::vector<std::unique_ptr<Worker>> alive;
    std::vector<Worker*> idle;  // the most recently idle last, so the longest idle end first
    bool stopping = false;
  };
  void workerLoop(Worker* self);

  const size_t capacity_;
  const int idleMS_;
  std::atomic<size_t> busy_{0};

  Guarded<Workers> workers_;
  std::condition_variable allIdle_;  // signalled when a worker goes idle or ends
};

}  // namespace brelvane
