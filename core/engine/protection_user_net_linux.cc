// The Linux user safety net (texts in core/system/user_net_linux.h): the user's own script,
// scheduled by a systemd user unit with a timer where the user's service manager runs, else by two
// lines in the user's crontab. It starts the program again and, once the program is gone, removes
// itself and the autostart entry. Files are written, and the schedule touched, only when their
// text changes. Every failure names its reason ("crontab not found"), since where neither
// scheduler exists the status says there is no safety net at all.
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/files.h"
#include "core/base/text.h"
#include "core/engine/protection_control.h"
#include "core/system/rescue_linux.h"
#include "core/system/root_helper.h"
#include "core/system/user_net_linux.h"

namespace brelvane {

namespace {

// What runs /etc/cron.d where systemd does not: the system net's other scheduler.
constexpr uint32_t kUserWaitSeconds = 15;
constexpr mode_t kFileMode = 0644;

// Writes the file unless it holds the text already; true when it was written.
Result<bool> writeIfChanged(const std::string& path, const std::string& text) {
  if (FileHolds(path, text)) return false;
  BV_RETURN_IF_ERROR(MakeFolders(FolderOf(path), 0755));
  BV_RETURN_IF_ERROR(WriteFileAtomically(path, path + ".tmp", text, kFileMode));
  return true;
}

// Runs one of the net's tools; a failure always says why: the tool is missing, or its own words,
// or how it ended.
Result<std::string> runTool(Runner& runner, const std::string& tool,
                            const std::vector<std::string>& args) {
  ToolCall call;
  call.Tool = tool;
  call.Args = args;
  call.CombineOutput = true;
  call.TimeLimitMS = kToolTimeLimitMS;
  ToolRun run = runner.Exec(call);
  if (run.ok()) return std::move(run.Out);
  const std::string name = tool.substr(tool.rfind('/') + 1);
  if (!run.Started) {
    if (::access(tool.c_str(), F_OK) != 0) return Fail(ErrorKind::NotFound, name + " not found");
    return Fail(ToolRunKind(run),
                run.RunError.empty() ? name + " could not be started" : run.RunError);
  }
  const std::string_view said = TrimSpace(run.Out);
  return Fail(ErrorKind::ToolFailed,
              name + ": " + (said.empty() ? run.RunError : std::string(said)));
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
  // The user's service manager answers on its private socket in the runtime folder, where
  // systemctl --user finds it too.
  std::optional<std::string> runtime = platform.environment("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty() || runtime->front() != '/') {
    runtime = "/run/user/" + std::to_string(platform.userId());
  }
  net.systemd = PathExists(JoinPath(*runtime, "systemd/private"));
  return net;
}

}  // namespace

Result<void> ProtectionControl::installLinuxRescue() {
  const UserNet net = userNet(dataDir_, platform_);
  if (net.config.empty()) return Fail(ErrorKind::NotFound, kNoHomeFolderError);
  Result<std::string> exe = platform_.executablePath();
  BV_RETURN_IF_ERROR(exe);

  UserNetConfig config;
  config.Exe = *exe;
  config.Helper = HelperPath(platform_.sysDns.linuxPaths);
  config.Port = port_;
  config.WaitSeconds = kUserWaitSeconds;
  config.Process = kProcessName;
  config.Uid = platform_.userId();
  config.Scheduler = net.systemd ? UserNetScheduler::Systemd : UserNetScheduler::Cron;
  config.OwnFiles = {net.script};
  if (net.systemd) {
    config.OwnFiles.push_back(net.service);
    config.OwnFiles.push_back(net.timer);
  }
  config.OwnFiles.push_back(net.autostart);

  Result<bool> script = writeIfChanged(net.script, UserNetScript(config));
  BV_RETURN_IF_ERROR(script);
  Runner& runner = *platform_.runner;
  if (net.systemd) {
    Result<bool> service = writeIfChanged(net.service, UserNetServiceUnit(net.script));
    BV_RETURN_IF_ERROR(service);
    Result<bool> timer = writeIfChanged(net.timer, RescueTimerUnit());
    BV_RETURN_IF_ERROR(timer);
    if (!*script && !*service && !*timer) return Ok();
    BV_RETURN_IF_ERROR(runTool(runner, kSystemctl, {"--user", "daemon-reload"}));
    Result<std::string> enabled =
        runTool(runner, kSystemctl,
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
  Result<std::string> installed = runTool(runner, kCrontab, {table});
  ::unlink(table.c_str());
  BV_RETURN_IF_ERROR(installed);
  return Ok();
}

bool ProtectionControl::safetyNetMissing(const Result<void>& userNet) const {
  if (platform_.sysDns.tools != SysDnsTools::Linux || userNet.ok()) return false;
  const std::string systemScript = platform_.systemScriptPath == Platform::kSystemScriptPath
                                       ? kLinuxSystemRescueScriptPath
                                       : platform_.systemScriptPath;
  const bool systemScheduler = PathExists(kSystemdRunningMarker) || PathExists(kCronDaemon);
  return !(systemScheduler && PathExists(systemScript));
}

void ProtectionControl::removeLinuxRescue() {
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
