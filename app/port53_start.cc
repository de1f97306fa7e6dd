#include "app/port53_start.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/base/host_os.h"
#include "core/base/log.h"
#include "core/base/system_error.h"
#include "core/engine/engine.h"
#include "core/system/module_trust.h"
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

using CapabilitySets = __user_cap_data_struct[_LINUX_CAPABILITY_U32S_3];

bool readCapabilities(CapabilitySets& sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, sets) == 0;
}

// Whether this thread holds any capability (the launcher gives cap_net_bind_service).
bool holdsCapabilities() {
  CapabilitySets sets = {};
  if (!readCapabilities(sets)) return true;  // unknown: given up all the same
  for (const auto& word : sets) {
    if (word.permitted != 0 || word.effective != 0 || word.inheritable != 0) return true;
  }
  return false;
}

// Empties the ambient, inheritable, effective and permitted sets; a normal user's process cannot
// take any of them back (only executing a program with a file capability gives one). The bounding
// set and the secure bits need cap_setpcap to change, which this process never has; no_new_privs
// would stop pkexec, which the administrator step runs. Ends the process when a set stays.
void dropCapabilities() {
  auto fatal = [](const std::string& why) {
    LogPlain("Brelvane could not give up its right to bind low ports: " + why);
    std::fflush(stderr);
    ::_exit(1);
  };
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  CapabilitySets none = {};
  if (::syscall(SYS_capset, &header, none) != 0) fatal(SystemErrorText(errno));
  CapabilitySets left = {};
  if (!readCapabilities(left)) fatal(SystemErrorText(errno));
  for (const auto& word : left) {
    if (word.permitted != 0 || word.effective != 0 || word.inheritable != 0) {
      fatal("a capability stayed");
    }
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_NET_BIND_SERVICE, 0, 0) == 1) {
    fatal("the ambient capability stayed");
  }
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

std::shared_ptr<ServiceSockets> OpenSocketsAndDropCapabilities(uint16_t dnsPort, uint16_t pagePort,
                                                               const SocketPlan& plan) {
  if constexpr (kHostOS != HostOS::Linux) return nullptr;
  if (::geteuid() == 0 || !holdsCapabilities()) return nullptr;
  if (dnsPort != kDefaultDnsPort) dropCapabilities();
  auto sockets = std::make_shared<ServiceSockets>(OpenDnsSockets(dnsPort, plan));
  if (pagePort != kDefaultPagePort) dropCapabilities();
  if (pagePort != 0) OpenPageSockets(*sockets, pagePort, plan);
  dropCapabilities();
  // Held until the program ends: from now on no module the user's files name may load.
  MarkPrivilegedSocketsHeld();
  return sockets;
}

}  // namespace brelvane
