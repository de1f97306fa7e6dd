#include "core/net/slot_pool.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

namespace brelvane {

struct SlotPool::Worker {
  std::condition_variable wake;
  Job job;  // set by the handing thread, cleared by the worker once it has run
  std::thread thread;
};

SlotPool::SlotPool(size_t capacity, int workerIdleMS)
    : capacity_(capacity), idleMS_(workerIdleMS) {}

SlotPool::~SlotPool() {
  std::vector<std::unique_ptr<Worker>> remaining;
  {
    std::unique_lock lock(mu_);
    allIdle_.wait(lock, [this] { return idle_.size() == workers_.size(); });
    stopping_ = true;
    for (Worker* w : idle_) w->wake.notify_one();
    remaining.swap(workers_);
  }
  // No worker changes the lists any more: the idle ones only end, and none is busy.
  for (auto& w : remaining) w->thread.join();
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
  std::unique_lock lock(mu_);
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->job = std::move(job);
    lock.unlock();
    w->wake.notify_one();
    return true;
  }
  // No worker is idle, so every worker holds a slot: one more stays within the slots.
  auto worker = std::make_unique<Worker>();
  Worker* w = worker.get();
  w->job = std::move(job);
  try {
    workers_.reserve(workers_.size() + 1);
    w->thread = std::thread([this, w] { workerLoop(w); });
  } catch (const std::exception&) {
    lock.unlock();
    w->job = nullptr;  // the system is out of threads: shed this job like one without a slot
    Give();
    return false;
  }
  workers_.push_back(std::move(worker));
  return true;
}

size_t SlotPool::Threads() {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void SlotPool::workerLoop(Worker* self) {
  std::unique_lock lock(mu_);
  while (true) {
    Job job = std::move(self->job);
    self->job = nullptr;
    lock.unlock();
    job();
    job = nullptr;  // captured resources go before the slot is given back
    lock.lock();
    // Idle again before the slot is free, so a thread that sees the slot also finds this worker.
    idle_.push_back(self);
    Give();
    allIdle_.notify_all();
    const bool woken = self->wake.wait_for(lock, std::chrono::milliseconds(idleMS_),
                                           [&] { return stopping_ || self->job != nullptr; });
    if (self->job != nullptr) continue;
    if (stopping_) return;
    if (!woken) break;
  }
  // Idle for long: leave the pool. The thread is detached, so its stack goes back as it ends
  // rather than when some later hand-off would join it.
  std::erase(idle_, self);
  auto alive = std::find_if(workers_.begin(), workers_.end(),
                            [self](const auto& w) { return w.get() == self; });
  std::unique_ptr<Worker> me = std::move(*alive);
  workers_.erase(alive);
  me->thread.detach();
  lock.unlock();
  // Nothing of the pool is touched after this: it may already be gone.
}

}  // namespace brelvane
