/*
 * Builds the Linux safety-net texts as plain strings: the configurable net script, root's
 * system-net script, the systemd service and timer that run a script, the cron lines used where
 * systemd is not running, and the line that stops the system schedule. Each script defines a
 * "healthy" shell function around the helper's probe verb, exits as soon as it succeeds, and
 * otherwise waits, probes once more, restores the saved DNS settings and, once the program's path
 * is gone, unschedules itself and deletes its own files. SystemNetScript draws on
 * SystemUnscheduleLine for that last step, and LinuxRescueScript draws on RemoveFilesLine.
 */
#include "core/system/rescue_linux.h"

#include "core/base/files.h"
#include "core/system/sysdns.h"

namespace brelvane {

// A restore runs only after two failed probes WaitSeconds apart, because each successful probe
// ends the script with status 0. config.Restore is pasted in verbatim with no newline added, so it
// must be empty or end with "\n"; otherwise the "if" that follows would join its last line.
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
  // "-e" tests existence only, so cleanup starts once nothing at all is at the program's path.
  s += "if [ ! -e " + exe + " ]; then\n";
  if (!config.Unschedule.empty()) s += "  " + config.Unschedule + "\n";
  s += RemoveFilesLine(config.OwnFiles);
  s += "fi\n";
  s += "exit 0\n";
  return s;
}

// For {"/a", "/b"} the result is "  /bin/rm -f '/a' '/b'\n", indented to sit inside the script's
// "if" block.
std::string RemoveFilesLine(const std::vector<std::string>& files) {
  if (files.empty()) return "";
  std::string line = "  /bin/rm -f";
  for (const std::string& file : files) {
    // Appended in two steps: GCC 12 at -O3 warns (falsely) on " " + std::string here.
    line += ' ';
    line += shQuote(file);
  }
  return line + "\n";
}

std::string SystemNetScript(const SystemNetPlan& plan, const SystemNetPaths& paths,
                            const LinuxDnsPaths& dns) {
  const std::string helper = shQuote(paths.HelperCopy);
  const bool file = plan.Setup == ResolverSetup::ResolvConf;
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Brelvane system safety net. Keeps this computer online if Brelvane stops answering.\n";
  // The owner's uid is passed to the probe, so a server on the port that belongs to another user
  // does not count as healthy.
  s += "healthy() { " + helper + " probe " + std::to_string(plan.Port) + " " +
       std::to_string(plan.Owner) + " >/dev/null 2>&1; }\n";
  if (file) {
    // With a plain resolv.conf, every healthy run also calls resolv-conf-repoint, which points a
    // file rewritten by another program back here.
    s += "if healthy; then\n";
    s += "  " + helper + " dns resolv-conf-repoint >/dev/null 2>&1\n";
    s += "  exit 0\n";
    s += "fi\n";
  } else {
    s += "healthy && exit 0\n";
  }
  s += "sleep " + std::to_string(kLinuxSystemWaitSeconds) + "\n";
  s += "healthy && exit 0\n";
  if (file) {
    std::string servers;
    for (const Adapter& adapter : plan.Saved) {
      if (adapter.Name != kResolvConfService) continue;
      for (const std::string& server : adapter.DNS)
        servers += (servers.empty() ? "" : ",") + server;
    }
    s += helper + " dns resolv-conf-restore " + shQuote(servers.empty() ? "none" : servers) +
         " >/dev/null 2>&1\n";
  } else {
    // Every other setup gets its restore lines from LinuxRestoreShell; only the NetworkManager
    // flags are carried into the extras.
    DnsExtras extras;
    extras.Flags = plan.Flags;
    s += LinuxRestoreShell(plan.Setup, plan.Saved, extras, dns);
  }
  s += "if [ ! -e " + shQuote(plan.Program) + " ]; then\n";
  const std::string unschedule = SystemUnscheduleLine(paths.Systemd);
  if (!unschedule.empty()) s += "  " + unschedule + "\n";
  // Removes the script and helper copy, plus either both unit files or the cron file, depending on
  // which scheduler was installed.
  s += "  /bin/rm -f " + shQuote(paths.Script) + " " + shQuote(paths.HelperCopy);
  if (paths.Systemd) {
    s += ' ';
    s += shQuote(paths.Service);
    s += ' ';
    s += shQuote(paths.Timer);
  } else {
    s += ' ';
    s += shQuote(paths.Cron);
  }
  s += "\n";
  // Root's folder goes too once nothing is left in it (a port-53 grant's record stays).
  s += "  /bin/rmdir " + shQuote(FolderOf(paths.Script)) + " 2>/dev/null\n";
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
  // A path like a%b"c becomes a%%b\"c, which systemd reads back as the original path inside the
  // double quotes.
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
  // The first run comes 30 s after the timer starts, and each later run 30 s after the previous
  // one. AccuracySec=1s stops systemd from batching the runs by its much coarser default accuracy.
  s += "OnActiveSec=30s\n";
  s += "OnUnitActiveSec=30s\n";
  s += "AccuracySec=1s\n";
  s += "\n";
  s += "[Install]\n";
  s += "WantedBy=timers.target\n";
  return s;
}

std::string RescueCronLines(std::string_view scriptPath, std::string_view user) {
  // A system crontab line needs a user field between the schedule and the command; a user's own
  // crontab must not have one.
  const std::string who = user.empty() ? "" : std::string(user) + " ";
  // cron gives "%" a meaning of its own: a path holding one is written with "\%".
  std::string path;
  // Escaping is applied after shQuote, so a percent sign inside the quotes also becomes "\%":
  // '/x%y' is written '/x\%y'.
  for (char c : shQuote(scriptPath)) {
    if (c == '%') path += '\\';
    path += c;
  }
  const std::string run = "/bin/sh " + path + " >/dev/null 2>&1";
  std::string s;
  s += "* * * * * " + who + run + " " + kCronMarker + "\n";
  // cron's smallest step is one minute, so the second line sleeps 30 s to give a run at the middle
  // of each minute.
  s += "* * * * * " + who + "sleep 30; " + run + " " + kCronMarker + "\n";
  return s;
}

std::string SystemUnscheduleLine(bool systemd) {
  if (!systemd) return "";  // removing the cron file is enough
  // "disable --now" stops the timer at once and also removes it from future boots.
  return std::string(kSystemctl) + " disable --now " + kLinuxRescueName + ".timer >/dev/null 2>&1";
}

}  // namespace brelvane
