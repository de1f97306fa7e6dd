// Locks the compiler can check. libstdc++'s std::mutex and std::shared_mutex carry no
// thread-safety annotations, so fields guarded by them cannot be checked; Mutex and SharedMutex
// wrap them with annotations, and MutexLock, ReaderLock and WriterLock hold them for a scope.
// A condition variable waits on the std::unique_lock that MutexLock::native() hands out.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "core/base/thread_annotations.h"

namespace brelvane {

class BV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() BV_ACQUIRE() { mu_.lock(); }
  void unlock() BV_RELEASE() { mu_.unlock(); }
  bool try_lock() BV_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // The plain mutex, for a std::unique_lock that a condition variable waits on.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class BV_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() BV_ACQUIRE() { mu_.lock(); }
  void unlock() BV_RELEASE() { mu_.unlock(); }
  void lock_shared() BV_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() BV_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope. Unlock() and Lock() let go and take it again inside the scope;
// native() is the held lock as a std::unique_lock, for a condition variable (waiting lets go and
// takes the lock again, so the analysis still sees it held after the wait).
class BV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) BV_ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() BV_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() BV_RELEASE() { lock_.unlock(); }
  void Lock() BV_ACQUIRE() { lock_.lock(); }
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Holds a SharedMutex exclusively for its scope.
class BV_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) BV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() BV_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope, beside other readers.
class BV_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) BV_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() BV_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace brelvane
