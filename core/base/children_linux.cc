/*
 * Lists this process's living children by scanning /proc. Each entry whose name is a number has
 * its stat file parsed for name, state and parent pid. A process is kept only when its parent is
 * this process and its state is neither 'Z' nor 'X'.
 */
#include "core/base/children_linux.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace brelvane {
namespace {

// /proc/PID/stat: "PID (NAME) STATE PPID ...", where NAME may hold spaces and parentheses.
bool readStat(const char* pid, std::string& name, char& state, pid_t& parent) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "re"), &std::fclose);
  if (!file) return false;  // ended meanwhile
  char text[512];
  const size_t length = std::fread(text, 1, sizeof text - 1, file.get());
  text[length] = '\0';
  const std::string stat(text, length);
  const size_t open = stat.find('(');
  // The last ')' ends the name, because the name may itself hold ')'. The state sits two bytes
  // after it and the parent pid four. Example: "42 (a) b) S 7" gives name "a) b", state 'S' and
  // parent 7.
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) {
    return false;
  }
  name = stat.substr(open + 1, close - open - 1);
  state = stat[close + 2];
  parent = static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
  return true;
}

}  // namespace

std::vector<ChildProcess> RunningChildren() {
  std::vector<ChildProcess> found;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), &closedir);
  if (!proc) return found;
  const pid_t self = getpid();
  while (const dirent* entry = readdir(proc.get())) {
    // Only entries starting with a digit 1 to 9 are process ids; the rest, such as "self", are
    // skipped.
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::string name;
    char state = 0;
    pid_t parent = 0;
    if (!readStat(entry->d_name, name, state, parent) || parent != self) continue;
    if (state == 'Z' || state == 'X') continue;
    found.push_back({static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)), std::move(name)});
  }
  return found;
}

}  // namespace brelvane
