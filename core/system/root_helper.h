// The administrator step on Linux: a small helper program that pkexec runs as root, with fixed
// verbs whose every argument is checked before anything runs. It never takes a script, a unit, a
// file's content, a path to write or a tool from its caller: every file it writes it builds
// itself from checked values (ports, addresses, flags, the watched program's path) and its own
// fixed paths, fresh and root-owned (root_files.h). Its first argument is the group of the
// request, which also picks the polkit action and so the prompt's text:
//   dns         the DNS change ("Brelvane needs your permission to block ads and trackers on
//               this computer.")
//   safety-net  the system safety net ("Brelvane needs permission once more, …")
//   probe       no privileges: one DNS query to the local server (for the safety net's scripts);
//               with a user id, healthy only while that user's sockets alone hold the port
//
//   brelvane-helper dns resolved-set PORT
//   brelvane-helper dns resolved-clear
//   brelvane-helper dns nm-set UUID DEVICE IPV4S IPV6S IGNORE4 IGNORE6   (repeatable)
//   brelvane-helper dns resolv-conf-point        nameservers -> 127.0.0.1, the bytes kept by root
//   brelvane-helper dns resolv-conf-repoint      the same, only while root keeps bytes (the net)
//   brelvane-helper dns resolv-conf-restore SERVERS   the kept bytes back (else SERVERS)
//   brelvane-helper dns grant-port-53        (cap_net_bind_service on the installed launcher)
//   brelvane-helper dns safety-net-remove        (a turn-off: before the restore, same prompt)
//   brelvane-helper safety-net safety-net-install PORT PROGRAM [OWNER] SETUP COUNT ENTRY...
//   brelvane-helper safety-net safety-net-remove
//   brelvane-helper probe PORT [UID]
// IPV4S: "none" or comma-separated IPv4 addresses; IPV6S: "keep", "none" or comma-separated
// IPv6 addresses; SERVERS: "none" or comma-separated addresses; IGNORE4/6: "yes" or "no".
// SETUP: "systemd-resolved" (no entries), "resolv.conf" (at most one entry: SERVERS) or
// "NetworkManager" (entries of five: UUID IPV4S IPV6S IGNORE4 IGNORE6, IPV6S without "keep").
// OWNER: the user id whose Brelvane the net protects (see HelperOwner; an older program's request
// names none). Several steps of one group may follow each other. The system net's script probes
// with that owner's uid.
// Exit status: 0 done, 1 a step failed (the others still ran), 2 the request was refused.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/system/linux_dns.h"
#include "core/system/rescue_linux.h"
#include "core/system/runner.h"
#include "core/system/socket_owner.h"

