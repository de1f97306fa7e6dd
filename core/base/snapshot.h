// State that many threads read on every request and few change: each change publishes a new
// immutable value whole, and a reader sees either the old value or the new one, never a mix.
// Reading takes no lock and writes no shared memory: each thread keeps the value it last read
// and, while no change has been published since, uses it again after one load of the snapshot's
// stamp. Only the first read after a change takes the snapshot's lock, to copy the new value's
// pointer. Changes are serialised by that lock and may read the current value to build the next.
//
// A Reader pins the value it shows: the thread's copy is not replaced while the Reader lives, so
// the value stays whole for as long as the caller holds it, changes or not; a read made on the
// same thread meanwhile gets its own copy when the value has changed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/base/mutex.h"
#include "core/base/thread_annotations.h"

namespace brelvane {

namespace snapshot_internal {
// A stamp no other change of any snapshot ever had, so a thread's copy can never be mistaken for
// the value of another snapshot that took the same address later.
inline uint64_t NextStamp() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace snapshot_internal

template <class T>
class Snapshot {
 private:
  // A thread's copy of one snapshot's value. A thread keeps a few, for the few snapshots of a
  // type it reads (one per engine; tests make several).
  struct Slot {
    const Snapshot* owner = nullptr;
    uint64_t stamp = 0;
    std::shared_ptr<const T> value;
    uint32_t pins = 0;  // Readers of this thread that show value
  };

 public:
  explicit Snapshot(T initial = T{})
      : value_(std::make_shared<const T>(std::move(initial))),
        stamp_(snapshot_internal::NextStamp()) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // The value as this thread reads it now; it stays whole while the Reader lives. Not to be kept
  // beyond the call that reads it.
  class Reader {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }
    ~Reader() {
      if (slot_ != nullptr) --slot_->pins;
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

   private:
    friend class Snapshot;
    Reader(Slot* slot, std::shared_ptr<const T> own)
        : value_(slot != nullptr ? slot->value.get() : own.get()),
          slot_(slot),
          own_(std::move(own)) {
      if (slot_ != nullptr) ++slot_->pins;
    }
    const T* value_;
    Slot* slot_;
    std::shared_ptr<const T> own_;  // held when the thread's copy could not be used
  };

  Reader Read() const {
    const uint64_t current = stamp_.load(std::memory_order_acquire);
    Slot* slot = slotFor(current);
    if (slot != nullptr) return Reader(slot, nullptr);
    return Reader(nullptr, Share());
  }

  // The current value, shared: for a holder that keeps it beyond one call or hands it to another
  // thread. Takes the lock.
  std::shared_ptr<const T> Share() const {
    MutexLock lock(mu_);
    return value_;
  }

  // Builds the next value from the current one with change(T&) and publishes it.
  template <class Change>
  void Update(Change&& change) {
    MutexLock lock(mu_);
    T next = *value_;
    std::forward<Change>(change)(next);
    value_ = std::make_shared<const T>(std::move(next));
    stamp_.store(snapshot_internal::NextStamp(), std::memory_order_release);
  }

 private:
  static constexpr size_t kSlots = 4;

  // This thread's copy at the current stamp, refreshed when no Reader pins it; null when it
  // cannot be (every slot is pinned), and the caller takes a copy of its own.
  Slot* slotFor(uint64_t current) const {
    thread_local std::array<Slot, kSlots> slots;
    thread_local size_t nextVictim = 0;
    for (Slot& s : slots) {
      if (s.owner == this && s.stamp == current) return &s;
    }
    // This snapshot's own unpinned copy, else a free slot, else the next unpinned one in turn.
    Slot* mine = nullptr;
    for (Slot& s : slots) {
      if (s.owner == this && s.pins == 0) mine = &s;
    }
    for (Slot& s : slots) {
      if (mine == nullptr && s.owner == nullptr) mine = &s;
    }
    for (size_t i = 0; i < kSlots && mine == nullptr; ++i) {
      Slot& s = slots[(nextVictim + i) % kSlots];
      if (s.pins == 0) {
        mine = &s;
        nextVictim = (nextVictim + i + 1) % kSlots;
      }
    }
    if (mine == nullptr) return nullptr;
    MutexLock lock(mu_);
    mine->owner = this;
    mine->value = value_;
    mine->stamp = stamp_.load(std::memory_order_relaxed);
    return mine;
  }

  mutable Mutex mu_;
  std::shared_ptr<const T> value_ BV_GUARDED_BY(mu_);
  std::atomic<uint64_t> stamp_;  // value_'s stamp; written under mu_, read without it
};

}  // namespace brelvane
