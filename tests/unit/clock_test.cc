/*
 * Checks that a sleep on the hand-driven clock ends once time is advanced past its full length or
 * its stop token is triggered, returning true or false to say which, and that the system clock
 * gives up at once on a token already stopped.
 */
#include "core/base/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace brelvane {
namespace {

TEST(ManualClockTest, SleepEndsWhenTimeIsAdvancedOrStopped) {
  ManualClock clock(1000);
  std::stop_source stop;
  bool result = false;
  std::thread sleeper([&] { result = clock.Sleep(stop.get_token(), 60'000); });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  clock.Advance(59'999);
  EXPECT_EQ(clock.Sleepers(), 1);
  clock.Advance(1);
  sleeper.join();
  EXPECT_TRUE(result);
  // The clock starts at 1000, and 59,999 plus 1 brings it to 61,000: the sleeper stays waiting at
  // one millisecond short and wakes only on the last step.
  EXPECT_EQ(clock.NowMS(), 61'000);

  std::thread stopped([&] { result = clock.Sleep(stop.get_token(), 60'000); });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  stop.request_stop();
  stopped.join();
  EXPECT_FALSE(result);
}

TEST(SystemClockTest, SleepReturnsEarlyOnStop) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(SystemClock().Sleep(stop.get_token(), 10'000));
  EXPECT_GT(NowMS(), 1'600'000'000'000);
}

}  // namespace
}  // namespace brelvane
