// A fixed number of slots for concurrent handlers, and the worker threads that run them.
// A job either gets a slot at once or is refused: nothing ever queues, so a flood sheds work
// instead of building a backlog.
//
// The slots are one atomic counter, so several receive loops (both address families, several
// sockets of one family) share one limit without sharing a lock. Each loop hands its jobs to a
// crew of its own: workers are created lazily and reused, and a hand-off wakes exactly one idle
// worker of that crew, so a busy listener neither pays for a new thread per message nor makes its
// loops contend with each other. Workers idle for long end, so a burst's threads do not stay.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace brelvane {

class WorkerCrew;

class SlotPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit SlotPool(size_t capacity);
  ~SlotPool();  // waits for the jobs started by TryRun, then ends their workers
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  // Takes a slot without waiting; false when every slot is busy.
  bool TryTake();
  // Gives back `count` slots taken with TryTake.
  void Give(size_t count = 1);

  // Runs job on a free worker of the pool's own crew and returns true; returns false at once when
  // every slot is busy. The slot is held until job and its captures are gone. Called from one
  // thread only.
  bool TryRun(Job job);

  size_t Capacity() const { return capacity_; }
  size_t Busy() const { return busy_.load(); }
  // The workers of the pool's own crew.
  size_t Threads() const;

 private:
  const size_t capacity_;
  std::atomic<size_t> busy_{0};
  std::unique_ptr<WorkerCrew> crew_;
};

// The workers of one loop. The loop takes a slot, then hands the job to Run; the worker gives the
// slot back once the job and its captures are gone. A worker left idle for idleMS ends, so the
// threads and stacks of a burst do not outlive it; the next burst starts new ones.
class WorkerCrew {
 public:
  explicit WorkerCrew(SlotPool& slots, int idleMS = kWorkerIdleMS);
  ~WorkerCrew();  // waits for running jobs, then ends every worker
  WorkerCrew(const WorkerCrew&) = delete;
  WorkerCrew& operator=(const WorkerCrew&) = delete;

  static constexpr int kWorkerIdleMS = 10'000;

  // Runs job, which holds a slot already taken, on an idle worker or on a new one when none is
  // idle. When no thread can be started, the slot is given back, job is destroyed without running
  // and the result is false. Called from one thread only: the loop that owns the crew.
  bool Run(SlotPool::Job job);
  // Takes a slot and runs job; false at once when no slot is free or no worker can start.
  bool TryRun(SlotPool::Job job);

  // Workers alive now, busy or idle.
  size_t Threads();

 private:
  struct Worker;
  void workerLoop(Worker* self);
  void joinRetired();

  SlotPool& slots_;
  const int idleMS_;
  std::mutex mu_;
  std::condition_variable allIdle_;  // signalled when a worker goes idle, for the destructor
  std::vector<std::unique_ptr<Worker>> workers_;  // alive
  std::vector<Worker*> idle_;  // the most recently idle last, so the longest idle ones end first
  std::vector<std::unique_ptr<Worker>> retired_;  // ended by their idle time, to be joined
  bool stopping_ = false;
};

}  // namespace brelvane
