// The Linux system safety net (texts in core/system/rescue_linux.h): root's script, installed
// through the administrator step (the root helper; run directly when this process is root). It
// puts the saved DNS settings back, which on Linux always needs root, and removes itself once the
// program is gone (its files are written by the helper itself, from checked values, and only when
// their text changes). The user net lives in protection_user_net_linux.cc.
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/files.h"
#include "core/base/log.h"
#include "core/engine/protection_control.h"
#include "core/system/rescue.h"
#include "core/system/rescue_linux.h"
#include "core/system/root_helper.h"

namespace brelvane {

namespace {

std::string systemScriptPath(const Platform& platform) {
  return platform.systemScriptPath == Platform::kSystemScriptPath ? kLinuxSystemRescueScriptPath
                                                                  : platform.systemScriptPath;
}

bool runsAsRoot(const Platform& platform) {
  return platform.effectiveUserId() == 0;
}

// Runs one request of the helper: directly when this process is root (no prompt needed), else
// through pkexec. Run directly, it gets none of the variables that name a pkexec or sudo caller:
// a copy that pkexec started as root inherited PKEXEC_UID, which would speak for its request.
Result<void> runHelper(Runner& runner, const Platform& platform, HelperGroup group,
                       const std::vector<HelperStep>& steps) {
  const LinuxDnsPaths& paths = platform.sysDns.linuxPaths;
  if (!runsAsRoot(platform)) return RunAdminStep(runner, paths, group, steps);
  ToolCall call;
  call.Tool = HelperPath(paths);
  call.Args = HelperArgv(group, steps);
  call.CombineOutput = true;
  call.TimeLimitMS = kToolTimeLimitMS;
  call.UnsetEnvironment = kHelperCallerVariables;
  ToolRun run = runner.Exec(call);
  if (run.ok()) return Ok();
  // Every logged failure carries a reason, also when the helper printed none.
  const std::string_view said = TrimSpace(run.Out);
  return Fail(ToolRunKind(run), said.empty() ? call.Tool + " failed" : std::string(said));
}

}  // namespace

Result<void> ProtectionControl::installLinuxSystemRescue() {
  Result<std::string> exe = platform_.executablePath();
  BV_RETURN_IF_ERROR(exe);
  Result<std::vector<Adapter>> saved = SavedOriginals(settings_);
  BV_RETURN_IF_ERROR(saved);
  Result<DnsExtras> extras = LoadDnsExtras(settings_);
  BV_RETURN_IF_ERROR(extras);
  const LinuxDnsPaths& paths = platform_.sysDns.linuxPaths;

  SystemNetPlan plan;
  plan.Port = port_;
  plan.Program = *exe;
  plan.Setup = sysdns_.Support().Setup;
  plan.Saved = *saved;
  plan.Flags = extras->Flags;
  // The helper writes the script from what it reads back of the request: the same text is
  // compared here, so a value it leaves out never makes every apply prompt again.
  plan.Owner = platform_.userId();  // this user's Brelvane, as the helper checks (HelperOwner)
  const HelperStep step = SafetyNetInstallStep(plan);
  std::optional<SystemNetPlan> sent = SafetyNetPlanOf(step.Args);
  if (!sent) return Fail(ErrorKind::Invalid, "the safety net's request would be refused");
  SystemNetPaths files;
  files.Systemd = PathExists(kSystemdRunningMarker);
  if (FileHolds(systemScriptPath(platform_), SystemNetScript(*sent, files, paths))) return Ok();
  return runHelper(runner_, platform_, HelperGroup::SafetyNet, {step});
}

bool ProtectionControl::linuxSystemNetInstalled() const {
  return PathExists(systemScriptPath(platform_));
}

Result<void> ProtectionControl::removeLinuxSystemRescue(bool promptAllowed) {
  if (!linuxSystemNetInstalled()) return Ok();
  if (!runsAsRoot(platform_) && !promptAllowed) {
    return Fail(ErrorKind::NeedsApproval, kPermissionNeededError);
  }
  return runHelper(runner_, platform_, HelperGroup::Dns, {SafetyNetRemoveStep()});
}

bool ProtectionControl::linuxSystemNetCorrects() const {
  if (platform_.sysDns.tools != SysDnsTools::Linux || !linuxSystemNetInstalled()) return false;
  std::optional<std::string> script = ReadWholeFile(systemScriptPath(platform_));
  return script && script->find(" dns resolv-conf-repoint ") != std::string::npos;
}

}  // namespace brelvane
