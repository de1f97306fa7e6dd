#include "core/system/runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/base/files.h"
#include "core/base/system_error.h"
#include "core/base/unique_fd.h"

extern char** environ;

namespace brelvane {

namespace {

// A tool that writes more than this keeps being drained, but the rest is dropped.
constexpr size_t kMaxOutputBytes = 64u << 20;

int64_t steadyNowMS() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Moves a descriptor above the standard three, so the child's dup2 onto 0-2 always clears
// close-on-exec on a fresh copy instead of leaving a descriptor that is its own target.
bool liftAboveStdio(UniqueFd& fd) {
  if (fd.get() > 2) return true;
  int lifted = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return false;
  fd.reset(lifted);
  return true;
}

[[maybe_unused]] bool makeCloexec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// A pipe whose both ends are close-on-exec from birth.
bool openPipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
#if defined(__linux__)
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
#else
  // Without pipe2 there is a short window in which another thread's spawn could inherit these.
  if (pipe(fds) != 0) return false;
  makeCloexec(fds[0]);
  makeCloexec(fds[1]);
#endif
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return liftAboveStdio(readEnd) && liftAboveStdio(writeEnd);
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // stdin from /dev/null, stdout and stderr to the given write ends (ours when -1), nothing else
  // inherited, default signal handling, and a process group of its own so a time limit can end
  // the tool together with whatever it started.
  int prepare(int outWrite, int errWrite, bool newSession = false) {
    int rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0 && outWrite >= 0) rc = posix_spawn_file_actions_adddup2(&actions_, outWrite, 1);
    if (rc == 0 && errWrite >= 0) rc = posix_spawn_file_actions_adddup2(&actions_, errWrite, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors opened elsewhere in the process without close-on-exec stay ours.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
    if (rc != 0) return rc;
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    // A session leader leads its own process group too, so the time limit's kill reaches both.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(POSIX_SPAWN_SETSID)
    flags |= newSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
#else
    (void)newSession;
    flags |= POSIX_SPAWN_SETPGROUP;
#endif
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr_, flags);
    return rc;
  }

  int spawn(pid_t* pid, const std::string& tool, const std::vector<std::string>& args,
            const std::vector<std::string>& unset) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; entry++) {
      const std::string_view text(*entry);
      const bool dropped = std::any_of(unset.begin(), unset.end(), [&](const std::string& name) {
        return text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=';
      });
      if (!dropped) envp.push_back(*entry);
    }
    envp.push_back(nullptr);
    return posix_spawn(pid, tool.c_str(), &actions_, &attr_, argv.data(), envp.data());
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// How long output left in the pipes is read after a tool was ended at its time limit.
constexpr int64_t kLeftOutputMS = 100;

void appendCapped(std::string& into, const char* data, size_t n) {
  if (into.size() >= kMaxOutputBytes) return;
  into.append(data, std::min(n, kMaxOutputBytes - into.size()));
}

struct Stream {
  UniqueFd fd;
  std::string* into = nullptr;
};

// How often a run that can be stopped looks at its stop request while it waits.
constexpr int64_t kStopCheckMS = 50;

// The wait for the next look: the time left before the deadline (-1: none), no longer than a
// stop check when the run can be stopped.
int waitMS(int64_t deadline, const std::stop_token& stop) {
  int64_t wait = -1;
  if (deadline != 0) wait = std::max<int64_t>(deadline - steadyNowMS(), 0);
  if (stop.stop_possible()) wait = wait < 0 ? kStopCheckMS : std::min(wait, kStopCheckMS);
  return int(std::min<int64_t>(wait, 1 << 30));
}

