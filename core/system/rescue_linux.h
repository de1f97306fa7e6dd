// The Linux safety net's texts. The same two nets as on macOS, with the same job (probe, wait,
// probe again, put the saved DNS settings back, clean up once the program is gone), scheduled by
// systemd timers every 30 s where systemd runs, else by cron (twice a minute):
//   user net    the user's own script (relaunch, clean up), as a systemd user unit + timer, else
//               a line pair in the user's crontab (its texts: core/system/user_net_linux.h);
//   system net  root's script, installed by the administrator step as a system unit + timer,
//               else /etc/cron.d/brelvane-rescue. The root helper writes it, its units and a
//               root-owned copy of itself (/var/lib/brelvane/brelvane-helper) from checked values
//               only (SystemNetPlan): nothing it runs can be changed by another user. It puts the
//               saved settings back when Brelvane stays silent, and while Brelvane answers it
//               points a resolv.conf that another program rewrote back here (the correction a
//               normal user's program may not make without a prompt).
// The probe runs through the root helper's "probe" verb (dig may be missing); a missing helper
// counts as no answer. Every path and value placed in a script goes through shQuote. Each text
// is a pure function of its inputs, so the engine compares it byte for byte with the file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/system/dns_setup.h"
#include "core/system/linux_dns.h"
#include "core/system/sysdns.h"

namespace brelvane {

inline constexpr const char* kLinuxRescueName = "brelvane-rescue";
inline constexpr const char* kLinuxSystemRescueScriptPath = "/var/lib/brelvane/rescue.sh";
inline constexpr const char* kLinuxSystemUnitFolder = "/etc/systemd/system";
inline constexpr const char* kLinuxSystemCronPath = "/etc/cron.d/brelvane-rescue";
// Where systemd runs as the service manager (sd_booted's test).
inline constexpr const char* kSystemdRunningMarker = "/run/systemd/system";
inline constexpr const char* kSystemctl = "/usr/bin/systemctl";
inline constexpr const char* kCrontab = "/usr/bin/crontab";
// The system's cron daemon: without it (and without systemd) nothing would run a system net.
inline constexpr const char* kCronDaemon = "/usr/sbin/cron";
// Marks our lines in a user's crontab.
inline constexpr const char* kCronMarker = "# brelvane-rescue";

// The system net's settings.
struct LinuxRescueConfig {
  std::string Exe;     // the program; the net cleans up once it is gone
  std::string Helper;  // the root helper, whose "probe PORT" verb asks the DNS server
  uint16_t Port = 53;  // the DNS server's port
  uint32_t WaitSeconds = 20;
  std::string Restore;                // shell lines that put the saved settings back (may be empty)
  std::vector<std::string> OwnFiles;  // removed once the program is gone (the script first)
  std::string Unschedule;             // one shell line that stops the schedule (may be empty)
};

// The script: probe; wait; probe; restore; clean up when the program is gone.
std::string LinuxRescueScript(const LinuxRescueConfig& config);

// The script line that removes a net's own files ("  /bin/rm -f '<file>' ...\n"); empty when
// there are none.
std::string RemoveFilesLine(const std::vector<std::string>& files);

// --- The system net ---

inline constexpr const char* kLinuxSystemHelperCopyPath = "/var/lib/brelvane/brelvane-helper";
inline constexpr uint32_t kLinuxSystemWaitSeconds = 20;

// Everything the system net is made from; each value is checked by the helper before use.
struct SystemNetPlan {
  uint16_t Port = 53;   // the DNS server's port
  std::string Program;  // absolute path; the net ends itself once nothing is there
  ResolverSetup Setup = ResolverSetup::None;  // Resolved, NetworkManager or ResolvConf
  std::vector<Adapter> Saved;                 // the saved servers (NetworkManager: by UUID)
  std::map<std::string, NmFlags> Flags;       // NetworkManager's flags, by UUID
  // The user whose Brelvane the net protects: recorded by the helper from its caller, never taken
  // from the request. Only that user's server on the port counts as healthy.
  uint32_t Owner = 0;
  friend bool operator==(const SystemNetPlan&, const SystemNetPlan&) = default;
};

// Root's own files of the system net.
struct SystemNetPaths {
  std::string Script = kLinuxSystemRescueScriptPath;
  std::string HelperCopy = kLinuxSystemHelperCopyPath;
  std::string Service = "/etc/systemd/system/brelvane-rescue.service";
  std::string Timer = "/etc/systemd/system/brelvane-rescue.timer";
  std::string Cron = kLinuxSystemCronPath;
  bool Systemd = false;  // scheduled by the timer (else by the cron file)
};

// The system net's script: probe with root's helper copy (healthy only while the owner's sockets
// alone hold the port); while Brelvane answers, point a
// rewritten resolv.conf here again; else wait, probe again, put the saved settings back (through
// the helper copy for resolv.conf); once the program is gone, stop the schedule and remove
// root's files.
std::string SystemNetScript(const SystemNetPlan& plan, const SystemNetPaths& paths,
                            const LinuxDnsPaths& dns);

// A oneshot service that runs "/bin/sh <script>", and its timer: 30 s after boot (or login) and
// every 30 s after the last run.
std::string RescueServiceUnit(std::string_view scriptPath);
std::string RescueTimerUnit();

// Two cron lines that run the script at the start and the middle of every minute. user: the
// user field of a system crontab ("root"), empty for a user's own crontab. Each line ends with
// kCronMarker so the user's crontab can be filtered.
std::string RescueCronLines(std::string_view scriptPath, std::string_view user);
// The shell line that stops the system net's schedule.
std::string SystemUnscheduleLine(bool systemd);

}  // namespace brelvane
