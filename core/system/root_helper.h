// The administrator step on Linux: a small helper program that pkexec runs as root, with fixed
// verbs whose every argument is checked before anything runs. It never starts a shell, never
// takes a path or a tool from its caller, and writes only its own fixed files. Its first argument
// is the group of the request, which also picks the polkit action and so the prompt's text:
//   dns         the DNS change ("Brelvane needs your permission to block ads and trackers on
//               this computer.")
//   safety-net  the system safety net ("Brelvane needs permission once more, …")
//   probe       no privileges: one DNS query to the local server (for the safety net's scripts)
//
//   brelvane-helper dns resolved-set PORT
//   brelvane-helper dns resolved-clear
//   brelvane-helper dns nm-set UUID DEVICE IPV4S IPV6S IGNORE4 IGNORE6   (repeatable)
//   brelvane-helper dns resolv-conf-write BASE64
//   brelvane-helper dns grant-port-53        (cap_net_bind_service on the installed launcher)
//   brelvane-helper safety-net safety-net-install BASE64
//   brelvane-helper safety-net safety-net-remove
//   brelvane-helper probe PORT
// IPV4S: "none" or comma-separated IPv4 addresses; IPV6S: "keep", "none" or comma-separated
// IPv6 addresses; IGNORE4/6: "yes" or "no". Several steps of one group may follow each other.
// Exit status: 0 done, 1 a step failed (the others still ran), 2 the request was refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/system/linux_dns.h"
#include "core/system/runner.h"

namespace brelvane {

inline constexpr const char* kPolkitDnsAction = "app.brelvane.dns";
inline constexpr const char* kPolkitSafetyNetAction = "app.brelvane.safety-net";
inline constexpr size_t kMaxSafetyNetScriptBytes = 64 * 1024;

enum class HelperGroup { Dns, SafetyNet, Probe };
const char* HelperGroupWord(HelperGroup group);

struct HelperStep {
  std::string Verb;
  std::vector<std::string> Args;
  friend bool operator==(const HelperStep&, const HelperStep&) = default;
};

struct HelperRequest {
  HelperGroup Group = HelperGroup::Dns;
  std::vector<HelperStep> Steps;
};

// The helper's arguments (after its own path): the group word, then each step.
std::vector<std::string> HelperArgv(HelperGroup group, const std::vector<HelperStep>& steps);
// The request, when every verb belongs to the group and every argument passes its check.
Result<HelperRequest> ParseHelperArgs(const std::vector<std::string>& args);

// Steps for the DNS changes.
HelperStep ResolvedSetStep(uint16_t dnsPort);
HelperStep ResolvedClearStep();
HelperStep NmSetStep(const NmChange& change);
HelperStep ResolvConfWriteStep(std::string_view content);
HelperStep GrantPort53Step();
// Steps for the system safety net.
HelperStep SafetyNetInstallStep(std::string_view script);
HelperStep SafetyNetRemoveStep();

// Runs the steps as root: `pkexec --disable-internal-agent HELPER GROUP STEPS...`, in a session of
// its own (no controlling terminal, so pkexec asks the desktop's agent) and within
// kAdminStepTimeLimitMS. A declined or impossible prompt fails with pkexec's own words (its
// standard error).
Result<void> RunAdminStep(Runner& runner, const LinuxDnsPaths& paths, HelperGroup group,
                          const std::vector<HelperStep>& steps);

// --- The helper's side ---

// The files and tools the helper works with; tests point them elsewhere.
struct HelperEnv {
  Runner* runner = &SystemRunner();
  LinuxDnsPaths dns;
  std::string setcap = "/usr/sbin/setcap";
  // grant-port-53's files (fixed at build time): the installed launcher that gets the capability,
  // and the installed program, from which an older grant is taken back.
  std::string port53Launcher;
  std::string program;
  std::string systemdRunDir = "/run/systemd/system";  // present while systemd runs
  std::string rescueScript = "/var/lib/brelvane/rescue.sh";
  std::string rescueUnit = "/etc/systemd/system/brelvane-rescue.service";
  std::string rescueTimer = "/etc/systemd/system/brelvane-rescue.timer";
  std::string rescueCron = "/etc/cron.d/brelvane-rescue";
};

// Runs a checked request; failures are written to `errors`, one line each. Returns the exit status.
int RunHelperRequest(const HelperRequest& request, const HelperEnv& env, std::string& errors);

// The whole program: parse, refuse with status 2 and a line on standard error, or run.
int HelperMain(const std::vector<std::string>& args, const HelperEnv& env);

}  // namespace brelvane
