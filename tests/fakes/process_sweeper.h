// Ends every process a test started, on every way out of the test: a test that fails, throws,
// aborts or is killed by its time limit must not leave the program it started running (a
// relaunched copy outlives the test's own child). A watcher process, told by the kernel when the
// test process dies (PR_SET_PDEATHSIG), kills by process id every process whose command line or
// environment holds the test's own temporary folder; the test sweeps the same way when it ends.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace brelvane::fakes {

class ProcessSweeper {
 public:
  // marker: text that only the command lines of this test's processes hold (its temp folder).
  explicit ProcessSweeper(const std::string& marker) {
    const pid_t parent = ::getpid();
    watcher_ = ::fork();
    if (watcher_ != 0) return;
    // The child: only system calls until exec. The marker is the shell's own argument, never in
    // an environment, so only the watcher itself (which skips itself) holds it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const bool orphaned = ::getppid() != parent;  // the test died before the line above
    char* const argv[] = {const_cast<char*>("sh"),
                          const_cast<char*>("-c"),
                          const_cast<char*>(orphaned ? kSweepNow : kWatch),
                          const_cast<char*>("sh"),
                          const_cast<char*>(marker.c_str()),
                          nullptr};
    char* const envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    ::execve("/bin/sh", argv, envp);
    ::_exit(127);
  }
  ~ProcessSweeper() {
    if (watcher_ <= 0) return;
    ::kill(watcher_, SIGTERM);  // it sweeps, then ends
    ::waitpid(watcher_, nullptr, 0);
  }
  ProcessSweeper(const ProcessSweeper&) = delete;
  ProcessSweeper& operator=(const ProcessSweeper&) = delete;

 private:
  // $1 is the marker; a marker shorter than 8 bytes would match far too much, so nothing runs.
  // One grep reads every command line and environment, taking the marker on its input so that
  // its own command line does not hold it. The watcher and the test (its parent) are spared.
  static constexpr const char* kSweep =
      "m=$1; [ ${#m} -ge 8 ] || exit 1; "
      "sweep() { for f in $(printf '%s\\n' \"$m\" | grep -lsaF -f - /proc/[0-9]*/cmdline "
      "/proc/[0-9]*/environ); do p=${f#/proc/}; p=${p%%/*}; "
      "[ \"$p\" = \"$$\" ] || [ \"$p\" = \"$PPID\" ] && continue; kill -KILL \"$p\" 2>/dev/null; "
      "done; }; ";
  static inline const std::string kWatchText =
      std::string(kSweep) + "trap 'sweep; exit 0' TERM; while :; do sleep 1 & wait $!; done";
  static inline const std::string kSweepNowText = std::string(kSweep) + "sweep";
  static inline const char* kWatch = kWatchText.c_str();
  static inline const char* kSweepNow = kSweepNowText.c_str();
  pid_t watcher_ = -1;
};

}  // namespace brelvane::fakes
