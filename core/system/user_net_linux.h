// The Linux user safety net's texts. The user's own script runs every 30 s, from a systemd user
// unit with a timer where the user's service manager runs, else from two lines in the user's
// crontab: it probes Brelvane (healthy only while the user's own server holds the port) and
// starts it again when no copy of the user's own runs; once the program is gone it
// stops its schedule and removes its files and the autostart entry. Putting the DNS settings back
// needs root on Linux, so that is the system net's job (core/system/rescue_linux.h).
//
// The program it starts must outlive the script. Under systemd it gets a unit of its own
// (systemd-run): started from the timer's oneshot service it would belong to that service, and
// systemd ends whatever is left in a service once its script has exited. Under cron it is started
// in the background, as cron leaves it running. Either way it gets the DNS port the net probes.
// Every path placed in a script goes through shQuote; each text is a pure function of its inputs,
// so the engine compares it byte for byte with the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brelvane {

// The autostart entry's file name (in the configuration folder's "autostart"), which the user
// net removes with its own files once the program is gone.
inline constexpr const char* kAutostartEntryName = "app.brelvane.desktop.desktop";

inline constexpr const char* kSystemdRun = "/usr/bin/systemd-run";
// The unit a program started again by the net runs in, under systemd.
inline constexpr const char* kRelaunchUnit = "brelvane-relaunched";

// What runs the user net's script.
enum class UserNetScheduler { Systemd, Cron };

struct UserNetConfig {
  std::string Exe;     // the program it starts again; it cleans up once this is gone
  std::string Helper;  // the root helper, whose "probe PORT" verb asks the DNS server
  uint16_t Port = 53;  // the DNS server's port
  uint32_t WaitSeconds = 15;
  std::string Process;  // "brelvane": the name a running copy has
  uint32_t Uid = 0;     // the user's id: only this user's copy counts, as running and as answering
  std::vector<std::string> OwnFiles;  // removed once the program is gone (the script first)
  UserNetScheduler Scheduler = UserNetScheduler::Cron;
};

// The script: probe; start the program when no copy runs; wait; probe; clean up when the program
// is gone.
std::string UserNetScript(const UserNetConfig& config);

// The line of the script that starts the program again (indented, without a line feed).
std::string UserNetRelaunchLine(const UserNetConfig& config);

// The oneshot service that runs "/bin/sh <script>" (its timer: RescueTimerUnit).
std::string UserNetServiceUnit(std::string_view scriptPath);

// A crontab's text less our lines (those ending with kCronMarker).
std::string WithoutRescueCronLines(std::string_view crontab);

// The shell line that stops the user net's schedule from inside its script.
std::string UserUnscheduleLine(UserNetScheduler scheduler);

}  // namespace brelvane
