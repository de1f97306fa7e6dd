// The command bridge: the one operation through which the window's page reaches the backend.
// `App::Call` takes a command name and the JSON text of an argument object and answers with the
// JSON text of the reply, or an error whose text the page shows.
//
// Arguments are decoded strictly before anything runs: every typed key that is present must hold
// a value of its type (integers as JSON integers within range, texts as strings, lists as arrays
// of strings); a bad one fails the call with "bad <key> for <command>: <why>", also for commands
// that do not read that key. Null or an absent key leaves the default. Each command is then one
// call of the engine, its store or a shell hook; records are written with the member names the
// interface reads.
//
// The bridge keeps no state between calls: each call runs on a thread of the kit's own, so calls
// may overlap, and every object it calls takes its own locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace brelvane {

class Engine;
class BridgeArgs;
struct BridgeReply;

// What the bridge needs of the desktop shell.
class ShellHooks {
 public:
  virtual ~ShellHooks() = default;
  // Start at login follows the protection wish (unless automatic setup is off). A failure is
  // only logged by the shell, so nothing is returned. Called before the change.
  virtual void syncAutostart(bool on) = 0;
  // Called once a change of protection has ended: where start at login is kept only while
  // protection is active (Linux), the shell writes or removes it now.
  virtual void protectionSettled() {}
  // Installs the downloaded update. A successful install ends the process; otherwise the error.
  virtual Result<void> installUpdate() = 0;
  // Wakes the menu-bar item's refresh. Never blocks: a wake-up already pending absorbs this one.
  virtual void refreshTray() = 0;
};

// Seams of the bridge, with the real behaviour as the default.
struct BridgeOptions {
  // Reads an environment variable ("BRELVANE_START_VIEW"); nullopt when unset. When empty, the
  // engine's platform seam is used.
  std::function<std::optional<std::string>(const char* name)> environment;
  // Waits before "site_test_hits" reads, so the last queries of the test are logged. When empty,
  // the thread sleeps.
  std::function<void(int64_t ms)> sleep;
  // Replies longer than this fail with kReplyTooLargeError instead of reaching the page.
  size_t maxReplyBytes = size_t{64} << 20;
};

inline constexpr const char* kReplyTooLargeError = "the reply is too large";

// The bound object of the page: `main.App.Call(command, argsText)`.
class App {
 public:
  App(Engine& engine, ShellHooks& shell, BridgeOptions options = {});

  // The reply's JSON text, or the error text for the page.
  Result<std::string> Call(std::string_view command, std::string_view argsText);

 private:
  // Decodes the typed arguments, looks the command up and carries it out: the reply's value.
  Result<BridgeReply> dispatch(std::string_view command, const BridgeArgs& args);

  Engine& engine_;
  ShellHooks& shell_;
  BridgeOptions options_;
};

}  // namespace brelvane
