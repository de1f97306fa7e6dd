#include "core/base/guarded.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace brelvane {
namespace {

TEST(GuardedTest, WritersAreSerialised) {
  Guarded<std::vector<int>> values;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&values] {
      for (int i = 0; i < 1000; ++i) Locked(values)->push_back(i);
    });
  }
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(Locked(values)->size(), 4000u);
}

TEST(GuardedTest, ConstLockOfASharedMutexLetsReadersIn) {
  const Guarded<int, SharedMutex> shared(std::in_place, 7);
  Locked first(shared);
  // A second reader gets in while the first holds its lock; an exclusive lock would wait forever.
  auto second = std::async(std::launch::async, [&shared] { return *Locked(shared); });
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get(), 7);
  EXPECT_EQ(*first, 7);
}

TEST(GuardedTest, UnlockLetsOthersInUntilLock) {
  Guarded<int> value(std::in_place, 1);
  Locked held(value);
  held.Unlock();
  // Another thread gets in while the holder has let go; a holder that kept the lock would block it.
  auto writer = std::async(std::launch::async, [&value] { *Locked(value) = 2; });
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  held.Lock();
  EXPECT_EQ(*held, 2);
}

}  // namespace
}  // namespace brelvane
