// State reachable only through its lock. A Guarded<T> owns a value and its mutex together;
// lock() hands out a holder that keeps the mutex locked while it lives and is the only way to the
// value. With a SharedMutex, lock() on a const Guarded takes the lock shared, for readers.
//
// The value is annotated as guarded by the mutex, so nothing but lock() can reach it without the
// compiler objecting (core/base/thread_annotations.h). Clang 14 cannot follow a lock held by an
// object a function returns, so the holder itself is not a scoped capability: the type is what
// keeps the value behind the lock. Fields that a class guards with a plain Mutex are checked in
// full.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "core/base/mutex.h"
#include "core/base/thread_annotations.h"

namespace brelvane {

template <class T, class M = Mutex>
class Guarded {
  static_assert(std::is_same_v<M, Mutex> || std::is_same_v<M, SharedMutex>,
                "Guarded takes an annotated Mutex or SharedMutex");

 public:
  // The exclusive lock: over the plain std::mutex for a Mutex, so that a condition variable can
  // wait on it.
  using ExclusiveLock = std::conditional_t<std::is_same_v<M, Mutex>, std::unique_lock<std::mutex>,
                                           std::unique_lock<SharedMutex>>;
  using SharedLock = std::conditional_t<std::is_same_v<M, SharedMutex>,
                                        std::shared_lock<SharedMutex>, ExclusiveLock>;

  // The value, locked: exclusively, or shared for a const holder of a shared mutex.
  template <class Value, class Lock>
  class Holder {
   public:
    Holder(Value& value, M& mutex) : lock_(lockable(mutex)), value_(&value) {}
    Value* operator->() const { return value_; }
    Value& operator*() const { return *value_; }
    // The lock itself, for a condition variable to wait on.
    Lock& guard() { return lock_; }

   private:
    static auto& lockable(M& mutex) {
      if constexpr (std::is_same_v<Lock, std::unique_lock<std::mutex>>) {
        return mutex.native();
      } else {
        return mutex;
      }
    }

    Lock lock_;
    Value* value_;
  };

  using Locked = Holder<T, ExclusiveLock>;
  using ConstLocked = Holder<const T, SharedLock>;

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The holder takes the lock before the value is reached through it.
  Locked lock() BV_NO_THREAD_SAFETY_ANALYSIS { return Locked(value_, mutex_); }
  ConstLocked lock() const BV_NO_THREAD_SAFETY_ANALYSIS { return ConstLocked(value_, mutex_); }

 private:
  mutable M mutex_;
  T value_ BV_GUARDED_BY(mutex_){};
};

}  // namespace brelvane
