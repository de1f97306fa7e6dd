// What the bridge benchmarks hand the engine instead of the system: no tools, a quiet network, a
// shell that does nothing, the platform made of them, and the process's memory as
// /proc/self/status reports it.
#pragma once

#include <fstream>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge.h"
#include "core/base/clock.h"
#include "core/base/netaddr.h"
#include "core/engine/platform.h"
#include "core/system/netinfo.h"
#include "core/system/runner.h"

namespace brelvane::bench {

class NoTools : public Runner {
 public:
  ToolRun Exec(const ToolCall&) override {
    ToolRun run;
    run.RunError = "no tools in the benchmark";
    return run;
  }
};

class QuietNetwork : public NetInfoSource {
 public:
  std::optional<IPAddr> LanIP() override { return IPAddr::V4(192, 168, 1, 20); }
  std::optional<IPAddr> Gateway() override { return std::nullopt; }
  Neighbors GetNeighbors() override { return {}; }
  void RequestLocalNetworkAccess() override {}

 protected:
  std::string ReadModelName() override { return "Bench Mac"; }
};

class NoShell : public ShellHooks {
 public:
  void syncAutostart(bool) override {}
  Result<void> installUpdate() override {
    return Fail(ErrorKind::NotFound, "no updates in the benchmark");
  }
  void refreshTray() override {}
};

// The engine's platform for a benchmark: `tools` and `clock` (which outlive it), a quiet network,
// no home folder, no addresses of its own and no downloads.
inline Platform QuietPlatform(Runner& tools, Clock& clock) {
  Platform platform;
  platform.runner = &tools;
  platform.sysDns.tools = SysDnsTools::Networksetup;
  platform.netInfo = std::make_shared<QuietNetwork>();
  platform.clock = &clock;
  platform.homeDir = [] { return std::optional<std::string>(); };
  platform.ownAddresses = [] { return std::vector<IPAddr>{}; };
  platform.download = [](std::stop_token, std::string_view) -> Result<std::string> {
    return Fail(ErrorKind::Upstream, "no downloads in the benchmark");
  };
  return platform;
}

// A line of /proc/self/status in MB ("VmRSS" resident now, "VmHWM" its peak), or -1.
inline double StatusMB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.starts_with(prefix)) return std::atof(line.c_str() + prefix.size()) / 1024;
  }
  return -1;
}

}  // namespace brelvane::bench
