// brelvane-helper: the administrator step on Linux, run as root through pkexec. Every request is
// checked whole before anything runs (see core/system/root_helper.h).
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/system/root_helper.h"

#ifndef BRELVANE_INSTALLED_PROGRAM
#define BRELVANE_INSTALLED_PROGRAM "/usr/local/bin/brelvane"
#endif

int main(int argc, char** argv) {
  umask(022);
  brelvane::HelperEnv env;
  env.program = BRELVANE_INSTALLED_PROGRAM;
  return brelvane::HelperMain(std::vector<std::string>(argv + 1, argv + argc), env);
}
