#include "core/slot_pool.h"

#include <chrono>
#include <semaphore>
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

void SlotPool::Give() { busy_.fetch_sub(1, std::memory_order_release); }

bool SlotPool::TryRun(Job job) { return crew_->TryRun(std::move(job)); }

size_t SlotPool::Threads() const { return crew_->Threads(); }

// ---- WorkerCrew ----

struct WorkerCrew::Worker {
  std::binary_semaphore wake{0};
  SlotPool::Job job;  // set by the loop before wake, cleared by the worker after running it
  bool stop = false;  // set by the crew's destructor before wake
  Worker* next = nullptr;
  std::thread thread;
};

WorkerCrew::WorkerCrew(SlotPool& slots) : slots_(slots) {}

WorkerCrew::~WorkerCrew() {
  // Every worker returns itself after its job; once all have, none is running.
  std::vector<Worker*> idle;
  while (idle.size() < workers_.size()) {
    if (Worker* w = takeIdle()) {
      idle.push_back(w);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  for (Worker* w : idle) {
    w->stop = true;
    w->wake.release();
  }
  for (auto& w : workers_) w->thread.join();
}

bool WorkerCrew::TryRun(SlotPool::Job job) {
  if (!slots_.TryTake()) return false;
  return Run(std::move(job));
}

bool WorkerCrew::Run(SlotPool::Job job) {
  if (Worker* w = takeIdle()) {
    w->job = std::move(job);
    w->wake.release();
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
  started_.fetch_add(1);
  w->wake.release();
  return true;
}

void WorkerCrew::workerLoop(Worker* self) {
  while (true) {
    self->wake.acquire();
    if (self->stop) return;
    self->job();
    self->job = nullptr;  // captured resources go before the slot is given back
    // Idle again before the slot is free, so a loop that sees the slot also finds this worker.
    giveBack(self);
    slots_.Give();
  }
}

WorkerCrew::Worker* WorkerCrew::takeIdle() {
  if (idle_ == nullptr) idle_ = returned_.exchange(nullptr, std::memory_order_acquire);
  Worker* w = idle_;
  if (w != nullptr) idle_ = w->next;
  return w;
}

void WorkerCrew::giveBack(Worker* worker) {
  Worker* head = returned_.load(std::memory_order_relaxed);
  do {
    worker->next = head;
  } while (!returned_.compare_exchange_weak(head, worker, std::memory_order_release,
                                            std::memory_order_relaxed));
}

}  // namespace brelvane
