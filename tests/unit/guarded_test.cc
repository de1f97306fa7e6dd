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
      for (int i = 0; i < 1000; ++i) values.lock()->push_back(i);
    });
  }
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(values.lock()->size(), 4000u);
}

TEST(GuardedTest, ConstLockOfASharedMutexLetsReadersIn) {
  const Guarded<int, SharedMutex> shared(std::in_place, 7);
  auto first = shared.lock();
  // A second reader gets in while the first holds its lock; an exclusive lock would wait forever.
  auto second = std::async(std::launch::async, [&shared] { return *shared.lock(); });
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get(), 7);
  EXPECT_EQ(*first, 7);
}

}  // namespace
}  // namespace brelvane
