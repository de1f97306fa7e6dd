// brelvane-helper: the administrator step on Linux, run as root through pkexec (or sudo, or by
// root itself). Every request is
// checked whole before anything runs (see core/system/root_helper.h).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/system/root_helper.h"

#ifndef BRELVANE_INSTALLED_PROGRAM
#define BRELVANE_INSTALLED_PROGRAM "/usr/local/bin/brelvane"
#endif
#ifndef BRELVANE_PORT53_LAUNCHER
#define BRELVANE_PORT53_LAUNCHER "/usr/local/libexec/brelvane/brelvane-port53"
#endif

int main(int argc, char** argv) {
  umask(022);
  brelvane::HelperEnv env;
  env.program = BRELVANE_INSTALLED_PROGRAM;
  env.port53Launcher = BRELVANE_PORT53_LAUNCHER;
  env.caller =
      brelvane::HelperCallerOf(std::getenv("PKEXEC_UID"), std::getenv("SUDO_UID"), getuid());
  return brelvane::HelperMain(std::vector<std::string>(argv + 1, argv + argc), env);
}
