#include "app/port53_start.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/base/host_os.h"
#include "core/base/log.h"
#include "core/base/system_error.h"
#include "core/system/port53_linux.h"

namespace brelvane {

namespace {

std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

std::string runningProgram() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

std::string processStatus() {
  std::ifstream in("/proc/self/status");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

void StartThroughPort53Launcher(const std::vector<std::string>& args,
                                const EnvironmentReader& environment, bool mayBindPort53) {
  if constexpr (kHostOS != HostOS::Linux) return;
  Port53Paths paths = InstalledPort53Paths();
  paths.program = resolved(paths.program);
  Port53StartFacts facts;
  facts.root = ::geteuid() == 0;
  facts.mayBind = mayBindPort53;
  facts.portSetting = environment("BRELVANE_PORT");
  facts.marked = environment(kPort53LaunchedMark).has_value();
  facts.exe = runningProgram();
  facts.launcherGivesBindService = FileGivesBindService(paths.launcher);
  if (!ShouldStartThroughLauncher(facts, paths)) return;

  ::setenv(kPort53LaunchedMark, "1", 1);
  std::vector<char*> argv = {paths.launcher.data()};
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  ::execv(paths.launcher.c_str(), argv.data());
  LogLine("could not start through " + paths.launcher + ": " + SystemErrorText(errno));
  ::unsetenv(kPort53LaunchedMark);
}

void KeepCapabilitiesToItself() {
  if constexpr (kHostOS != HostOS::Linux) return;
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  if (::geteuid() != 0 && MayBindPort53From(processStatus(), std::nullopt)) {
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  }
}

}  // namespace brelvane
