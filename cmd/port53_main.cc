// brelvane-port53: starts the installed Brelvane with the right to bind ports below 1024
// (core/system/port53_linux.h). It alone carries the file capability cap_net_bind_service, set
// by the root helper's grant-port-53 on this installed copy only. It hands the capability on as
// an ambient one and executes the installed program, whose path is fixed at build time, so the
// program starts as a normal process: no secure-execution mode, so GLib keeps the session bus.
// The program uses the right only for its own DNS port 53 and block-page port 80, and gives it up
// before it loads any module (app/port53_start.h).
// Only the caller's arguments and the session's own variables (core/system/port53_launch.h) are
// passed on; no shell is involved.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/system/port53_launch.h"

#ifndef BRELVANE_INSTALLED_PROGRAM
#define BRELVANE_INSTALLED_PROGRAM "/usr/local/bin/brelvane"
#endif

extern char** environ;

namespace {

constexpr const char* kProgram = BRELVANE_INSTALLED_PROGRAM;

bool failed(const char* step) {
  std::fprintf(stderr, "brelvane-port53: %s: %s; starting Brelvane without port 53\n", step,
               std::strerror(errno));
  return false;
}

// Makes cap_net_bind_service inheritable, then ambient, so it survives the program's execution
// without a file capability of its own.
bool raiseBindService() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return failed("reading its capabilities");
  const uint32_t bit = 1u << CAP_NET_BIND_SERVICE;
  if ((data[0].permitted & bit) == 0) {
    std::fprintf(stderr,
                 "brelvane-port53: this launcher does not hold cap_net_bind_service; starting "
                 "Brelvane without port 53\n");
    return false;
  }
  data[0].inheritable |= bit;
  if (syscall(SYS_capset, &header, data) != 0) return failed("making the capability inheritable");
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_BIND_SERVICE, 0, 0) != 0) {
    return failed("raising the ambient capability");
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  (void)raiseBindService();
  std::vector<char*> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (brelvane::KeptByPort53Launcher(*entry)) environment.push_back(*entry);
  }
  environment.push_back(nullptr);
  std::vector<char*> args = {const_cast<char*>(kProgram)};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execve(kProgram, args.data(), environment.data());
  std::fprintf(stderr, "brelvane-port53: cannot start %s: %s\n", kProgram, std::strerror(errno));
  return 127;
}
