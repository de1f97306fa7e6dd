// Stateful stand-ins for the macOS tools the system runs: networksetup, osascript, launchctl, id,
// route, arp, ndp and system_profiler. One FakeWorld holds what they print and what they change;
// RunFakeTool plays one tool against it. Two ways to use them:
//   - in-process: FakeToolRunner is a Runner whose tools act on a FakeWorld in memory;
//   - as programs: the fake_<tool> executables (built beside the tests) load the world from
//     $BRELVANE_FAKE_TOOLS_DIR/world.json, act, and save it back, so real shell scripts can run
//     against them. SaveFakeWorld/LoadFakeWorld let a test prepare and inspect that folder.
// Every call is recorded (tool name and arguments) so tests can check what ran.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/system/runner.h"

namespace brelvane::fakes {

inline constexpr const char* kFakeToolsDirEnv = "BRELVANE_FAKE_TOOLS_DIR";

// How a change of a service's DNS servers behaves.
enum class SetMode {
  Works,      // the servers change
  Refused,    // fails with a non-zero status (plain runs: needs an administrator)
  Unchanged,  // exits 0 but changes nothing
};

struct FakeService {
  std::string Name;
  bool Enabled = true;
  std::vector<std::string> DNS;  // empty: none set (automatic)
  bool Readable = true;          // -getdnsservers fails when false
  SetMode PlainSet = SetMode::Works;
  SetMode AdminSet = SetMode::Works;
};

enum class PromptAnswer { Accept, Cancel };

struct FakeCall {
  std::string Tool;  // base name: "networksetup", "osascript", ...
  std::vector<std::string> Args;
  bool Admin = false;  // a networksetup line run through an accepted administrator prompt
};

struct FakeWorld {
  // networksetup
  std::vector<FakeService> Services;
  bool ListFails = false;
  // osascript
  PromptAnswer Prompt = PromptAnswer::Accept;
  bool AdminCommandFails = false;          // an accepted prompt whose command fails
  std::vector<std::string> Prompts;        // prompt texts shown
  std::vector<std::string> AdminCommands;  // accepted commands that are not networksetup lines
  // launchctl
  std::set<std::string> Loaded;  // "gui/501/app.brelvane.rescue", "system/app..."
  bool BootstrapFails = false;
  // id
  int Uid = 501;
  std::string Groups = "staff everyone";
  bool IdFails = false;
  // route, arp, ndp, system_profiler: their output, or nullopt when the tool fails
  std::optional<std::string> Route;
  std::string Arp;
  int ArpStatus = 0;
  std::string Ndp;
  int NdpStatus = 0;
  std::optional<std::string> Profiler;

  std::vector<FakeCall> Calls;

  FakeService* Find(const std::string& name);
  // The DNS servers of a service (empty when unknown).
  std::vector<std::string> DNSOf(const std::string& name) const;
  // How many calls of the tool (and, when given, of its first argument) were made.
  int CountCalls(const std::string& tool, const std::string& firstArg = "") const;
};

struct FakeOutput {
  std::string Out;
  std::string Err;
  int Status = 0;
};

// Plays one tool (by base name) against the world and records the call. An unknown tool ends with
// status 127.
FakeOutput RunFakeTool(FakeWorld& world, const std::string& tool,
                       const std::vector<std::string>& args);

// The world as JSON text and back (a text that does not decode gives an empty world).
std::string FakeWorldJson(const FakeWorld& world);
FakeWorld FakeWorldFromJson(const std::string& text);
// world.json in the folder.
bool SaveFakeWorld(const std::string& folder, const FakeWorld& world);
FakeWorld LoadFakeWorld(const std::string& folder);

// The fake executable's body: load the folder named by BRELVANE_FAKE_TOOLS_DIR under a file lock,
// run the tool, save, print, and return the exit status.
int FakeToolMain(const std::string& tool, int argc, char** argv);

// A Runner whose tools are the fakes, acting on World. Tools are told apart by the base name of
// the path, so any absolute path reaches its fake. BeforeRun, when set, is called (without the
// lock) before each run, so a test can slow a tool down or change the world in between.
class FakeToolRunner : public Runner {
 public:
  ToolRun Exec(const ToolCall& call) override;

  // Access to the world under the runner's lock.
  template <class F>
  auto With(F&& f) {
    std::lock_guard lock(mu_);
    return f(world_);
  }
  FakeWorld Snapshot() {
    std::lock_guard lock(mu_);
    return world_;
  }
  std::function<void(const ToolCall&)> BeforeRun;

 private:
  std::mutex mu_;
  FakeWorld world_;
};

// The words of a shell command line as /bin/sh would split them for the simple forms our scripts
// use (blanks, single quotes, backslash escapes, double quotes without expansions); commands are
// separated at ";" outside quotes. Used by the fake osascript to run "do shell script" text.
std::vector<std::vector<std::string>> SplitShellCommands(const std::string& text);

// The shell command and prompt of "do shell script "..." with prompt "..." with administrator
// privileges", with the AppleScript escapes undone; false when the text has another form.
bool ParseAdminAppleScript(const std::string& script, std::string* command, std::string* prompt);

}  // namespace brelvane::fakes
