#include "core/net/slot_pool.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

namespace brelvane {

// ---- SlotPool ----

SlotPool::SlotPool(size_t capacity)
    : capacity_(capacity), crew_(std::make_unique<WorkerCrew>(*this)) {}

SlotPool::~SlotPool() { crew_.reset(); }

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

bool SlotPool::TryRun(Job job) { return crew_->TryRun(std::move(job)); }

size_t SlotPool::Threads() const { return crew_->Threads(); }

// ---- WorkerCrew ----

struct WorkerCrew::Worker {
  std::condition_variable wake;
  SlotPool::Job job;  // set by the loop, cleared by the worker once it has run
  std::thread thread;
};

WorkerCrew::WorkerCrew(SlotPool& slots, int idleMS) : slots_(slots), idleMS_(idleMS) {}

WorkerCrew::~WorkerCrew() {
  {
    std::unique_lock lock(mu_);
    allIdle_.wait(lock, [this] { return idle_.size() == workers_.size(); });
    stopping_ = true;
    for (Worker* w : idle_) w->wake.notify_one();
  }
  // No worker changes the lists any more: the idle ones only end, and none is busy.
  for (auto& w : workers_) w->thread.join();
  for (auto& w : retired_) w->thread.join();
}

bool WorkerCrew::TryRun(SlotPool::Job job) {
  if (!slots_.TryTake()) return false;
  return Run(std::move(job));
}

bool WorkerCrew::Run(SlotPool::Job job) {
  joinRetired();
  std::unique_lock lock(mu_);
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->job = std::move(job);
    lock.unlock();
    w->wake.notify_one();
    return true;
  }
  auto worker = std::make_unique<Worker>();
  Worker* w = worker.get();
  w->job = std::move(job);
  try {
    workers_.reserve(workers_.size() + 1);
    w->thread = std::thread([this, w] { workerLoop(w); });
  } catch (const std::exception&) {
    w->job = nullptr;  // the system is out of threads: shed this job like one without a slot
    slots_.Give();
    return false;
  }
  workers_.push_back(std::move(worker));
  return true;
}

size_t WorkerCrew::Threads() {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void WorkerCrew::workerLoop(Worker* self) {
  std::unique_lock lock(mu_);
  while (true) {
    SlotPool::Job job = std::move(self->job);
    self->job = nullptr;
    lock.unlock();
    job();
    job = nullptr;  // captured resources go before the slot is given back
    lock.lock();
    // Idle again before the slot is free, so a loop that sees the slot also finds this worker.
    idle_.push_back(self);
    slots_.Give();
    allIdle_.notify_all();
    const bool woken = self->wake.wait_for(lock, std::chrono::milliseconds(idleMS_),
                                           [&] { return stopping_ || self->job != nullptr; });
    if (self->job != nullptr) continue;
    if (stopping_) return;
    if (!woken) {
      // Idle for long: leave the crew. The loop joins this thread the next time it hands out work.
      std::erase(idle_, self);
      auto alive = std::find_if(workers_.begin(), workers_.end(),
                                [self](const auto& w) { return w.get() == self; });
      retired_.push_back(std::move(*alive));
      workers_.erase(alive);
      allIdle_.notify_all();
      return;
    }
  }
}

void WorkerCrew::joinRetired() {
  std::vector<std::unique_ptr<Worker>> ended;
  {
    std::lock_guard lock(mu_);
    if (retired_.empty()) return;
    ended.swap(retired_);
  }
  for (auto& w : ended) w->thread.join();
}

}  // namespace brelvane
