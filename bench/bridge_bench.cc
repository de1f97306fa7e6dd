// The bridge's cost on top of the engine, on the statistics benchmark's week (5 million logged
// queries over 7 days). The interface polls "status" every 3 s and "devices" every 15 s, and the
// Activity page asks "query_log" for up to 500 rows: each is timed through App::Call beside the
// engine call alone. Goal: the bridge adds under 5 % or 1 ms, whichever is larger; "status"
// under 1 ms. Prints figures; run a Release build.
//
//   bridge_bench <folder> [only]   (only: run the rows whose name holds it)
// The folder holds the week's brelvane.db; build it once with `store_stats_bench <folder>`.
// Nothing leaves this machine: no tool is run and there is no gateway to ask for host names.
//
// Last, memory ("memory" only, in a process of its own): 32 week-long reports at once (overview,
// domains, devices, the query log) through App::Call, which hands the freed memory back when the
// last report ends; the resident size after them (goal: within 40 MB of the start).
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/bridge.h"
#include "bench/bridge_bench_fakes.h"
#include "core/engine/engine.h"

namespace {

using namespace brelvane;
using SteadyClock = std::chrono::steady_clock;

constexpr int64_t kNow = 1'750'000'000'000;  // the end of the week store_stats_bench logs

using bench::NoShell;
using bench::NoTools;
using bench::QuietPlatform;

double threadCPUMS() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Times {
  std::vector<double> wall, cpu;
  void add(const std::function<bool()>& op, bool& ok) {
    auto t0 = SteadyClock::now();
    double c0 = threadCPUMS();
    ok = ok && op();
    cpu.push_back(threadCPUMS() - c0);
    wall.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
  }
  static double median(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }
};

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_ARENA_MAX, 4);  // as the program does
  if (argc < 2 || !std::filesystem::exists(std::string(argv[1]) + "/brelvane.db")) {
    std::fprintf(stderr,
                 "usage: bridge_bench <folder holding the week's brelvane.db>\n"
                 "build it first with: store_stats_bench <folder>\n");
    return 2;
  }
  NoTools tools;
  ManualClock clock(kNow);
  Platform platform = QuietPlatform(tools, clock);
  Result<std::unique_ptr<Engine>> opened = NewEngine(argv[1], 53, platform);
  if (!opened) return std::fprintf(stderr, "engine: %s\n", opened.error().c_str()), 1;
  Engine& engine = **opened;
  NoShell shell;
  App app(engine, shell);

  struct Row {
    const char* what;
    int runs;
    std::function<bool()> engineOnly;
    const char* command;
    const char* args;
    double goalMS;  // an absolute goal for the bridge's time, or 0
  };
  LogFilter search;
  search.Search = "cdn12";
  search.Limit = 500;
  const std::vector<Row> rows = {
      {"status", 200, [&] { return engine.Status().Port == 53; }, "status", "{}", 1},
      {"overview 24 h", 9, [&] { return engine.reports().Overview(24).ok(); }, "overview",
       R"({"hours":24})", 0},
      {"query_log 500 rows", 200,
       [&] {
         LogFilter all;
         all.Limit = 500;
         return engine.reports().QueryLog(all).ok();
       },
       "query_log", R"({"filter":{"limit":500}})", 0},
      {"query_log with a search", 9, [&] { return engine.reports().QueryLog(search).ok(); },
       "query_log", R"({"filter":{"limit":500,"search":"cdn12"}})", 0},
      {"domains 24 h", 9, [&] { return engine.reports().Domains(24, "", std::nullopt).ok(); },
       "domains", R"({"hours":24})", 0},
      {"devices 168 h", 9, [&] { return engine.Devices(168).ok(); }, "devices", R"({"hours":168})",
       0},
  };

  // The engine call alone and through the bridge take turns, so both meet the same load from
  // whatever else runs on the machine; CPU time of this thread is printed beside the wall time.
  std::printf("%-26s %21s %21s %21s\n", "", "engine alone (ms)", "through App::Call",
              "added by the bridge");
  std::printf("%-26s %10s %10s %10s %10s %10s %10s  %s\n", "command", "wall", "cpu", "wall", "cpu",
              "wall", "cpu", "goal (cpu)");
  const std::string only = argc > 2 ? argv[2] : "";
  for (const Row& row : rows) {
    if (std::string_view(row.what).find(only) == std::string_view::npos) continue;
    size_t bytes = 0;
    auto bridged = [&] {
      Result<std::string> reply = app.Call(row.command, row.args);
      if (reply.ok()) bytes = reply->size();
      return reply.ok();
    };
    // Once each first, so both sides read a warm page cache.
    bool ok = row.engineOnly() && bridged();
    Times alone, through;
    for (int i = 0; i < row.runs && ok; ++i) {
      if (i % 2 == 0) {
        alone.add(row.engineOnly, ok);
        through.add(bridged, ok);
      } else {
        through.add(bridged, ok);
        alone.add(row.engineOnly, ok);
      }
    }
    if (!ok) {
      std::printf("%-26s FAILED\n", row.what);
      continue;
    }
    const double aloneWall = Times::median(alone.wall), aloneCPU = Times::median(alone.cpu);
    const double throughWall = Times::median(through.wall);
    const double throughCPU = Times::median(through.cpu);
    const double added = throughCPU - aloneCPU;
    const bool met =
        added <= std::max(aloneCPU * 0.05, 1.0) && (row.goalMS == 0 || throughCPU <= row.goalMS);
    std::printf("%-26s %10.3f %10.3f %10.3f %10.3f %10.3f %10.3f  %s (reply %zu bytes)\n", row.what,
                aloneWall, aloneCPU, throughWall, throughCPU, throughWall - aloneWall, added,
                met ? "met" : "MISSED", bytes);
  }

  if (std::string_view("memory").find(only) != std::string_view::npos) {
    constexpr int kReports = 32;
    const std::pair<const char*, const char*> reports[] = {
        {"overview", R"({"hours":168})"},
        {"domains", R"({"hours":168})"},
        {"devices", R"({"hours":168})"},
        {"query_log", R"({"filter":{"limit":500}})"},
    };
    const double start = bench::StatusMB("VmRSS");
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kReports; ++i) {
      threads.emplace_back([&, i] {
        const auto& [command, args] = reports[i % 4];
        if (!app.Call(command, args).ok()) failed.fetch_add(1);
      });
    }
    for (std::thread& t : threads) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const bool ok = failed.load() == 0;
    const double after = bench::StatusMB("VmRSS");
    std::printf(
        "\n%d week reports at once through App::Call: resident %.1f MB before, %.1f MB "
        "after%s  %s\n",
        kReports, start, after, ok ? "" : " (FAILED)", after - start <= 40 ? "met" : "MISSED");
  }
  engine.Close();
  return 0;
}
