// State reachable only through its lock. A Guarded<T> owns a value and its mutex together; a
// Locked holder, declared in the scope that uses the value, keeps the mutex locked while it lives
// and is the only way to the value:
//
//   Locked state(state_);    // exclusive; on a const Guarded of a SharedMutex, shared
//   state->openPorts = ...;
//
// The thread-safety analysis checks the holders (core/base/thread_annotations.h): a Guarded is a
// capability and a Locked a scoped capability that takes it, so a function may say
// BV_REQUIRES(state_) or BV_EXCLUDES(state_), and taking one Guarded twice in a scope, calling such
// a function without a holder (or after the holder's Unlock()), or using a holder whose making the
// analysis did not see (clang 14 cannot follow a lock held by an object a function returns, so a
// holder is never returned: it is declared where it is used) fails to compile. What a holder
// hands out is bound to the holder's life, so a pointer or reference to the value kept after its
// holder is gone (returned from the holder's scope, or taken from a holder made for one
// expression) fails to compile as well (clang's -Wdangling and -Wreturn-stack-address).
#pragma once

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "core/base/mutex.h"
#include "core/base/thread_annotations.h"

// What the function returns lives no longer than the object it is called on.
#if defined(__clang__)
#define BV_LIFETIME_BOUND [[clang::lifetimebound]]
#else
#define BV_LIFETIME_BOUND
#endif

namespace brelvane {

template <class G>
class Locked;

template <class T, class M = Mutex>
class BV_CAPABILITY("mutex") Guarded {
  static_assert(std::is_same_v<M, Mutex> || std::is_same_v<M, SharedMutex>,
                "Guarded takes an annotated Mutex or SharedMutex");

 public:
  using Value = T;
  using MutexType = M;

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

 private:
  template <class G>
  friend class Locked;

  mutable M mutex_;
  T value_ BV_GUARDED_BY(mutex_){};
};

// The value of a Guarded (G, or const G for reading), locked for the holder's life: exclusively,
// or shared for a const Guarded of a SharedMutex.
template <class G>
class BV_SCOPED_CAPABILITY Locked {
  using M = typename G::MutexType;
  static constexpr bool kShared = std::is_const_v<G> && std::is_same_v<M, SharedMutex>;

 public:
  using Value = std::conditional_t<std::is_const_v<G>, const typename G::Value, typename G::Value>;
  // The lock: over the plain std::mutex for a Mutex, so that a condition variable can wait on it.
  using Guard =
      std::conditional_t<kShared, std::shared_lock<SharedMutex>,
                         std::conditional_t<std::is_same_v<M, Mutex>, std::unique_lock<std::mutex>,
                                            std::unique_lock<SharedMutex>>>;

  explicit Locked(G& guarded) requires(!kShared) BV_ACQUIRE(guarded)
      : lock_(lockable(guarded)), value_(&guarded.value_) {}
  explicit Locked(G& guarded) requires(kShared) BV_ACQUIRE_SHARED(guarded)
      : lock_(lockable(guarded)), value_(&guarded.value_) {}
  ~Locked() BV_RELEASE() {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  Value* operator->() const BV_LIFETIME_BOUND { return value_; }
  Value& operator*() const BV_LIFETIME_BOUND { return *value_; }

  // Lets go of the lock inside the scope and takes it again; the analysis follows both.
  void Unlock() requires(!kShared) BV_RELEASE() { lock_.unlock(); }
  void Lock() requires(!kShared) BV_ACQUIRE() { lock_.lock(); }

  // The held lock, for a condition variable to wait on (waiting lets go and takes the lock again,
  // so the analysis still sees it held after the wait). Never unlocked through it: Unlock() is
  // what the analysis sees.
  Guard& guard() { return lock_; }

 private:
  static auto& lockable(G& guarded) {
    if constexpr (std::is_same_v<Guard, std::unique_lock<std::mutex>>) {
      return guarded.mutex_.native();
    } else {
      return guarded.mutex_;
    }
  }

  Guard lock_;
  Value* value_;
};

template <class T, class M>
Locked(Guarded<T, M>&) -> Locked<Guarded<T, M>>;
template <class T, class M>
Locked(const Guarded<T, M>&) -> Locked<const Guarded<T, M>>;

}  // namespace brelvane
