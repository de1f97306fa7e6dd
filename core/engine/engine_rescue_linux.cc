// The Linux safety net (texts in core/system/rescue_linux.h). The user net is the user's own
// script, scheduled by a systemd user unit with a timer where the user's service manager runs,
// else by two lines in the user's crontab: it relaunches the program and, once the program is
// gone, removes itself and the autostart entry. The system net is root's script, installed
// through the administrator step (the root helper; run directly when this process is root): it
// puts the saved DNS settings back, which on Linux always needs root, and removes itself once the
// program is gone. Files are written, and the schedule touched, only when their text changes.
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

  LinuxRescueConfig config =
      netConfig(*exe, helperPath(paths), port_, kSystemRescueWaitSeconds, false);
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
