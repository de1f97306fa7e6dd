// The Linux resolver setups under SysDns, found afresh for every operation in this order:
//   systemd-resolved  /etc/resolv.conf leads into /run/systemd/resolve/ and `resolvectl status`
//                     works. One service, "systemd-resolved". Pointing here is a drop-in in
//                     /etc/systemd/resolved.conf.d/ (global DNS 127.0.0.1 on the DNS port, routing
//                     domain "~.") and a restart of the service (it has no reload); putting back
//                     removes the drop-in. Links keep their own servers for their own domains.
//   NetworkManager    NetworkManager runs and resolv.conf is its own. One service per active
//                     connection, named by its UUID (names repeat). Pointing here sets ipv4.dns
//                     to 127.0.0.1 and both ignore-auto-dns flags, then reapplies the device;
//                     putting back restores the servers and the flags it found, also on saved
//                     connections that went down meanwhile and still point here.
//   resolv.conf       otherwise, when /etc/resolv.conf (or the file it links to, as resolvconf's)
//                     is a regular file. One service, "resolv.conf"; only its nameserver lines
//                     change; putting back writes the original bytes again.
// With none of them, protection is not supported here and nothing is written.
//
// A plain change runs as the current user (the tools, or a direct write of the file); the
// changes that failed go in one administrator step: the root helper run through pkexec.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/system/dns_setup.h"
#include "core/system/runner.h"

namespace brelvane {

inline constexpr const char* kResolvedService = "systemd-resolved";
inline constexpr const char* kResolvConfService = "resolv.conf";
inline constexpr int64_t kAdminStepTimeLimitMS = 300'000;

// Every file and tool the Linux layer touches; tests point them elsewhere.
struct LinuxDnsPaths {
  std::string resolvConf = "/etc/resolv.conf";
  // systemd-resolved reads its drop-ins in the lexical order of their names, and an empty "DNS="
  // in a later one clears what earlier ones set: named to be read last, ours leaves 127.0.0.1 as
  // the only global server, also beside an administrator's own drop-in ("dns_servers.conf").
  std::string resolvedDropIn = "/etc/systemd/resolved.conf.d/zz-brelvane.conf";
  std::string resolvedRunDir = "/run/systemd/resolve/";
  std::string networkManagerRunDir = "/run/NetworkManager/";
  std::string resolvectl = "/usr/bin/resolvectl";
  std::string systemctl = "/usr/bin/systemctl";
  std::string nmcli = "/usr/bin/nmcli";
  std::string pkexec = "/usr/bin/pkexec";
  // glibc's name service cache and the socket it listens on while it runs.
  std::string nscd = "/usr/sbin/nscd";
  std::string nscdSocket = "/var/run/nscd/socket";
  // The root helper; empty: the installed one, else the one beside the running program.
  std::string helper;
  // Root's copy of the resolv.conf bytes that pointing here replaced (root_files.h).
  std::string resolvConfKept = "/var/lib/brelvane/resolv.conf.orig";
  // resolvconf's own file: the one place a linked /etc/resolv.conf may lead for root to write.
  std::string resolvconfRunFile = "/run/resolvconf/resolv.conf";
};

// The helper that pkexec runs: the installed path when it is there, else "brelvane-helper"
// beside the running program (a build tree; pkexec then shows its generic prompt), else the
// installed path. Decided at the first call and kept for the life of the process.
std::string DefaultHelperPath();
// The helper these paths name: theirs, or DefaultHelperPath() when they name none.
std::string HelperPath(const LinuxDnsPaths& paths);

// The setup of this computer now, or null when none is usable.
std::unique_ptr<DnsSetup> DetectLinuxSetup(Runner& runner, const LinuxDnsPaths& paths,
                                           uint16_t dnsPort);

// --- systemd-resolved ---

// The drop-in's text: global DNS reset to 127.0.0.1 (":PORT" unless 53) and the routing domain
// "~.", so every name without a more specific link domain comes here.
std::string ResolvedDropIn(uint16_t dnsPort);
// The servers of the "Global:" line of `resolvectl dns`, ports, interfaces and server names
// taken off; entries that are not addresses are skipped.
std::vector<std::string> ParseResolvectlGlobal(std::string_view output);
// The name earlier versions gave the drop-in ("brelvane.conf" in the same folder), removed
// wherever the drop-in is written or removed; empty when it is the drop-in's own name.
std::string OldResolvedDropIn(const LinuxDnsPaths& paths);
// Writes or removes the drop-in (a missing one is fine; the old name goes too), then restarts
// systemd-resolved. onlyWhenChanged: a drop-in already as wanted is left alone, without a restart
// (the minute's correction, where another drop-in read after ours adds servers a restart keeps).
Result<void> SetResolvedDropIn(Runner& runner, const LinuxDnsPaths& paths,
                               std::optional<uint16_t> dnsPort, bool onlyWhenChanged = false);

// --- NetworkManager ---

// One connection's change: ipv4.dns always, ipv6.dns only when given (nullopt: left alone, since
// NetworkManager refuses any ipv6.dns while IPv6 is disabled), and both flags.
struct NmChange {
  std::string Uuid;
  std::string Device;
  std::vector<std::string> Ipv4;
  std::optional<std::vector<std::string>> Ipv6;
  std::string IgnoreAuto4 = "no";
  std::string IgnoreAuto6 = "no";
  friend bool operator==(const NmChange&, const NmChange&) = default;
};
// "connection" "modify" "uuid" UUID and the property pairs.
std::vector<std::string> NmModifyArgs(const NmChange& change);
// One field of an nmcli terse line ("\:" and "\\" undone), split at unescaped ":".
std::vector<std::string> SplitTerseLine(std::string_view line);

// --- resolv.conf ---

// The file /etc/resolv.conf stands for: the end of its links; nullopt when it cannot be resolved.
std::optional<std::string> ResolvConfTarget(const std::string& resolvConf);
// The file root writes: /etc/resolv.conf itself when it is a regular file, resolvconf's own file
// when it links there; anything else (a link elsewhere, a folder) is refused.
Result<std::string> RootResolverFile(const LinuxDnsPaths& paths);

// --- The safety nets ---

// Shell lines (for /bin/sh, every value quoted with shQuote) that put the saved settings back
// while they still point here, as the program's own put-back would: systemd-resolved: remove the
// drop-in and restart; NetworkManager: each saved connection whose first IPv4 server is still
// 127.0.0.1 gets its servers and flags back and is reapplied. Empty for resolv.conf, which the
// system net puts back through root's helper copy (the bytes root kept), and for no setup.
// Every line ends with "\n".
std::string LinuxRestoreShell(ResolverSetup setup, const std::vector<Adapter>& saved,
                              const DnsExtras& extras, const LinuxDnsPaths& paths);

}  // namespace brelvane
