// This process's running children as /proc shows them, for a program that must not end while
// processes it started are still at work in the user's files.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace brelvane {

struct ChildProcess {
  pid_t pid = 0;
  std::string name;  // the kernel's short name (/proc/PID/comm), at most 15 bytes
};

// The children of this process (of any of its threads) that have not ended. A child that has
// ended but was not reaped yet counts as ended.
std::vector<ChildProcess> RunningChildren();

}  // namespace brelvane
