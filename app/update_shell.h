// The shell's side of updates: the daily check that raises the "update" alert, and the install
// that the bridge's "install_update" and a second launch's "--install-update" start.
//
// An install either completes or leaves the running copy as it was: it checks the manifest
// again, downloads and verifies the archive and unpacks it beside the running bundle, puts the
// computer's DNS settings back, swaps the bundles, starts a helper that waits for this process to
// end (at most 30 s) and then starts the new copy with "--background", and finally asks the
// application to quit. Only one install runs at a time.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "core/base/host_os.h"
#include "core/base/result.h"
#include "core/update/config.h"

namespace brelvane {

class Engine;
class Runner;
struct ToolCall;

inline constexpr const char* kUpToDateError = "You already have the latest version";
inline constexpr const char* kNotAnAppError = "this copy isn't running from an app";
inline constexpr const char* kInstallRunningError = "an update is already being installed";
inline constexpr const char* kUpdateAlertDetail = "It includes fixes and new protection";
// How long the relaunch helper waits for this process to end before it starts the new copy.
inline constexpr int kRelaunchWaitSeconds = 30;

struct UpdateShellOptions {
  UpdateConfig config = BuildUpdateConfig();
  // Runs the relaunch helper; null: the engine's runner.
  Runner* runner = nullptr;
  // The running executable's path; empty: the engine's platform seam.
  std::function<Result<std::string>()> executablePath;
  // Which relaunch the install schedules.
  HostOS os = kHostOS;
  // Allows the quit and asks the application to quit; called on a thread of its own once the
  // new copy is in place and its start is scheduled.
  std::function<void()> quit;
};

// The running bundle: three folders above the executable (links resolved), when its name ends in
// ".app".
Result<std::string> bundlePath(const std::function<Result<std::string>()>& executablePath);

// The detached command that starts the new copy with "--background" once this one is gone. macOS:
// the system's "open" two seconds later, on the bundle. Linux: a shell that waits for this
// process (pid) to end, at most kRelaunchWaitSeconds, then starts the bundle's executable.
ToolCall RelaunchCall(HostOS os, const std::string& bundle, int pid);

// Installs the offered update; on success the application is quitting when this returns.
Result<void> installUpdate(Engine& engine, const UpdateShellOptions& options);

// The update check thread: unless updates are set up returns at once; else dismisses the alerts
// of versions already installed, then checks at once and every 24 hours (on the engine's clock),
// raising the "update" alert for a newer version. Errors are ignored. Returns when stopped.
void checkForUpdates(std::stop_token stop, Engine& engine, const UpdateShellOptions& options);

}  // namespace brelvane
