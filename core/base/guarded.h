// State reachable only through its lock. A Guarded<T> owns a value and its mutex together;
// lock() hands out a holder that keeps the mutex locked while it lives and is the only way to the
// value. With a std::shared_mutex, lock() on a const Guarded takes the lock shared, for readers.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace brelvane {

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  // The value, locked: exclusively, or shared for a const holder of a shared mutex.
  template <class Value, class Lock>
  class Holder {
   public:
    Holder(Value& value, Mutex& mutex) : lock_(mutex), value_(&value) {}
    Value* operator->() const { return value_; }
    Value& operator*() const { return *value_; }
    // The lock itself, for a condition variable to wait on.
    Lock& guard() { return lock_; }

   private:
    Lock lock_;
    Value* value_;
  };

  using Locked = Holder<T, std::unique_lock<Mutex>>;
  using SharedLock = std::conditional_t<std::is_same_v<Mutex, std::shared_mutex>,
                                        std::shared_lock<Mutex>, std::unique_lock<Mutex>>;
  using ConstLocked = Holder<const T, SharedLock>;

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() { return Locked(value_, mutex_); }
  ConstLocked lock() const { return ConstLocked(value_, mutex_); }

 private:
  mutable Mutex mutex_;
  T value_{};
};

}  // namespace brelvane
