#include "core/system/runner.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace brelvane {
namespace {

ToolRun sh(const std::string& script, int64_t limitMS = 10'000, bool combine = false) {
  return SystemRunner().Exec(ToolCall{"/bin/sh", {"-c", script}, combine, limitMS});
}

TEST(SystemRunner, KeepsOutputAndErrorApartAndUntrimmed) {
  ToolRun run = sh("printf '  out\\n'; printf ' err \\n' >&2");
  EXPECT_TRUE(run.ok());
  EXPECT_EQ(run.Out, "  out\n");
  EXPECT_EQ(run.Err, " err \n");
  EXPECT_EQ(run.ExitStatus, 0);
}

TEST(SystemRunner, ArgumentsAreNotReadByAShell) {
  ToolRun run = SystemRunner().Exec(ToolCall{"/bin/echo", {"$HOME", "a;b", "'q'"}});
  EXPECT_EQ(run.Out, "$HOME a;b 'q'\n");
}

TEST(SystemRunner, ReportsExitStatusAndSignal) {
  ToolRun failed = sh("echo partial; exit 3");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.ExitStatus, 3);
  EXPECT_EQ(failed.RunError, "exit status 3");
  EXPECT_EQ(failed.Out, "partial\n");

  ToolRun killed = sh("kill -TERM $$");
  EXPECT_FALSE(killed.ok());
  EXPECT_EQ(killed.Signal, 15);
}

// The kind tells a tool that is not there from one that ran and failed.
TEST(SystemRunner, RefusesRelativeAndMissingTools) {
  ToolRun relative = SystemRunner().Exec(ToolCall{"sh", {"-c", "true"}});
  EXPECT_FALSE(relative.Started);
  EXPECT_EQ(relative.RunError, "sh: not an absolute path");
  EXPECT_EQ(ToolRunKind(relative), ErrorKind::Invalid);

  ToolRun missing = SystemRunner().Exec(ToolCall{"/nonexistent/networksetup", {}});
  EXPECT_FALSE(missing.Started);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.RunError, "/nonexistent/networksetup: No such file or directory");
  EXPECT_EQ(ToolRunKind(missing), ErrorKind::NotFound);

  ToolRun notATool = SystemRunner().Exec(ToolCall{"/dev/null", {}});
  EXPECT_FALSE(notATool.Started);
  EXPECT_EQ(ToolRunKind(notATool), ErrorKind::Denied);
  EXPECT_EQ(ToolRunKind(sh("exit 3")), ErrorKind::ToolFailed);
}