// Reads both pipes until both reach their end, the deadline passes (deadline 0: none) or a stop
// is requested. Returns false when the deadline or the stop came first.
bool drain(Stream* streams, size_t count, int64_t deadline, const std::stop_token& stop) {
  char buffer[16384];
  while (true) {
    pollfd fds[2];
    size_t open = 0;
    for (size_t i = 0; i < count; i++) {
      if (streams[i].fd.get() < 0) continue;
      fds[open] = pollfd{streams[i].fd.get(), POLLIN, 0};
      open++;
    }
    if (open == 0) return true;
    if (stop.stop_requested()) return false;
    if (deadline != 0 && deadline <= steadyNowMS()) return false;
    int ready = poll(fds, open, waitMS(deadline, stop));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (size_t i = 0; i < count; i++) {
      Stream& s = streams[i];
      if (s.fd.get() < 0) continue;
      short revents = 0;
      for (size_t j = 0; j < open; j++) {
        if (fds[j].fd == s.fd.get()) revents = fds[j].revents;
      }
      if (revents == 0) continue;
      ssize_t n = read(s.fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        appendCapped(*s.into, buffer, size_t(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        s.fd.reset();
      }
    }
  }
}

enum class Reaped { Ended, GaveUp, Lost };

// Waits for the child; with a deadline or a stop token, polls and gives up when the deadline
// passes or a stop is requested. Lost when the child cannot be waited for (reaped elsewhere), so
// its status is unknown.
Reaped reap(pid_t pid, int64_t deadline, const std::stop_token& stop, int* status) {
  int pauseMS = 1;
  const bool polls = deadline != 0 || stop.stop_possible();
  while (true) {
    pid_t got = waitpid(pid, status, polls ? WNOHANG : 0);
    if (got == pid) return Reaped::Ended;
    if (got < 0 && errno != EINTR) return Reaped::Lost;
    if (got == 0) {
      if (stop.stop_requested() || (deadline != 0 && steadyNowMS() >= deadline)) {
        return Reaped::GaveUp;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMS));
      pauseMS = std::min(pauseMS * 2, 50);
    }
  }
}

void killGroupAndReap(pid_t pid, int* status) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

std::string secondsText(int64_t ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

void describeEnd(ToolRun& run, int status) {
  if (WIFEXITED(status)) {
    run.ExitStatus = WEXITSTATUS(status);
    if (run.ExitStatus != 0) run.RunError = "exit status " + std::to_string(run.ExitStatus);
  } else if (WIFSIGNALED(status)) {
    run.Signal = WTERMSIG(status);
    run.RunError = "killed by signal " + std::to_string(run.Signal);
  } else {
    run.RunError = "ended in an unknown way";
  }
}

// Starts the tool with its standard output and error on outWrite and errWrite (ours for -1);
// false, with the run's error set, when it could not start.
bool startTool(const ToolCall& call, int outWrite, int errWrite, bool newSession, pid_t* pid,
               ToolRun& run) {
  SpawnSetup setup;
  int rc = setup.prepare(outWrite, errWrite, newSession);
  if (rc == 0) rc = setup.spawn(pid, call.Tool, call.Args, call.UnsetEnvironment);
  if (rc == 0) return true;
  run.RunError = call.Tool + ": " + SystemErrorText(rc);
  run.StartErrno = rc;
  return false;
}

// Starts the tool with our standard output and error and leaves it running; a thread of its own
// reaps it whenever it ends, so it never lingers as a zombie of this process.
ToolRun startDetached(const ToolCall& call) {
  ToolRun run;
  pid_t pid = -1;
  if (!startTool(call, -1, -1, false, &pid, run)) return run;
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  run.Started = true;
  run.ExitStatus = 0;
  return run;
}

class PosixRunner : public Runner {
 public:
  ToolRun Exec(const ToolCall& call) override {
    ToolRun run;
    if (call.Tool.empty() || call.Tool[0] != '/') {
      run.RunError = call.Tool + kNotAbsolutePathText;
      return run;
    }
    if (call.Detached) return startDetached(call);
    UniqueFd outRead, outWrite, errRead, errWrite;
    if (!openPipe(outRead, outWrite) || (!call.CombineOutput && !openPipe(errRead, errWrite))) {
      run.StartErrno = errno;
      run.RunError = call.Tool + ": " + SystemErrorText(run.StartErrno);
      return run;
    }
    int errTarget = call.CombineOutput ? outWrite.get() : errWrite.get();
    pid_t pid = -1;
    if (!startTool(call, outWrite.get(), errTarget, call.NewSession, &pid, run)) return run;
    run.Started = true;
    int64_t deadline = call.TimeLimitMS > 0 ? steadyNowMS() + call.TimeLimitMS : 0;
    // Our copies of the write ends must go, or the reads would never see the end.
    outWrite.reset();
    errWrite.reset();
    Stream streams[2] = {{std::move(outRead), &run.Out}, {std::move(errRead), &run.Err}};
    int status = 0;
    Reaped reaped = drain(streams, 2, deadline, call.Stop) ? reap(pid, deadline, call.Stop, &status)
                                                           : Reaped::GaveUp;
    if (reaped == Reaped::GaveUp) {
      killGroupAndReap(pid, &status);
      // What the tool wrote before it was ended may still wait in the pipes; it is kept. A
      // process that left the group could hold them open, so this reading has a short limit.
      drain(streams, 2, steadyNowMS() + kLeftOutputMS, {});
      if (call.Stop.stop_requested()) {
        run.Stopped = true;
        run.RunError = call.Tool + " was stopped";
        return run;
      }
      if (deadline == 0) {  // only a failed poll stops a run without a limit
        run.RunError = call.Tool + ": reading its output failed";
        return run;
      }
      run.TimedOut = true;
      run.RunError = call.Tool + " did not finish within " + secondsText(call.TimeLimitMS);
      return run;
    }
    if (reaped == Reaped::Lost) {
      run.RunError = call.Tool + ": cannot wait for it: " + SystemErrorText(errno);
      return run;
    }
    describeEnd(run, status);
    return run;
  }
};

ToolCall limitedCall(const std::string& tool, const std::vector<std::string>& args, bool combine) {
  return ToolCall{tool, args, combine, ToolTimeLimitMS(tool)};
}

}  // namespace

ToolRun StoppableRunner::Exec(const ToolCall& call) {
  ToolCall stoppable = call;
  stoppable.Stop = Locked(current_)->get_token();
  return inner_.Exec(stoppable);
}

void StoppableRunner::StopRunning() {
  Locked(current_)->request_stop();
}

void StoppableRunner::Resume() {
  Locked current(current_);
  if (current->stop_requested()) *current = std::stop_source{};
}

Runner& SystemRunner() {
  static PosixRunner runner;
  return runner;
}

ErrorKind ToolRunKind(const ToolRun& run) {
  if (run.Started) return ErrorKind::ToolFailed;
  return run.StartErrno != 0 ? SystemErrorKind(run.StartErrno) : ErrorKind::Invalid;
}

int64_t ToolTimeLimitMS(std::string_view tool) {
  return tool == kOsascript ? 0 : kToolTimeLimitMS;
}

Result<std::string> Runner::Run(const std::string& tool, const std::vector<std::string>& args) {
  return RunTool(*this, tool, args);
}

Result<std::string> RunTool(Runner& runner, const std::string& tool,
                            const std::vector<std::string>& args) {
  return ToolOutput(runner.Exec(limitedCall(tool, args, false)), tool);
}

Result<std::string> ToolOutput(ToolRun run, const std::string& tool) {
  if (run.ok()) return std::move(run.Out);
  std::string_view err = TrimSpace(run.Err);
  if (!err.empty()) return Fail(ToolRunKind(run), std::string(err));
  return Fail(ToolRunKind(run), run.RunError.empty() ? tool + ": failed" : run.RunError);
}

CommandText CommandOutput(Runner& runner, const std::string& tool,
                          const std::vector<std::string>& args) {
  ToolRun run = runner.Exec(limitedCall(tool, args, false));
  if (!run.ok()) return {};
  return CommandText{std::move(run.Out), true};
}

std::string RunIgnoringStatus(Runner& runner, const std::string& tool,
                              const std::vector<std::string>& args) {
  ToolRun run = runner.Exec(limitedCall(tool, args, false));
  return run.Started ? std::move(run.Out) : std::string();
}

Result<std::string> RunCombined(Runner& runner, const std::string& tool,
                                const std::vector<std::string>& args) {
  ToolRun run = runner.Exec(limitedCall(tool, args, true));
  if (run.ok()) return std::move(run.Out);
  return Fail(ToolRunKind(run), std::string(TrimSpace(run.Out)));
}

}  // namespace brelvane