namespace brelvane {

inline constexpr const char* kPolkitDnsAction = "app.brelvane.dns";
inline constexpr const char* kPolkitSafetyNetAction = "app.brelvane.safety-net";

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
HelperStep ResolvConfPointStep();
HelperStep ResolvConfRestoreStep(const std::vector<std::string>& servers);
HelperStep GrantPort53Step();
// Steps for the system safety net. The plan's servers that the helper would refuse (not an
// address, an IPv4-mapped one, more than it takes) are left out, as are NetworkManager entries
// that are not UUIDs.
HelperStep SafetyNetInstallStep(const SystemNetPlan& plan);
HelperStep SafetyNetRemoveStep();
// The plan an install step carries, as the helper reads it back (nullopt when it refuses).
std::optional<SystemNetPlan> SafetyNetPlanOf(const std::vector<std::string>& args);

// Runs the steps as root: `pkexec --disable-internal-agent HELPER GROUP STEPS...`, in a session of
// its own (no controlling terminal, so pkexec asks the desktop's agent) and within
// kAdminStepTimeLimitMS. A declined prompt fails with pkexec's own words (its standard error) as
// Denied; a step that failed as root is ToolFailed. Where no prompt can be shown (no
// authentication agent, or no pkexec) it fails as NoPrompt, its text the command an administrator
// can run instead (AdminCommand); where pkexec could not start the helper because it is gone (the
// package was removed under a running copy), as NotFound.
Result<void> RunAdminStep(Runner& runner, const LinuxDnsPaths& paths, HelperGroup group,
                          const std::vector<HelperStep>& steps);

// "sudo HELPER ARGS...", each word quoted for the shell where it needs it.
std::string AdminCommand(const std::string& helper, const std::vector<std::string>& argv);

// --- The helper's side ---

// One DNS query for the health-probe name to 127.0.0.1:port; Upstream when nothing answers.
Result<void> AskLocalServer(uint16_t port);

inline constexpr const char* kPort53GrantRecordPath = "/var/lib/brelvane/port-53-granted";

// How the helper was run: the environment's word on who asked, and the real user id.
struct HelperCaller {
  std::optional<std::string> PkexecUid;  // PKEXEC_UID
  std::optional<std::string> SudoUid;    // SUDO_UID
  uint32_t RealUid = 0;
};

// Variables naming who ran the helper through pkexec or sudo: a copy run as root drops them from
// the helper's environment, so they cannot speak for its own request.
inline const std::vector<std::string> kHelperCallerVariables = {"PKEXEC_UID", "SUDO_UID",
                                                                "SUDO_USER", "SUDO_GID"};

// The files and tools the helper works with; tests point them elsewhere.
struct HelperEnv {
  Runner* runner = &SystemRunner();
  LinuxDnsPaths dns;
  std::string setcap = "/usr/sbin/setcap";
  // grant-port-53's files (fixed at build time): the installed launcher that gets the capability,
  // and the installed program, from which an older grant is taken back.
  std::string port53Launcher;
  std::string program;
  // grant-port-53's record of the grant: the package's postinst puts the capability back on a
  // reinstalled launcher while it exists, and its postrm removes it on purge
  // (packaging/debian/postinst, postrm name the same path).
  std::string port53Record = kPort53GrantRecordPath;
  std::string systemdRunDir = "/run/systemd/system";  // present while systemd runs
  std::string cronDaemon = kCronDaemon;               // present where cron runs
  SystemNetPaths net;  // its Systemd is decided from systemdRunDir when the helper runs
  // The helper's own executable, copied to net.HelperCopy for the system net.
  std::string self = "/proc/self/exe";
  // How the helper was run: the owner of the Brelvane the system net protects comes from it
  // (HelperOwner).
  HelperCaller caller;
  // The probe's DNS query on 127.0.0.1, and the kernel's UDP sockets with their owners.
  std::function<Result<void>(uint16_t port)> ask = AskLocalServer;
  std::function<Result<std::vector<OwnedSocket>>()> udpSockets = ReadUdpSocketOwners;
};

// Whose Brelvane a system net protects (its owner): the user whose program asked, whichever way
// the helper was run, from the owner the request names (the program names its own user) and
// the environment:
//   sudo (SUDO_UID, set by sudo, which drops PKEXEC_UID): the named owner, as root may name any
//     user (an administrator runs the command another user's Brelvane printed); else SUDO_UID;
//   pkexec (PKEXEC_UID and no SUDO_UID; pkexec clears the rest): PKEXEC_UID; a named owner must
//     be that user, else the request is refused (Denied);
//   root itself (neither): the named owner, else the real user id (0).
// A copy run as root clears both variables when it runs the helper (it may have inherited
// PKEXEC_UID from a pkexec that started it), so its request counts as root's own.
Result<uint32_t> HelperOwner(const HelperCaller& caller, std::optional<uint32_t> named);
HelperCaller HelperCallerOf(const char* pkexecUid, const char* sudoUid, uint32_t realUid);

// Runs a checked request; failures are written to `errors`, one line each. Returns the exit status.
int RunHelperRequest(const HelperRequest& request, const HelperEnv& env, std::string& errors);

// The whole program: parse, refuse with status 2 and a line on standard error, or run.
int HelperMain(const std::vector<std::string>& args, const HelperEnv& env);

}  // namespace brelvane
