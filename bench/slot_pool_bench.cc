// Slot pool start-up: how long a cold pool takes until every one of its slots runs a handler,
// with the jobs handed in by one loop and by eight loops at once (as the DNS receive loops do in
// a flood). Every job waits until all have started, so each hand-off starts a new thread. Beside
// them a probe takes the pool's lock over and over, as a worker going idle or a loop handing work
// to an idle worker does, and records its longest wait. Prints the medians and the worst runs.
//
//   slot_pool_bench [runs]   (default 15)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

#include "core/net/slot_pool.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kSlots = 1024;

struct Run {
  double startMS;      // from the first hand-off until all kSlots jobs run
  double probeWaitMS;  // the longest wait for the pool's lock meanwhile
};

Run startAll(size_t feeders) {
  brelvane::SlotPool pool(kSlots);
  std::latch running(kSlots);
  std::atomic<bool> release{false};
  auto job = [&] {
    running.count_down();
    release.wait(false);
  };
  std::atomic<bool> probing{true};
  double probeWaitMS = 0;
  std::jthread probe([&] {
    while (probing.load()) {
      const auto before = Clock::now();
      (void)pool.Threads();
      probeWaitMS = std::max(
          probeWaitMS, std::chrono::duration<double, std::milli>(Clock::now() - before).count());
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // a probe, not a spinner
    }
  });
  const auto started = Clock::now();
  std::vector<std::jthread> loops;
  for (size_t f = 0; f < feeders; ++f) {
    loops.emplace_back([&, f] {
      for (size_t i = f; i < kSlots; i += feeders) {
        if (!pool.TryRun(job)) std::abort();
      }
    });
  }
  running.wait();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  probing = false;
  probe.join();
  release = true;
  release.notify_all();
  return {ms, probeWaitMS};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  for (size_t feeders : {size_t{1}, size_t{8}}) {
    std::vector<double> starts, waits;
    for (int r = 0; r < runs; ++r) {
      Run run = startAll(feeders);
      starts.push_back(run.startMS);
      waits.push_back(run.probeWaitMS);
    }
    std::sort(starts.begin(), starts.end());
    std::sort(waits.begin(), waits.end());
    std::printf(
        "%zu threads from %zu loop(s): start median %.1f ms, slowest %.1f ms; longest lock wait "
        "median %.2f ms, worst %.2f ms (%d runs)\n",
        kSlots, feeders, starts[starts.size() / 2], starts.back(), waits[waits.size() / 2],
        waits.back(), runs);
  }
  return 0;
}
