// Running the system's tools. A tool is started by its absolute path with its arguments passed
// apart (never through a shell), with standard input from /dev/null and no descriptor of ours
// inherited; its standard output and standard error are drained together so neither pipe can fill
// up and stall it. A time limit, when given, ends the tool and everything it started.
//
// The Runner is the seam: code that runs tools takes a Runner, tests hand in a fake. On top of its
// one raw operation sit the three ways the callers read a run:
//   RunTool            standard output; on failure the trimmed standard error (or the run's own
//                      error text when that is empty) as the error text
//   CommandOutput      standard output and a success flag; RunIgnoringStatus: standard output
//                      whatever the exit status
//   RunCombined        standard output and standard error together; on failure that output,
//                      trimmed, is the error text (it may be empty)
// A failure's kind is ToolRunKind's: ToolFailed when the tool ran, NotFound when it is missing.
// All of them give every tool but the AppleScript runner (which waits for the user) a 60 s limit,
// so a hung tool cannot hold a caller's lock for ever.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/guarded.h"
#include "core/base/result.h"
#include "core/base/text.h"

namespace brelvane {

struct ToolCall {
  std::string Tool;               // absolute path
  std::vector<std::string> Args;  // passed as separate arguments
  bool CombineOutput = false;     // standard error into the same pipe as standard output
  int64_t TimeLimitMS = 0;        // 0: wait as long as the tool runs
  // Start it and return at once: it keeps this process's standard output and error, is never
  // waited for by the caller, and outlives this process (the relaunch after an update).
  bool Detached = false;
  // In a session of its own, without a controlling terminal (pkexec then asks the desktop's
  // authentication agent instead of the terminal).
  bool NewSession = false;
  // A stop request ends the tool and everything it started, as the time limit does, and the run
  // returns once it has ended (a tool that no longer is ours to end, pkexec's helper once it
  // runs as root, is waited for).
  std::stop_token Stop;
  // Variables of this process's environment the tool does not get (by name).
  std::vector<std::string> UnsetEnvironment;
};

struct ToolRun {
  bool Started = false;   // the tool was started
  int ExitStatus = -1;    // its exit status when it ended by itself
  int Signal = 0;         // the signal that ended it, if one did
  bool TimedOut = false;  // ended by us at the time limit
  bool Stopped = false;   // ended by us at a stop request
  std::string Out;        // standard output (with standard error when combined)
  std::string Err;        // standard error (empty when combined)
  std::string RunError;   // the run's own error text when it did not succeed
  int StartErrno = 0;     // the system's error when it could not be started (ENOENT: missing)

  bool ok() const { return Started && !TimedOut && !Stopped && Signal == 0 && ExitStatus == 0; }
};

// What went wrong in a run that did not succeed: ToolFailed when the tool was started (it failed,
// was ended or could not be waited for); else the kind of the system's error that kept it from
// starting (NotFound when the tool is missing), or Invalid for a call refused before that.
ErrorKind ToolRunKind(const ToolRun& run);

class Runner {
 public:
  virtual ~Runner() = default;
  virtual ToolRun Exec(const ToolCall& call) = 0;

  // The system-DNS controller's form: see RunTool.
  Result<std::string> Run(const std::string& tool, const std::vector<std::string>& args);
};

// The runner that starts the real tools (posix_spawn).
Runner& SystemRunner();

// A Runner over another whose runs can be stopped: StopRunning ends every tool started through it
// that has not ended yet (an administrator step waiting at its prompt), and every one started
// until Resume. A run ended so fails with Stopped set.
class StoppableRunner final : public Runner {
 public:
  explicit StoppableRunner(Runner& inner) : inner_(inner) {}
  ToolRun Exec(const ToolCall& call) override;
  void StopRunning();
  void Resume();

 private:
  Runner& inner_;
  Guarded<std::stop_source> current_;
};

// The AppleScript runner: it shows prompts and so runs without a time limit.
inline constexpr std::string_view kOsascript = "/usr/bin/osascript";
inline constexpr int64_t kToolTimeLimitMS = 60'000;
// The limit a tool gets: none for the AppleScript runner, else kToolTimeLimitMS.
int64_t ToolTimeLimitMS(std::string_view tool);

// Standard output; on failure the tool's trimmed standard error, or the run's own error text.
Result<std::string> RunTool(Runner& runner, const std::string& tool,
                            const std::vector<std::string>& args);
// The same reading of a run already made (for a caller that looks at its exit status first).
Result<std::string> ToolOutput(ToolRun run, const std::string& tool);

struct CommandText {
  std::string Out;
  bool Ok = false;
};
// The whole standard output and true when the tool ended with status 0; else "" and false.
CommandText CommandOutput(Runner& runner, const std::string& tool,
                          const std::vector<std::string>& args);
// Whatever standard output was collected, whatever the exit status ("" when it did not start).
std::string RunIgnoringStatus(Runner& runner, const std::string& tool,
                              const std::vector<std::string>& args);

// Standard output and error together; on failure that output, trimmed, is the error text.
Result<std::string> RunCombined(Runner& runner, const std::string& tool,
                                const std::vector<std::string>& args);

}  // namespace brelvane
