// The Linux system safety net (texts in core/system/rescue_linux.h): root's script, installed
// through the administrator step (the root helper; run directly when this process is root). It
// puts the saved DNS settings back, which on Linux always needs root, and removes itself once the
// program is gone. It is written only when its text changes. The user net lives in
// engine_user_net_linux.cc.
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/files.h"
#include "core/base/log.h"
#include "core/engine/engine.h"
#include "core/system/rescue.h"
#include "core/system/rescue_linux.h"
#include "core/system/root_helper.h"

namespace brelvane {

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool unchanged(const std::string& path, const std::string& text) {
  std::optional<std::string> onDisk = ReadWholeFile(path);
  return onDisk && *onDisk == text;
}

std::string helperPath(const LinuxDnsPaths& paths) {
  return paths.helper.empty() ? DefaultHelperPath() : paths.helper;
}

// Which program the net watches, how it probes it and how long it waits.
LinuxRescueConfig netConfig(std::string exe, std::string helper, uint16_t port,
                            uint32_t waitSeconds) {
  LinuxRescueConfig config;
  config.Exe = std::move(exe);
  config.Helper = std::move(helper);
  config.Port = port;
  config.WaitSeconds = waitSeconds;
  return config;
}

}  // namespace

Result<void> Engine::installLinuxSystemRescue() {
  Result<std::string> exe = platform_.executablePath();
  BV_RETURN_IF_ERROR(exe);
  Result<std::vector<Adapter>> saved = SavedOriginals(*store_);
  BV_RETURN_IF_ERROR(saved);
  Result<DnsExtras> extras = LoadDnsExtras(*store_);
  BV_RETURN_IF_ERROR(extras);
  const LinuxDnsPaths& paths = platform_.sysDns.linuxPaths;
  const bool systemd = exists(kSystemdRunningMarker);
  const std::string script = platform_.systemScriptPath == Platform::kSystemScriptPath
                                 ? kLinuxSystemRescueScriptPath
                                 : platform_.systemScriptPath;

  LinuxRescueConfig config = netConfig(*exe, helperPath(paths), port_, kSystemRescueWaitSeconds);
  config.Restore = LinuxRestoreShell(sysdns_.Support().Setup, *saved, *extras, paths);
  const std::string units = kLinuxSystemUnitFolder;
  config.OwnFiles = {script};
  if (systemd) {
    config.OwnFiles.push_back(JoinPath(units, std::string(kLinuxRescueName) + ".service"));
    config.OwnFiles.push_back(JoinPath(units, std::string(kLinuxRescueName) + ".timer"));
  } else {
    config.OwnFiles.push_back(kLinuxSystemCronPath);
  }
  config.Unschedule = SystemUnscheduleLine(systemd);
  const std::string text = LinuxRescueScript(config);
  if (unchanged(script, text)) return Ok();

  const std::vector<HelperStep> steps = {SafetyNetInstallStep(text)};
  if (::geteuid() == 0) {
    // Root needs no prompt: the helper runs directly.
    std::vector<std::string> args = HelperArgv(HelperGroup::SafetyNet, steps);
    Result<std::string> ran = RunCombined(*platform_.runner, helperPath(paths), args);
    BV_RETURN_IF_ERROR(ran);
    return Ok();
  }
  return RunAdminStep(*platform_.runner, paths, HelperGroup::SafetyNet, steps);
}

}  // namespace brelvane
