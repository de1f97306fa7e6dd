/*
 * Builds the text of a per-user safety-net shell script, its systemd service unit and the command
 * lines the script uses. The script probes the helper for the port and uid and exits once that
 * succeeds; otherwise it relaunches the executable when it exists and no process of that user with
 * that name runs, waits, and probes again. If the executable is then gone, it unschedules itself
 * through a systemd user timer or its marked crontab lines and removes its files.
 */
#include "core/system/user_net_linux.h"

#include "core/system/rescue_linux.h"
#include "core/system/sysdns.h"

namespace brelvane {

namespace {

// systemd's own quoting of a word: between double quotes, a backslash and '"' escaped, '%' doubled.
std::string systemdQuote(std::string_view word) {
  // Each quote or backslash gets a backslash and each percent sign is doubled: a%b"c becomes
  // "a%%b\"c".
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

std::string UserNetScript(const UserNetConfig& config) {
  const std::string exe = shQuote(config.Exe);
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Brelvane safety net. Keeps this computer online if Brelvane stops answering.\n";
  const std::string uid = std::to_string(config.Uid);
  s += "healthy() { " + shQuote(config.Helper) + " probe " + std::to_string(config.Port) + " " +
       uid + " >/dev/null 2>&1; }\n";
  // A successful probe ends the run before anything is relaunched.
  s += "healthy && exit 0\n";
  // Relaunch only when the executable can be run and pgrep finds no process of this uid with
  // exactly that name.
  s += "if [ -x " + exe + " ] && ! /usr/bin/pgrep -u " + uid + " -x " + shQuote(config.Process) +
       " >/dev/null 2>&1; then\n";
  s += UserNetRelaunchLine(config) + "\n";
  s += "fi\n";
  s += "sleep " + std::to_string(config.WaitSeconds) + "\n";
  s += "healthy && exit 0\n";
  // After the wait, only a missing executable leads to unscheduling and removing the files; every
  // other case exits 0 and keeps the schedule.
  s += "if [ ! -x " + exe + " ]; then\n";
  s += "  " + UserUnscheduleLine(config.Scheduler) + "\n";
  s += RemoveFilesLine(config.OwnFiles);
  s += "fi\n";
  s += "exit 0\n";
  return s;
}

std::string UserNetRelaunchLine(const UserNetConfig& config) {
  const std::string port = std::to_string(config.Port);
  if (config.Scheduler == UserNetScheduler::Systemd) {
    // A transient user unit with a fixed name carries the port through --setenv; the cron branch
    // below sets it inline and backgrounds with "&".
    return std::string("  ") + kSystemdRun + " --user --quiet --collect --unit=" + kRelaunchUnit +
           " --setenv=BRELVANE_PORT=" + port + " " + shQuote(config.Exe) +
           " --background >/dev/null 2>&1";
  }
  return "  BRELVANE_PORT=" + port + " " + shQuote(config.Exe) + " --background >/dev/null 2>&1 &";
}

std::string UserNetServiceUnit(std::string_view scriptPath) {
  std::string s;
  s += "[Unit]\n";
  s += "Description=Brelvane safety net: starts Brelvane again if it stops answering\n";
  s += "\n";
  s += "[Service]\n";
  s += "Type=oneshot\n";
  s += "ExecStart=/bin/sh " + systemdQuote(scriptPath) + "\n";
  return s;
}

std::string WithoutRescueCronLines(std::string_view crontab) {
  std::string out;
  const std::string_view marker = kCronMarker;
  while (!crontab.empty()) {
    size_t end = crontab.find('\n');
    std::string_view line = crontab.substr(0, end);
    // A last line without a newline consumes the rest; every kept line gets a '\n', even one that
    // had none.
    crontab.remove_prefix(end == std::string_view::npos ? crontab.size() : end + 1);
    if (line.ends_with(marker)) continue;
    out += line;
    out += '\n';
  }
  return out;
}

std::string UserUnscheduleLine(UserNetScheduler scheduler) {
  if (scheduler == UserNetScheduler::Systemd) {
    return std::string(kSystemctl) + " --user disable --now " + kLinuxRescueName +
           ".timer >/dev/null 2>&1";
  }
  // Drops the lines ending with the marker, as WithoutRescueCronLines does, using grep with the
  // marker anchored at line end.
  return std::string("/usr/bin/crontab -l 2>/dev/null | /bin/grep -v '") + kCronMarker + "$' | " +
         kCrontab + " - >/dev/null 2>&1";
}

}  // namespace brelvane
