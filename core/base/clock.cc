/*
 * Provides the wall clock, a clamp for stored wait ends, a real Clock that sleeps on its own
 * condition variable, and a ManualClock. In ManualClock, the time, the count of sleepers and the
 * waiting threads share one guarded state and one condition variable.
 */
#include "core/base/clock.h"

#include <chrono>
#include <thread>

namespace brelvane {

int64_t NowMS() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t ClampedEnd(std::atomic<int64_t>& end, int64_t lengthMS, int64_t nowMS) {
  int64_t current = end.load();
  // Example: end 10000, now 2000, length 5000. That leaves 8000, more than 5000, so end becomes
  // 7000. A failed exchange reloads current and checks again.
  while (current != 0 && current - nowMS > lengthMS) {
    // A concurrent new end wins; it is clamped on the next turn if it needs it.
    if (end.compare_exchange_weak(current, nowMS + lengthMS)) return nowMS + lengthMS;
  }
  return current;
}

namespace {

class RealClock : public Clock {
 public:
  int64_t NowMS() override { return brelvane::NowMS(); }
  bool Sleep(std::stop_token stop, int64_t ms) override {
    Mutex mu;
    std::condition_variable_any cv;
    MutexLock lock(mu);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The predicate is never true, so the wait ends only at the deadline or on a stop request.
    cv.wait_until(lock.native(), stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

int64_t ManualClock::NowMS() {
  return Locked(time_)->now;
}

bool ManualClock::Sleep(std::stop_token stop, int64_t ms) {
  Locked time(time_);
  const int64_t deadline = time->now + ms;
  ++time->sleepers;
  cv_.notify_all();
  // Waiting lets go of the lock, so Set and Advance can move the time and wake this thread to
  // check its deadline again.
  bool reached = cv_.wait(time.guard(), stop, [&] { return time->now >= deadline; });
  --time->sleepers;
  return reached && !stop.stop_requested();
}

void ManualClock::Set(int64_t ms) {
  Locked(time_)->now = ms;
  cv_.notify_all();
}

void ManualClock::Advance(int64_t ms) {
  Locked(time_)->now += ms;
  cv_.notify_all();
}

int ManualClock::Sleepers() {
  return Locked(time_)->sleepers;
}

}  // namespace brelvane
