#include "core/system/rescue_linux.h"

#include "core/system/sysdns.h"

namespace brelvane {

std::string LinuxRescueScript(const LinuxRescueConfig& config) {
  const std::string exe = shQuote(config.Exe);
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Brelvane system safety net. Keeps this computer online if Brelvane stops answering.\n";
  s += "healthy() { " + shQuote(config.Helper) + " probe " + std::to_string(config.Port) +
       " >/dev/null 2>&1; }\n";
  s += "healthy && exit 0\n";
  s += "sleep " + std::to_string(config.WaitSeconds) + "\n";
  s += "healthy && exit 0\n";
  s += config.Restore;
  s += "if [ ! -e " + exe + " ]; then\n";
  if (!config.Unschedule.empty()) s += "  " + config.Unschedule + "\n";
  if (!config.OwnFiles.empty()) {
    s += "  /bin/rm -f";
    for (const std::string& file : config.OwnFiles) {
      // Appended in two steps: GCC 12 at -O3 warns (falsely) on " " + std::string here.
      s += ' ';
      s += shQuote(file);
    }
    s += "\n";
  }
  s += "fi\n";
  s += "exit 0\n";
  return s;
}

std::string RescueServiceUnit(std::string_view scriptPath) {
  std::string s;
  s += "[Unit]\n";
  s += "Description=Brelvane safety net: puts the DNS settings back if Brelvane stops answering\n";
  s += "\n";
  s += "[Service]\n";
  s += "Type=oneshot\n";
  // systemd's own quoting: the path between double quotes, "\" and '"' escaped, "%" doubled.
  std::string quoted;
  for (char c : scriptPath) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  s += "ExecStart=/bin/sh \"" + quoted + "\"\n";
  return s;
}

std::string RescueTimerUnit() {
  std::string s;
  s += "[Unit]\n";
  s += "Description=Brelvane safety net, every 30 seconds\n";
  s += "\n";
  s += "[Timer]\n";
  s += "OnActiveSec=30s\n";
  s += "OnUnitActiveSec=30s\n";
  s += "AccuracySec=1s\n";
  s += "\n";
  s += "[Install]\n";
  s += "WantedBy=timers.target\n";
  return s;
}

std::string RescueCronLines(std::string_view scriptPath, std::string_view user) {
  const std::string who = user.empty() ? "" : std::string(user) + " ";
  // cron gives "%" a meaning of its own: a path holding one is written with "\%".
  std::string path;
  for (char c : shQuote(scriptPath)) {
    if (c == '%') path += '\\';
    path += c;
  }
  const std::string run = "/bin/sh " + path + " >/dev/null 2>&1";
  std::string s;
  s += "* * * * * " + who + run + " " + kCronMarker + "\n";
  s += "* * * * * " + who + "sleep 30; " + run + " " + kCronMarker + "\n";
  return s;
}

std::string SystemUnscheduleLine(bool systemd) {
  if (!systemd) return "";  // removing the cron file is enough
  return std::string(kSystemctl) + " disable --now " + kLinuxRescueName + ".timer >/dev/null 2>&1";
}

}  // namespace brelvane
