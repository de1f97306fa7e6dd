// Week reports through App::Call, as a busy interface and a few open windows ask for them: each
// kind alone first (what one report costs, without the queue for read connections), then many at
// once on threads of their own, with the resident size before, at the peak and after them. Shared
// by the report benchmarks, which differ only in the week they build.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/bridge.h"
#include "bench/bridge_bench_fakes.h"

namespace brelvane::bench {

using Report = std::pair<const char*, const char*>;  // command and its arguments

struct ReportsAtOnce {
  double wallSeconds = 0;
  double startMB = 0;
  double peakMB = 0;
  double afterMB = 0;
  bool ok = true;
};

inline ReportsAtOnce RunReportsAtOnce(App& app, std::span<const Report> reports, int count) {
  using SteadyClock = std::chrono::steady_clock;
  for (const auto& [command, args] : reports) {
    const auto began = SteadyClock::now();
    const bool ok = app.Call(command, args).ok();
    std::printf("%-50s alone   %7.2f s%s\n", (std::string(command) + " " + args).c_str(),
                std::chrono::duration<double>(SteadyClock::now() - began).count(),
                ok ? "" : " (FAILED)");
  }

  ReportsAtOnce result;
  malloc_trim(0);
  result.startMB = StatusMB("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak counts from here
  std::atomic<int> failed{0};
  std::mutex mu;
  std::map<std::string, double> slowest;  // by command and arguments, in seconds
  const auto t0 = SteadyClock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      const auto& [command, args] = reports[size_t(i) % reports.size()];
      const auto began = SteadyClock::now();
      Result<std::string> reply = app.Call(command, args);
      const double took = std::chrono::duration<double>(SteadyClock::now() - began).count();
      if (!reply.ok()) {
        std::fprintf(stderr, "%s: %s\n", command, reply.error().c_str());
        failed.fetch_add(1);
      }
      std::lock_guard lock(mu);
      double& worst = slowest[std::string(command) + " " + args];
      worst = std::max(worst, took);
    });
  }
  for (std::thread& t : threads) t.join();
  result.wallSeconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  result.peakMB = StatusMB("VmHWM");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  result.afterMB = StatusMB("VmRSS");
  for (const auto& [what, seconds] : slowest) {
    std::printf("%-50s slowest %7.2f s\n", what.c_str(), seconds);
  }
  result.ok = failed.load() == 0;
  return result;
}

}  // namespace brelvane::bench
