/*
 * Raises the open-file limit and ends the process immediately.
 */
#include "core/base/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace brelvane {

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void ExitNow(int status) {
  // _exit skips stdio's own flushing, so buffered output is written first.
  std::fflush(stderr);
  std::fflush(stdout);
  _exit(status);
}

}  // namespace brelvane
