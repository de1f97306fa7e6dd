// The Linux safety net (texts in core/system/rescue_linux.h). The user net is the user's own
// script, scheduled by a systemd user unit with a timer where the user's service manager runs,
// else by two lines in the user's crontab: it relaunches the program and, once the program is
// gone, removes itself and the autostart entry. The system net is root's script, installed
// through the administrator step (the root helper; run directly when this process is root): it
// puts the saved DNS settings back, which on Linux always needs root, and removes itself once the
// program is gone (its files are written by the helper itself, from checked values). Files are
// written, and the schedule touched, only when their text changes.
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

constexpr const char* kProcessName = "brelvane";
constexpr uint32_t kUserWaitSeconds = 15;
constexpr mode_t kFileMode = 0644;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool unchanged(const std::string& path, const std::string& text) {
  std::optional<std::string> onDisk = ReadWholeFile(path);
  return onDisk && *onDisk == text;
}

// Writes the file unless it holds the text already; true when it was written.
Result<bool> writeIfChanged(const std::string& path, const std::string& text) {
  if (unchanged(path, text)) return false;
  BV_RETURN_IF_ERROR(MakeFolders(path.substr(0, path.rfind('/')), 0755));
  BV_RETURN_IF_ERROR(WriteFileAtomically(path, path + ".tmp", text, kFileMode));
  return true;
}

std::string helperPath(const LinuxDnsPaths& paths) {
  return paths.helper.empty() ? DefaultHelperPath() : paths.helper;
}

// Where the user net lives.
struct UserNet {
  std::string script;   // rescue.sh in the data folder
  std::string config;   // $XDG_CONFIG_HOME or ~/.config
  std::string service;  // <config>/systemd/user/brelvane-rescue.service
  std::string timer;
  std::string autostart;
  bool systemd = false;  // the user's service manager runs
};

}  // namespace

namespace {

UserNet userNet(const std::string& dataDir, const Platform& platform) {
  UserNet net;
  net.script = JoinPath(dataDir, "rescue.sh");
  std::optional<std::string> xdg = platform.environment("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty() && xdg->front() == '/') {
    net.config = *xdg;
  } else if (std::optional<std::string> home = platform.homeDir()) {
    net.config = JoinPath(*home, ".config");
  }
  const std::string units = JoinPath(net.config, "systemd/user");
  net.service = JoinPath(units, std::string(kLinuxRescueName) + ".service");
  net.timer = JoinPath(units, std::string(kLinuxRescueName) + ".timer");
  net.autostart = JoinPath(JoinPath(net.config, "autostart"), kAutostartEntryName);
  const std::string runtime = "/run/user/" + std::to_string(platform.userId());
  net.systemd = exists(JoinPath(runtime, "systemd/private"));
  return net;
}

// What both nets share: which program they watch, how they probe it and how long they wait.
LinuxRescueConfig netConfig(std::string exe, std::string helper, uint16_t port,
                            uint32_t waitSeconds, bool relaunch) {
  LinuxRescueConfig config;
  config.Exe = std::move(exe);
  config.Helper = std::move(helper);
  config.Port = port;
  config.WaitSeconds = waitSeconds;
  config.Relaunch = relaunch;
  config.Process = kProcessName;
  return config;
}

}  // namespace

Result<void> Engine::installLinuxRescue() {
  const UserNet net = userNet(dataDir_, platform_);
  if (net.config.empty()) return Fail(ErrorKind::NotFound, kNoHomeFolderError);
  Result<std::string> exe = platform_.executablePath();
  BV_RETURN_IF_ERROR(exe);
  const LinuxDnsPaths& paths = platform_.sysDns.linuxPaths;

  LinuxRescueConfig config = netConfig(*exe, helperPath(paths), port_, kUserWaitSeconds, true);
  config.OwnFiles = {net.script};
  if (net.systemd) {
    config.OwnFiles.push_back(net.service);
    config.OwnFiles.push_back(net.timer);
  }
  config.OwnFiles.push_back(net.autostart);
  config.Unschedule = UserUnscheduleLine(net.systemd);

  Result<bool> script = writeIfChanged(net.script, LinuxRescueScript(config));
  BV_RETURN_IF_ERROR(script);
  Runner& runner = *platform_.runner;
  if (net.systemd) {
    Result<bool> service = writeIfChanged(net.service, RescueServiceUnit(net.script));
    BV_RETURN_IF_ERROR(service);
    Result<bool> timer = writeIfChanged(net.timer, RescueTimerUnit());
    BV_RETURN_IF_ERROR(timer);
    if (!*script && !*service && !*timer) return Ok();
    BV_RETURN_IF_ERROR(RunCombined(runner, kSystemctl, {"--user", "daemon-reload"}));
    Result<std::string> enabled =
        RunCombined(runner, kSystemctl,
                    {"--user", "enable", "--now", std::string(kLinuxRescueName) + ".timer"});
    BV_RETURN_IF_ERROR(enabled);
    return Ok();
  }

  // cron: our two lines in the user's crontab, the user's own lines kept.
  CommandText current = CommandOutput(runner, kCrontab, {"-l"});
  const std::string before = current.Ok ? current.Out : "";
  const std::string wanted = WithoutRescueCronLines(before) + RescueCronLines(net.script, "");
  if (wanted == before) return Ok();
  const std::string table = JoinPath(dataDir_, "crontab.new");
  BV_RETURN_IF_ERROR(WriteFileAtomically(table, table + ".tmp", wanted, 0600));
  Result<std::string> installed = RunCombined(runner, kCrontab, {table});
  ::unlink(table.c_str());
  BV_RETURN_IF_ERROR(installed);
  return Ok();
}

