// Reports over a week that a flood of made-up names filled: one device asked for a million
// distinct names (what a random-name flood leaves), beside a household's usual traffic. Thirty
// week-long reports run at once through App::Call (overview, domains, the flooding device's
// domains, devices, the week summary), as a busy interface and a few open windows would ask.
// Prints each kind's time alone, then, for the thirty at once, each kind's slowest call (reports
// wait for one of the store's two read connections), the peak resident size during them and the
// resident size after them. Goals: the reports' peak within 200 MB of the start whatever the number
// of names, and within 40 MB of the start afterwards. Run a Release build.
//
//   report_names_bench <folder> [names]   (names: distinct flood names, 1000000 by default)
// The folder gets brelvane.db on the first run and keeps it; delete it to build it again.
// Nothing leaves this machine: no tool is run and there is no gateway to ask for host names.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge.h"
#include "bench/bridge_bench_fakes.h"
#include "bench/report_week.h"
#include "bench/reports_at_once.h"
#include "core/engine/engine.h"

namespace {

using namespace brelvane;
using SteadyClock = std::chrono::steady_clock;

constexpr int64_t kNow = 1'750'000'000'000;
constexpr int kReports = 30;

using bench::NoShell;
using bench::NoTools;
using bench::QuietPlatform;

// The week: `names` distinct names from one device, and the usual traffic.
bool buildWeek(const std::string& path, int64_t names) {
  return bench::BuildReportWeek(path, kNow, names,
                                "'192.168.1.66', printf('%x%x.flood.example', i, i * 7919)");
}

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_ARENA_MAX, 4);  // as the program does (app/desktop_app.cc)
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  if (argc < 2) {
    std::fprintf(stderr, "usage: report_names_bench <folder> [names]\n");
    return 2;
  }
  const std::string folder = argv[1];
  const int64_t names = argc > 2 ? std::atoll(argv[2]) : 1'000'000;
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/brelvane.db";
  if (!std::filesystem::exists(path)) {
    const auto t0 = SteadyClock::now();
    if (!buildWeek(path, names)) return 1;
    std::printf("built the week (%lld flood names) in %.1f s\n", static_cast<long long>(names),
                std::chrono::duration<double>(SteadyClock::now() - t0).count());
  }

  NoTools tools;
  ManualClock clock(kNow);
  Platform platform = QuietPlatform(tools, clock);
  Result<std::unique_ptr<Engine>> opened = NewEngine(folder, 53, platform);
  if (!opened) return std::fprintf(stderr, "engine: %s\n", opened.error().c_str()), 1;
  Engine& engine = **opened;
  NoShell shell;
  App app(engine, shell);

  const std::pair<const char*, const char*> reports[] = {
      {"overview", R"({"hours":168})"},
      {"domains", R"({"hours":168})"},
      {"domains", R"({"hours":168,"client":"192.168.1.66"})"},
      {"devices", R"({"hours":168})"},
      {"week_summary", "{}"},
  };
  const bench::ReportsAtOnce run = bench::RunReportsAtOnce(app, reports, kReports);
  const double start = run.startMB, peak = run.peakMB, after = run.afterMB, wall = run.wallSeconds;
  const bool ok = run.ok;
  std::printf(
      "%d week reports at once over %lld flood names: %.1f s in all; resident %.1f MB before, "
      "peak %.1f MB, %.1f MB after%s\n",
      kReports, static_cast<long long>(names), wall, start, peak, after, ok ? "" : " (FAILED)");
  std::printf("peak within 200 MB of the start: %s; after within 40 MB: %s\n",
              peak - start <= 200 ? "met" : "MISSED", after - start <= 40 ? "met" : "MISSED");
  engine.Close();
  return ok ? 0 : 1;
}
