#include "core/net/slot_pool.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

namespace brelvane {

// A worker's thread is detached from its start: the pool waits for its workers to leave the list
// rather than joining them, so nothing has to keep a thread handle and a worker's stack goes back
// as soon as it ends.
struct SlotPool::Worker {
  std::condition_variable wake;  // waits on the lock of the pool's workers_
  Job job;  // set by the handing thread, taken by the worker, both holding workers_' lock
  // How many handing threads are waking this worker outside the pool's lock (one may still be
  // on its way to `wake` while the next has handed its job over): the worker does not end, taking
  // `wake` along, until none is.
  std::atomic<int> waking{0};
};

SlotPool::SlotPool(size_t capacity, int workerIdleMS)
    : capacity_(capacity), idleMS_(workerIdleMS) {}

SlotPool::~SlotPool() {
  Locked workers(workers_);
  allIdle_.wait(workers.guard(), [&] { return workers->idle.size() == workers->alive.size(); });
  workers->stopping = true;
  for (Worker* w : workers->idle) w->wake.notify_one();
  allIdle_.wait(workers.guard(), [&] { return workers->alive.empty(); });
}

bool SlotPool::TryTake() {
  size_t taken = busy_.load(std::memory_order_relaxed);
  do {
    if (taken >= capacity_) return false;
  } while (!busy_.compare_exchange_weak(taken, taken + 1, std::memory_order_acquire,
                                        std::memory_order_relaxed));
  return true;
}

void SlotPool::Give(size_t count) {
  if (count != 0) busy_.fetch_sub(count, std::memory_order_release);
}

bool SlotPool::TryRun(Job job) {
  if (!TryTake()) return false;
  return Run(std::move(job));
}

bool SlotPool::Run(Job job) {
  Locked workers(workers_);
  if (!workers->idle.empty()) {
    Worker* w = workers->idle.back();
    workers->idle.pop_back();
    w->job = std::move(job);
    // Woken outside the lock, so that the worker does not wake only to wait for it. Meanwhile the
    // worker may take the job on its own (its wait timing out just then), finish it and idle out:
    // it then waits for `waking` to fall to 0 before it ends.
    w->waking.fetch_add(1);
    workers.Unlock();
    w->wake.notify_one();
    w->waking.fetch_sub(1);
    return true;
  }
  // No worker is idle, so every worker holds a slot: one more stays within the slots. It is
  // listed before its thread exists, so the pool cannot end under a thread being started.
  Worker* w = nullptr;
  try {
    workers->alive.push_back(std::make_unique<Worker>());
    w = workers->alive.back().get();
  } catch (const std::exception&) {
    workers.Unlock();
    job = nullptr;  // out of memory: shed this job like one without a slot
    Give();
    return false;
  }
  w->job = std::move(job);
  workers.Unlock();
  // The thread starts outside the lock: starting one takes a millisecond or more (much more under
  // a sanitizer), and workers going idle and loops handing work to them must not wait for it.
  try {
    std::thread([this, w] { workerLoop(w); }).detach();
  } catch (const std::exception&) {
    workers.Lock();
    Job dropped = std::move(w->job);
    std::erase_if(workers->alive, [w](const auto& alive) { return alive.get() == w; });
    allIdle_.notify_all();
    workers.Unlock();
    dropped = nullptr;  // the system is out of threads: shed this job like one without a slot
    Give();
    return false;
  }
  return true;
}

size_t SlotPool::Threads() {
  return Locked(workers_)->alive.size();
}

void SlotPool::workerLoop(Worker* self) {
  // The first job was set before this thread started, and no one hands this worker another one
  // before it is idle.
  Job job = std::move(self->job);
  self->job = nullptr;
  while (true) {
    job();
    job = nullptr;  // captured resources go before the slot is given back
    Locked workers(workers_);
    // Idle again before the slot is free, so a thread that sees the slot also finds this worker.
    workers->idle.push_back(self);
    Give();
    allIdle_.notify_all();
    const bool woken =
        self->wake.wait_for(workers.guard(), std::chrono::milliseconds(idleMS_),
                            [&] { return workers->stopping || self->job != nullptr; });
    if (self->job == nullptr && (workers->stopping || !woken)) {
      // Stopping, or idle for long: leave the pool, which may end as soon as the lock is released.
      while (self->waking.load() != 0) std::this_thread::yield();
      std::erase(workers->idle, self);
      std::erase_if(workers->alive, [self](const auto& alive) { return alive.get() == self; });
      allIdle_.notify_all();
      return;  // nothing of the pool is touched after this: it may already be gone
    }
    job = std::move(self->job);
    self->job = nullptr;
  }
}

}  // namespace brelvane
