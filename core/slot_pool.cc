#include "core/slot_pool.h"

#include <memory>

namespace brelvane {

SlotPool::SlotPool(size_t capacity) : capacity_(capacity) {}

SlotPool::~SlotPool() {
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::unique_lock lock(mu_);
    idleChanged_.wait(lock, [&] { return busy_ == 0; });
    closing_ = true;
    for (Worker* w : idle_) w->wake.notify_one();
    workers.swap(workers_);
  }
  for (auto& w : workers) w->thread.join();
}

bool SlotPool::TryRun(Job job) {
  std::unique_lock lock(mu_);
  if (closing_ || busy_ >= capacity_) return false;
  ++busy_;
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->job = std::move(job);
    w->wake.notify_one();
    return true;
  }
  auto worker = std::make_unique<Worker>();
  Worker* w = worker.get();
  w->job = std::move(job);
  workers_.push_back(std::move(worker));
  w->thread = std::thread([this, w] { workerLoop(w); });
  return true;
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
    --busy_;
    idle_.push_back(self);
    idleChanged_.notify_all();
    self->wake.wait(lock, [&] { return closing_ || self->job != nullptr; });
    if (self->job == nullptr) return;
  }
}

size_t SlotPool::Busy() {
  std::lock_guard lock(mu_);
  return busy_;
}

size_t SlotPool::Threads() {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace brelvane