TEST(SystemRunner, StandardInputIsEmpty) {
  ToolRun run = SystemRunner().Exec(ToolCall{"/bin/cat", {}, false, 5'000});
  EXPECT_TRUE(run.ok());
  EXPECT_EQ(run.Out, "");
}

// A tool that fills both pipes would stall for ever if they were read one after the other.
TEST(SystemRunner, DrainsBothPipesTogether) {
  ToolRun run =
      sh("head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; "
         "head -c 1000000 /dev/zero");
  EXPECT_TRUE(run.ok()) << run.RunError;
  EXPECT_EQ(run.Out.size(), 2'000'000u);
  EXPECT_EQ(run.Err.size(), 1'000'000u);
}

TEST(SystemRunner, CombinedOutputSharesOnePipe) {
  ToolRun run = sh("echo one; echo two >&2; echo three", 10'000, true);
  EXPECT_EQ(run.Out, "one\ntwo\nthree\n");
  EXPECT_EQ(run.Err, "");
}

// The variables a call drops are gone from the tool's environment, by whole name only; the
// rest is passed on.
TEST(SystemRunner, DropsTheNamedVariablesOnly) {
  setenv("PKEXEC_UID", "1000", 1);
  setenv("PKEXEC_UIDX", "kept", 1);
  setenv("SUDO_UID", "1002", 1);
  ToolCall call{"/bin/sh", {"-c", "echo \"${PKEXEC_UID-unset} $PKEXEC_UIDX ${SUDO_UID-unset}\""}};
  call.TimeLimitMS = 5'000;
  ToolRun kept = SystemRunner().Exec(call);
  call.UnsetEnvironment = {"PKEXEC_UID", "SUDO_UID"};
  ToolRun dropped = SystemRunner().Exec(call);
  unsetenv("PKEXEC_UID");
  unsetenv("PKEXEC_UIDX");
  unsetenv("SUDO_UID");
  EXPECT_EQ(kept.Out, "1000 kept 1002\n");
  EXPECT_EQ(dropped.Out, "unset kept unset\n");
}

TEST(SystemRunner, InheritsNoDescriptorOfOurs) {
  int plain = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(plain, 0);
  int high = fcntl(plain, F_DUPFD, 200);
  ASSERT_GE(high, 200);
  ToolRun run = SystemRunner().Exec(ToolCall{"/bin/ls", {"/proc/self/fd"}, false, 5'000});
  close(plain);
  close(high);
  ASSERT_TRUE(run.ok()) << run.RunError;
  // 0-2 and the descriptor ls opens to read the folder.
  EXPECT_EQ(run.Out, "0\n1\n2\n3\n");
}

// The limit counts from the start, so /bin/sh's own start-up and its echo must fit in it: on a
// loaded machine under a sanitizer that alone took more than 300 ms, so the limit is 1.5 s.
constexpr int kShortLimitMS = 1500;

TEST(SystemRunner, TimeLimitEndsTheToolAndWhatItStarted) {
  auto start = std::chrono::steady_clock::now();
  // The background sleep keeps the pipes open; only ending the whole group lets the run end.
  ToolRun run = sh("sleep 30 & echo started; sleep 30", kShortLimitMS);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(run.TimedOut);
  EXPECT_FALSE(run.ok());
  EXPECT_EQ(run.Out, "started\n");
  EXPECT_EQ(run.RunError, "/bin/sh did not finish within 1500 ms");
  EXPECT_LT(took, std::chrono::seconds(10));
}

// pkexec's way: a session of its own (so no controlling terminal), still ended whole at the limit.
TEST(SystemRunner, NewSessionLeadsItsOwnSessionAndStillHasALimit) {
  ToolCall call{"/bin/sh", {"-c", "echo $$; cut -d' ' -f6 /proc/$$/stat"}};
  call.NewSession = true;
  ToolRun run = SystemRunner().Exec(call);
  ASSERT_TRUE(run.ok()) << run.RunError;
  const size_t newline = run.Out.find('\n');
  EXPECT_EQ(run.Out.substr(newline + 1), run.Out.substr(0, newline + 1));  // session id == pid

  call.Args = {"-c", "sleep 30 & echo started; sleep 30"};
  call.TimeLimitMS = kShortLimitMS;
  auto start = std::chrono::steady_clock::now();
  run = SystemRunner().Exec(call);
  EXPECT_TRUE(run.TimedOut);
  EXPECT_EQ(run.Out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A quit ends an administrator step still waiting at its prompt: the stoppable runner's stop ends
// the tool (its own session, with what it started) under way and every one started until Resume;
// after that, runs go on as usual.
TEST(StoppableRunner, StopEndsTheRunsUnderWayUntilResumed) {
  StoppableRunner runner(SystemRunner());
  ToolCall call{"/bin/sh", {"-c", "sleep 30 & echo waiting; sleep 30"}};
  call.NewSession = true;
  call.TimeLimitMS = 60'000;
  const auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    runner.StopRunning();
  });
  ToolRun run = runner.Exec(call);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(run.Stopped);
  EXPECT_FALSE(run.TimedOut);
  EXPECT_FALSE(run.ok());
  EXPECT_EQ(run.Out, "waiting\n");
  EXPECT_EQ(run.RunError, "/bin/sh was stopped");

  EXPECT_TRUE(runner.Exec(ToolCall{"/bin/true", {}}).Stopped) << "stopped until resumed";
  runner.Resume();
  EXPECT_TRUE(runner.Exec(ToolCall{"/bin/true", {}}).ok());
}

TEST(SystemRunner, PassesTheEnvironment) {
  setenv("BRELVANE_RUNNER_TEST", "here", 1);
  EXPECT_EQ(sh("printf %s \"$BRELVANE_RUNNER_TEST\"").Out, "here");
  unsetenv("BRELVANE_RUNNER_TEST");
}

TEST(SystemRunner, ADetachedToolIsNotWaitedFor) {
  char pattern[] = "/tmp/runner-detached-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string marker = dir + "/ended";
  ToolCall call{"/bin/sh", {"-c", "sleep 0.5; : > \"$0\"", marker}};
  call.Detached = true;
  ToolRun run = SystemRunner().Exec(call);
  EXPECT_TRUE(run.ok()) << run.RunError;
  EXPECT_NE(access(marker.c_str(), F_OK), 0);  // returned while the tool still runs
  bool ended = false;
  for (int i = 0; i < 500 && !ended; i++) {
    ended = access(marker.c_str(), F_OK) == 0;
    usleep(10'000);
  }
  EXPECT_TRUE(ended);
  unlink(marker.c_str());
  rmdir(dir.c_str());
}

// A runner that answers every call with one prepared run and keeps the call.
class CannedRunner : public Runner {
 public:
  explicit CannedRunner(ToolRun run) : run_(std::move(run)) {}
  ToolRun Exec(const ToolCall& call) override {
    last = call;
    ToolRun run = run_;
    if (call.CombineOutput) {
      run.Out += run.Err;
      run.Err.clear();
    }
    return run;
  }
  ToolCall last;

 private:
  ToolRun run_;
};

ToolRun ended(int status, std::string out, std::string err) {
  ToolRun run;
  run.Started = true;
  run.ExitStatus = status;
  run.Out = std::move(out);
  run.Err = std::move(err);
  if (status != 0) run.RunError = "exit status " + std::to_string(status);
  return run;
}

TEST(WaysOfRunning, StandardOutputWithTrimmedErrorText) {
  CannedRunner ok(ended(0, " list \n", "warning\n"));
  Result<std::string> good = RunTool(ok, "/usr/sbin/networksetup", {"-listallnetworkservices"});
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, " list \n");

  CannedRunner withErr(ended(4, "dropped", "\n  ** Error: bad \n"));
  Result<std::string> failed = RunTool(withErr, "/usr/sbin/networksetup", {});
  EXPECT_EQ(failed.error(), "** Error: bad");
  EXPECT_EQ(failed.kind(), ErrorKind::ToolFailed);
  CannedRunner blankErr(ended(4, "dropped", " \n"));
  EXPECT_EQ(blankErr.Run("/usr/sbin/networksetup", {}).error(), "exit status 4");
  CannedRunner notStarted(
      ToolRun{.RunError = "/x: No such file or directory", .StartErrno = ENOENT});
  Result<std::string> missing = RunTool(notStarted, "/x", {});
  EXPECT_EQ(missing.error(), "/x: No such file or directory");
  EXPECT_EQ(missing.kind(), ErrorKind::NotFound);
}

TEST(WaysOfRunning, OutputAndSuccessFlag) {
  CannedRunner failing(ended(1, "partial table\n", "err"));
  CommandText text = CommandOutput(failing, "/sbin/route", {"-n", "get", "default"});
  EXPECT_FALSE(text.Ok);
  EXPECT_EQ(text.Out, "");
  EXPECT_EQ(RunIgnoringStatus(failing, "/usr/sbin/arp", {"-an"}), "partial table\n");
  CannedRunner notStarted(ToolRun{});
  EXPECT_EQ(RunIgnoringStatus(notStarted, "/usr/sbin/arp", {"-an"}), "");
  CannedRunner working(ended(0, "out\n", ""));
  EXPECT_TRUE(CommandOutput(working, "/sbin/route", {}).Ok);
  EXPECT_EQ(CommandOutput(working, "/sbin/route", {}).Out, "out\n");
}

TEST(WaysOfRunning, CombinedOutputIsTheErrorText) {
  CannedRunner failing(ended(5, "Bootstrap ", "failed: 5\n"));
  Result<std::string> run = RunCombined(failing, "/bin/launchctl", {"bootstrap"});
  EXPECT_TRUE(failing.last.CombineOutput);
  EXPECT_EQ(run.error(), "Bootstrap failed: 5");
  EXPECT_EQ(run.kind(), ErrorKind::ToolFailed);
  CannedRunner silent(ended(3, "", ""));
  Result<std::string> empty = RunCombined(silent, "/bin/launchctl", {"bootout"});
  EXPECT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "");
}

TEST(WaysOfRunning, EveryToolButTheAppleScriptRunnerHasATimeLimit) {
  CannedRunner runner(ended(0, "", ""));
  (void)RunTool(runner, "/usr/sbin/networksetup", {});
  EXPECT_EQ(runner.last.TimeLimitMS, 60'000);
  (void)RunCombined(runner, "/bin/launchctl", {});
  EXPECT_EQ(runner.last.TimeLimitMS, 60'000);
  (void)CommandOutput(runner, "/usr/sbin/system_profiler", {});
  EXPECT_EQ(runner.last.TimeLimitMS, 60'000);
  (void)RunTool(runner, "/usr/bin/osascript", {"-e", "x"});
  EXPECT_EQ(runner.last.TimeLimitMS, 0);
  (void)RunCombined(runner, "/usr/bin/osascript", {"-e", "x"});
  EXPECT_EQ(runner.last.TimeLimitMS, 0);
}

}  // namespace
}  // namespace brelvane
