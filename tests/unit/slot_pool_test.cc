#include "core/net/slot_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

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

// Several loops hand work to one pool at once: its threads never outnumber its slots, however the
// jobs come and go, and the pool goes only after its running jobs.
TEST(SlotPoolTest, LoopsShareTheWorkersAndTheirNumberStaysWithinTheSlots) {
  constexpr size_t kSlots = 16;
  std::atomic<int> accepted{0}, finished{0};
  std::atomic<size_t> mostThreads{0};
  {
    SlotPool pool(kSlots);
    std::vector<std::thread> loops;
    for (int loop = 0; loop < 4; ++loop) {
      loops.emplace_back([&, loop] {
        for (int i = 0; i < 400; ++i) {
          const auto hold = std::chrono::microseconds((i * 7 + loop * 13) % 300);
          const bool taken = pool.TryRun([&, hold] {
            std::this_thread::sleep_for(hold);
            finished.fetch_add(1);
          });
          if (taken) accepted.fetch_add(1);
          size_t now = pool.Threads();
          size_t most = mostThreads.load();
          while (now > most && !mostThreads.compare_exchange_weak(most, now)) {
          }
        }
      });
    }
    for (auto& t : loops) t.join();
  }
  EXPECT_LE(mostThreads.load(), kSlots);
  EXPECT_GT(accepted.load(), 0);
  EXPECT_EQ(finished.load(), accepted.load()) << "the pool went only after its jobs";
}

// Workers left idle end after their idle time; new ones start for the next burst.
TEST(SlotPoolTest, IdleWorkersEndAndNewOnesStartForTheNextBurst) {
  SlotPool pool(4, /*workerIdleMS=*/50);
  std::atomic<int> ran{0};
  for (int burst = 0; burst < 2; ++burst) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::latch started(3);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(pool.TryRun([&, gate] {
        started.count_down();
        gate.wait();
        ran.fetch_add(1);
      }));
    }
    started.wait();
    EXPECT_EQ(pool.Threads(), 3u);
    release.set_value();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pool.Threads() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(pool.Threads(), 0u) << "idle workers end";
    EXPECT_EQ(pool.Busy(), 0u);
  }
  EXPECT_EQ(ran.load(), 6);
}

// Workers that idle for only a millisecond end all the time while jobs keep coming: a job handed to
// a worker that then finishes it, idles out and ends must not leave the handing thread touching the
// ended worker. Under ThreadSanitizer (or AddressSanitizer) such a touch is reported.
TEST(SlotPoolTest, WorkersEndingRightAfterTheirJobRaceNoHandOver) {
  constexpr int kLoops = 4, kJobsPerLoop = 8'000;
  std::atomic<int> accepted{0}, finished{0};
  {
    SlotPool pool(8, /*workerIdleMS=*/1);
    std::vector<std::thread> loops;
    for (int loop = 0; loop < kLoops; ++loop) {
      loops.emplace_back([&, loop] {
        for (int i = 0; i < kJobsPerLoop; ++i) {
          if (pool.TryRun([&] { finished.fetch_add(1); })) accepted.fetch_add(1);
          // Now and then a pause as long as the idle time, so workers end between jobs.
          if ((i + loop) % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    for (auto& t : loops) t.join();
  }
  EXPECT_GT(accepted.load(), 0);
  EXPECT_EQ(finished.load(), accepted.load());
}

}  // namespace
}  // namespace brelvane
