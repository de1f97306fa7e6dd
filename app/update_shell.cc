/*
 * Installs an offered update and runs the periodic update check. installUpdate holds a
 * process-wide flag for its whole run. It checks again, finds the bundle from the executable,
 * downloads beside it, restores the DNS settings, swaps the bundle, removes the unpacked folder
 * and starts a detached relaunch helper. Last, it hands the quit to a thread of its own.
 * checkForUpdates loops on the engine's clock and raises an alert for each newer version it finds.
 */
#include "app/update_shell.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>

#include "core/base/files.h"
#include "core/base/log.h"
#include "core/engine/engine.h"
#include "core/system/runner.h"
#include "core/update/check.h"
#include "core/update/swap.h"

namespace brelvane {

namespace {

// One deadline, made at the start of the install, bounds both the manifest check and the download.
constexpr auto kInstallLimit = std::chrono::seconds(900);
constexpr auto kCheckLimit = std::chrono::seconds(60);
// 24 hours in milliseconds: 24 × 60 × 60 × 1000 = 86,400,000.
constexpr int64_t kCheckIntervalMS = 24LL * 60 * 60 * 1000;
constexpr const char* kReplaceError = "couldn’t replace the app";

// Opens the bundle $0 two seconds later, in the menu bar.
constexpr const char* kMacRelaunchScript = "sleep 2; /usr/bin/open -a \"$0\" --args --background";
// Waits until the process whose id is $1 has ended (at most 30 s), then starts the program $0
// with "--background". Paths and ids reach the shell only as arguments, never as script text.
constexpr const char* kRelaunchScript =
    "i=0; while kill -0 \"$1\" 2>/dev/null && [ \"$i\" -lt \"$2\" ]; do "
    "sleep 0.1; i=$((i+1)); done; exec \"$0\" --background";

std::atomic<bool> installing{false};

// Clears the install flag on every way out.
struct InstallSlot {
  // exchange returns the old value, so only the caller that finds it false takes the slot. A
  // second, concurrent install sees true and is refused, and its destructor leaves the first one's
  // flag alone.
  bool taken = !installing.exchange(true);
  ~InstallSlot() {
    if (taken) installing.store(false);
  }
};

void removeFolder(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

Result<void> startRelaunch(Runner& runner, HostOS os, const std::string& bundle) {
  const ToolRun run = runner.Exec(RelaunchCall(os, bundle, ::getpid()));
  if (!run.Started)
    return Fail(ToolRunKind(run),
                run.RunError.empty() ? "the new copy could not start" : run.RunError);
  return Ok();
}

}  // namespace

ToolCall RelaunchCall(HostOS os, const std::string& bundle, int pid) {
  ToolCall call;
  call.Tool = "/bin/sh";
  if (os == HostOS::MacOS) {
    call.Args = {"-c", kMacRelaunchScript, bundle};
  } else {
    // The last argument is the script's count of 0.1 s checks: 30 × 10 = 300 checks, about 30 s.
    // The pid lets the script poll with kill -0 until this process is gone.
    call.Args = {"-c", kRelaunchScript, bundle + "/Contents/MacOS/brelvane", std::to_string(pid),
                 std::to_string(kRelaunchWaitSeconds * 10)};
  }
  call.Detached = true;
  return call;
}

Result<std::string> bundlePath(const std::function<Result<std::string>()>& executablePath) {
  Result<std::string> exe = executablePath();
  if (!exe) return exe;
  std::string resolved;
  // realpath with a null buffer allocates the result, hence the free; on failure, resolved stays
  // empty.
  if (char* real = ::realpath(exe->c_str(), nullptr)) {
    resolved = real;
    ::free(real);
  }
  // An empty path (links that do not resolve) ends up as "." and fails the test below.
  std::filesystem::path bundle = std::filesystem::path(resolved.empty() ? "." : resolved);
  // From /A/X.app/Contents/MacOS/exe, three parents give /A/X.app, which passes the suffix test.
  for (int i = 0; i < 3; i++) bundle = bundle.parent_path();
  const std::string path = bundle.string();
  if (!path.ends_with(".app")) return Fail(ErrorKind::Invalid, kNotAnAppError);
  return path;
}

Result<void> installUpdate(Engine& engine, const UpdateShellOptions& options) {
  InstallSlot slot;
  if (!slot.taken) return Fail(ErrorKind::Busy, kInstallRunningError);
  const Deadline deadline = Deadline::In(kInstallLimit);

  Result<std::optional<UpdateManifest>> offer = CheckForUpdate(deadline, options.config);
  BV_RETURN_IF_ERROR(offer);
  if (!offer->has_value()) {
    // No newer version means the running one is current, so its update alerts are cleared before
    // reporting that.
    engine.alerts().ClearInstalledUpdateAlerts(kAppVersion);
    return Fail(ErrorKind::Exists, kUpToDateError);
  }
  const UpdateManifest& manifest = **offer;

  Result<std::string> bundle = bundlePath(
      options.executablePath ? options.executablePath : engine.platform().executablePath);
  BV_RETURN_IF_ERROR(bundle);

  Result<std::string> fresh = DownloadUpdate(deadline, manifest, FolderOf(*bundle), options.config);
  BV_RETURN_IF_ERROR(fresh);
  const std::string unpacked = FolderOf(*fresh);

  // A failed restore does not stop the install: the next start applies protection again.
  engine.protection().RestoreForQuit(true);

  Result<void> replaced = ReplaceApp(*bundle, *fresh);
  // The unpacked folder is removed whether the swap worked or not.
  removeFolder(unpacked);
  if (!replaced) return WithContext(replaced.failure(), kReplaceError);

  Runner& runner = options.runner ? *options.runner : *engine.platform().runner;
  if (Result<void> started = startRelaunch(runner, options.os, *bundle); !started) return started;

  Logf("installed %s, restarting", manifest.Version.c_str());
  // Quitting on another thread lets this function return Ok to its caller before the process ends.
  if (options.quit) std::thread(options.quit).detach();
  return Ok();
}

void checkForUpdates(std::stop_token stop, Engine& engine, const UpdateShellOptions& options) {
  if (!options.config.configured()) return;
  engine.alerts().ClearInstalledUpdateAlerts(kAppVersion);
  do {
    Result<std::optional<UpdateManifest>> offer =
        CheckForUpdate(Deadline::In(kCheckLimit, stop), options.config);
    if (offer.ok() && offer->has_value()) {
      const std::string& version = (*offer)->Version;
      // A failed check raises nothing and simply waits for the next round.
      engine.alerts().Alert("update", "Brelvane " + version + " is ready to install",
                            kUpdateAlertDetail, std::nullopt, "update:" + version);
    }
  } while (engine.clock().Sleep(stop, kCheckIntervalMS));
}

}  // namespace brelvane