namespace {

std::string systemScriptPath(const Platform& platform) {
  return platform.systemScriptPath == Platform::kSystemScriptPath ? kLinuxSystemRescueScriptPath
                                                                  : platform.systemScriptPath;
}

// Runs one request of the helper: directly when this process is root (no prompt needed), else
// through pkexec.
Result<void> runHelper(Runner& runner, const LinuxDnsPaths& paths, HelperGroup group,
                       const std::vector<HelperStep>& steps) {
  if (::geteuid() != 0) return RunAdminStep(runner, paths, group, steps);
  const std::string helper = helperPath(paths);
  Result<std::string> ran = RunCombined(runner, helper, HelperArgv(group, steps));
  // Every logged failure carries a reason, also when the helper printed none.
  if (!ran) return Fail(ran.kind(), ran.error().empty() ? helper + " failed" : ran.error());
  return Ok();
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

  SystemNetPlan plan;
  plan.Port = port_;
  plan.Program = *exe;
  plan.Setup = sysdns_.Support().Setup;
  plan.Saved = *saved;
  plan.Flags = extras->Flags;
  // The helper writes the script from what it reads back of the request: the same text is
  // compared here, so a value it leaves out never makes every apply prompt again.
  const HelperStep step = SafetyNetInstallStep(plan);
  std::optional<SystemNetPlan> sent = SafetyNetPlanOf(step.Args);
  if (!sent) return Fail(ErrorKind::Invalid, "the safety net's request would be refused");
  SystemNetPaths files;
  files.Systemd = exists(kSystemdRunningMarker);
  if (unchanged(systemScriptPath(platform_), SystemNetScript(*sent, files, paths))) return Ok();
  return runHelper(*platform_.runner, paths, HelperGroup::SafetyNet, {step});
}

bool Engine::linuxSystemNetInstalled() const {
  return exists(systemScriptPath(platform_));
}

Result<void> Engine::removeLinuxSystemRescue(bool promptAllowed) {
  if (!linuxSystemNetInstalled()) return Ok();
  if (::geteuid() != 0 && !promptAllowed) return Fail(kPermissionNeededError);
  return runHelper(*platform_.runner, platform_.sysDns.linuxPaths, HelperGroup::Dns,
                   {SafetyNetRemoveStep()});
}

bool Engine::linuxSystemNetCorrects() const {
  if (platform_.sysDns.tools != SysDnsTools::Linux || !linuxSystemNetInstalled()) return false;
  std::optional<std::string> script = ReadWholeFile(systemScriptPath(platform_));
  return script && script->find(" dns resolv-conf-repoint ") != std::string::npos;
}

Result<void> Engine::grantPort53() {
  const LinuxDnsPaths& paths = platform_.sysDns.linuxPaths;
  const std::vector<HelperStep> steps = {GrantPort53Step()};
  // Root may bind 53 already: another port was chosen on purpose (BRELVANE_PORT).
  if (::geteuid() == 0) return Fail("running as root on port " + std::to_string(port_));
  return RunAdminStep(*platform_.runner, paths, HelperGroup::Dns, steps);
}

void Engine::removeLinuxRescue() {
  const UserNet net = userNet(dataDir_, platform_);
  Runner& runner = *platform_.runner;
  if (net.systemd) {
    (void)RunCombined(runner, kSystemctl,
                      {"--user", "disable", "--now", std::string(kLinuxRescueName) + ".timer"});
    ::unlink(net.service.c_str());
    ::unlink(net.timer.c_str());
  } else if (CommandText current = CommandOutput(runner, kCrontab, {"-l"}); current.Ok) {
    const std::string kept = WithoutRescueCronLines(current.Out);
    if (kept != current.Out) {
      const std::string table = JoinPath(dataDir_, "crontab.new");
      if (WriteFileAtomically(table, table + ".tmp", kept, 0600).ok()) {
        (void)RunCombined(runner, kCrontab, {table});
        ::unlink(table.c_str());
      }
    }
  }
  ::unlink(net.script.c_str());
}

}  // namespace brelvane
