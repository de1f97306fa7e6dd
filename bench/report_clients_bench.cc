// Reports over a week that a device spoofing its source address filled: a million distinct
// client addresses (one query each, what a LAN device sending from made-up sources leaves), beside
// a household's usual traffic. Thirty week-long reports run at once through App::Call (overview,
// domains, one device's domains, devices, the week summary), as a busy interface and a few open
// windows would ask. Prints each kind's time alone, then, for the thirty at once, each kind's
// slowest call, the peak resident size during them and the resident size after them, and what the
// Devices report returned. Goals: the reports' peak within 50 MB of the start whatever the number
// of client addresses, and the Devices report loads (its busiest devices and the count of the
// rest). Run a Release build.
//
//   report_clients_bench <folder> [clients]   (clients: distinct addresses, 1000000 by default)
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
#include <nlohmann/json.hpp>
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

// The week: one query from each of `clients` distinct addresses (10.x.y.z), and the usual
// traffic.
bool buildWeek(const std::string& path, int64_t clients) {
  return bench::BuildReportWeek(
      path, kNow, clients,
      "'10.' || (i / 65536 % 256) || '.' || (i / 256 % 256) || '.' || (i % 256), "
      "'site' || (i % 2000) || '.example'");
}

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_ARENA_MAX, 4);  // as the program does (app/desktop_app.cc)
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  if (argc < 2) {
    std::fprintf(stderr, "usage: report_clients_bench <folder> [clients]\n");
    return 2;
  }
  const std::string folder = argv[1];
  const int64_t clients = argc > 2 ? std::atoll(argv[2]) : 1'000'000;
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/brelvane.db";
  if (!std::filesystem::exists(path)) {
    const auto t0 = SteadyClock::now();
    if (!buildWeek(path, clients)) return 1;
    std::printf("built the week (%lld client addresses) in %.1f s\n",
                static_cast<long long>(clients),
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
      {"domains", R"({"hours":168,"client":"192.168.1.30"})"},
      {"devices", R"({"hours":168})"},
      {"week_summary", "{}"},
  };
  const bench::ReportsAtOnce run = bench::RunReportsAtOnce(app, reports, kReports);
  const double start = run.startMB, peak = run.peakMB, after = run.afterMB, wall = run.wallSeconds;
  const bool ok = run.ok;
  std::printf(
      "%d week reports at once over %lld client addresses: %.1f s in all; resident %.1f MB "
      "before, peak %.1f MB, %.1f MB after%s\n",
      kReports, static_cast<long long>(clients), wall, start, peak, after, ok ? "" : " (FAILED)");

  // The Devices page's own call: it must load, with the busiest devices and the count of the rest.
  Result<std::string> devices = app.Call("devices", R"({"hours":168})");
  size_t listed = 0;
  long long more = -1;
  if (devices.ok()) {
    const nlohmann::json reply = nlohmann::json::parse(*devices, nullptr, false);
    if (reply.is_object() && reply["devices"].is_array() && reply["more"].is_number()) {
      listed = reply["devices"].size();
      more = reply["more"].get<long long>();
    }
  }
  const bool devicesLoad = devices.ok() && more >= 0;
  std::printf("devices: %s, %zu listed and %lld more, %zu bytes\n",
              devicesLoad ? "loads" : "FAILED", listed, more, devices.ok() ? devices->size() : 0);
  std::printf("peak within 50 MB of the start: %s; the Devices report loads: %s\n",
              peak - start <= 50 ? "met" : "MISSED", devicesLoad ? "met" : "MISSED");
  engine.Close();
  return ok && devicesLoad ? 0 : 1;
}
