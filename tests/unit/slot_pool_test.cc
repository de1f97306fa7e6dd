#include "core/net/slot_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

namespace brelvane {
namespace {

TEST(SlotPoolTest, RefusesBeyondCapacityAndReusesWorkers) {
  SlotPool pool(3);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::latch started(3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.TryRun([&, gate] {
      started.count_down();
      gate.wait();
    }));
  }
  started.wait();
  EXPECT_FALSE(pool.TryRun([] {}));  // the fourth job is shed, not queued
  EXPECT_EQ(pool.Busy(), 3u);
  release.set_value();

  while (pool.Busy() != 0) std::this_thread::yield();
  std::atomic<int> ran{0};
  for (int round = 0; round < 100; ++round) {
    while (!pool.TryRun([&] { ran.fetch_add(1); })) std::this_thread::yield();
  }
  while (pool.Busy() != 0) std::this_thread::yield();
  EXPECT_EQ(ran.load(), 100);
  EXPECT_EQ(pool.Threads(), 3u);
}

TEST(SlotPoolTest, SlotIsHeldUntilTheJobAndItsCapturesAreGone) {
  SlotPool pool(1);
  struct Marker {
    std::atomic<bool>* gone;
    ~Marker() {
      if (gone) gone->store(true);
    }
  };
  std::atomic<bool> gone{false};
  auto marker = std::make_unique<Marker>(Marker{&gone});
  ASSERT_TRUE(pool.TryRun([m = std::move(marker)] {}));
  while (pool.Busy() != 0) std::this_thread::yield();
  EXPECT_TRUE(gone.load());
}

// Two loops' crews share one pool's slots: the limit holds across them, and a crew that goes
// waits for its running jobs first.
TEST(SlotPoolTest, CrewsShareTheSlotsAndWaitForTheirJobs) {
  SlotPool pool(2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> finished{0};
  std::latch started(2);
  auto held = [&, gate] {
    started.count_down();
    gate.wait();
    finished.fetch_add(1);
  };
  std::thread closer;
  {
    WorkerCrew first(pool);
    WorkerCrew second(pool);
    ASSERT_TRUE(first.TryRun(held));
    ASSERT_TRUE(second.TryRun(held));
    started.wait();
    EXPECT_FALSE(first.TryRun([] {}));
    EXPECT_FALSE(pool.TryTake());
    EXPECT_EQ(pool.Busy(), 2u);
    closer = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      release.set_value();
    });
  }
  EXPECT_EQ(finished.load(), 2) << "the crews went only after their jobs ended";
  EXPECT_EQ(pool.Busy(), 0u);
  EXPECT_TRUE(pool.TryTake());
  pool.Give();
  closer.join();
}

// Workers left idle end after their idle time; the crew starts new ones for the next burst.
TEST(SlotPoolTest, IdleWorkersEndAndNewOnesStartForTheNextBurst) {
  SlotPool pool(4);
  WorkerCrew crew(pool, /*idleMS=*/50);
  std::atomic<int> ran{0};
  for (int burst = 0; burst < 2; ++burst) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::latch started(3);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(crew.TryRun([&, gate] {
        started.count_down();
        gate.wait();
        ran.fetch_add(1);
      }));
    }
    started.wait();
    EXPECT_EQ(crew.Threads(), 3u);
    release.set_value();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (crew.Threads() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(crew.Threads(), 0u) << "idle workers end";
    EXPECT_EQ(pool.Busy(), 0u);
  }
  EXPECT_EQ(ran.load(), 6);
}

}  // namespace
}  // namespace brelvane
