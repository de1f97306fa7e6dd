// A fixed number of slots for concurrent handlers, and the worker threads that run them.
// A job either gets a slot at once or is refused: nothing ever queues, so a flood sheds work
// instead of building a backlog. Workers are created lazily up to the capacity and reused, so
// a busy listener does not pay for a new thread per message.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brelvane {

class SlotPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit SlotPool(size_t capacity);
  ~SlotPool();  // waits for running jobs, then ends every worker
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  // Runs job on a free worker and returns true; returns false at once when every slot is busy.
  // The slot is held until job returns.
  bool TryRun(Job job);

  size_t Capacity() const { return capacity_; }
  size_t Busy();
  size_t Threads();

 private:
  struct Worker {
    std::condition_variable wake;
    Job job;
    std::thread thread;
  };
  void workerLoop(Worker* self);

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable idleChanged_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;
  size_t busy_ = 0;
  bool closing_ = false;
};

}  // namespace brelvane
