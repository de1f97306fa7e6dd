// Time in the system's one unit: signed 64-bit milliseconds since the Unix epoch, from the wall
// clock (so rests, pauses and ages follow changes of the system clock). Code that waits or reads
// the time on a schedule takes a Clock, so tests drive it with a ManualClock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <stop_token>

#include "core/base/guarded.h"

namespace brelvane {

// The system wall clock, truncated to whole milliseconds.
int64_t NowMS();

// The end of a wait of lengthMS held in `end`, as of nowMS. When the wall clock was set back so
// that more than lengthMS remain, `end` moves to nowMS + lengthMS for good: a pause or a rest
// never outlasts its own length, whatever the clock does. An end of 0 (none) stays 0.
int64_t ClampedEnd(std::atomic<int64_t>& end, int64_t lengthMS, int64_t nowMS);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t NowMS() = 0;
  // Waits ms milliseconds, or less when stop is requested; false when stopped.
  virtual bool Sleep(std::stop_token stop, int64_t ms) = 0;
};

// The real clock: NowMS() and a wait on a steady clock.
Clock& SystemClock();

// A clock that moves only when told to. Sleep returns once Advance has moved the time past its
// deadline, or when stop is requested.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t startMS = 1'700'000'000'000) { Locked(time_)->now = startMS; }
  int64_t NowMS() override;
  bool Sleep(std::stop_token stop, int64_t ms) override;
  void Set(int64_t ms);
  void Advance(int64_t ms);
  // How many callers are inside Sleep right now (lets a test wait until a loop is parked).
  int Sleepers();

 private:
  struct Time {
    int64_t now = 0;
    int sleepers = 0;
  };
  Guarded<Time> time_;
  std::condition_variable_any cv_;  // waits on time_'s lock
};

}  // namespace brelvane
