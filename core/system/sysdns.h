// The computer's DNS settings. Protection means every enabled network service has 127.0.0.1 as
// its only DNS server; the computer counts as pointing here while any service has 127.0.0.1
// first. SysDns reads and changes the servers through the resolver setup's tools (DnsSetup: the
// network-services tool on macOS; on Linux systemd-resolved, NetworkManager or resolv.conf, found
// afresh for every operation), one service at a time without privileges; the services whose plain
// change failed are changed together in one administrator step (when the caller allows one). The
// servers a change replaces are kept in the setting "dns_backup" so Restore and the safety-net
// scripts can put them back. Where no setup is usable, protection is not supported and nothing is
// ever written.
//
// SysDns keeps no state and has no lock: the engine calls Apply, Restore and Nudge under its
// system-DNS lock, which also covers the backup's read-change-write and the prompt.
#pragma once

#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/base/settings_access.h"
#include "core/system/dns_setup.h"
#include "core/system/linux_dns.h"
#include "core/system/runner.h"

namespace brelvane {

inline constexpr const char* kNetworksetup = "/usr/sbin/networksetup";
inline constexpr const char* kOwnDNSServer = "127.0.0.1";
inline constexpr const char* kBackupSetting = "dns_backup";
inline constexpr const char* kDNSPrompt =
    "Brelvane needs your permission to block ads and trackers on this computer.";

// The texts of the changes' errors. Callers branch on the kind each comes with: NotFound (no
// network), NeedsApproval (no prompt allowed), ToolFailed (not changed), Unsupported, NeedsPort53.
inline constexpr const char* kNoNetworkError = "No network connection was found";
inline constexpr const char* kPermissionNeededError = "Permission is needed";
inline constexpr const char* kNotChangedError = "The setting did not change";
inline constexpr const char* kUnsupportedError = "Protection is not supported on this computer";
inline constexpr const char* kPort53Error =
    "This computer’s resolver setup can only use a DNS server on port 53";

// One network service: its name exactly as the tool lists it and its DNS servers in order (an
// empty list: none set, the service uses what its network gives it).
struct Adapter {
  std::string Name;
  std::vector<std::string> DNS;

  // The first server is exactly 127.0.0.1.
  bool isOurs() const { return !DNS.empty() && DNS[0] == kOwnDNSServer; }
  // The only server is 127.0.0.1.
  bool isExactlyOurs() const { return DNS.size() == 1 && DNS[0] == kOwnDNSServer; }
  friend bool operator==(const Adapter&, const Adapter&) = default;
};

bool anyOurs(const std::vector<Adapter>& adapters);

// Service name to the servers to put back (empty: automatic).
using DNSBackup = std::map<std::string, std::vector<std::string>>;

// Compact JSON, members sorted by name in byte order.
std::string EncodeBackup(const DNSBackup& backup);
// Text that does not decode gives the members read so far (none for text that is not an object);
// members whose value is not an array are skipped, as are entries that are not texts.
DNSBackup DecodeBackup(std::string_view text);
// A missing setting is an empty backup; only the store's error is reported.
Result<DNSBackup> loadBackup(SettingsAccess& store);
Result<void> saveBackup(SettingsAccess& store, const DNSBackup& backup);

// The saved servers, one Adapter per backup member sorted by name. Only what is safe to hand to
// the safety-net scripts (which root may run) is kept: servers that read as IP addresses, and
// services whose name neither begins with "-" (the tool would take it for an option) nor holds a
// NUL byte.
Result<std::vector<Adapter>> SavedOriginals(SettingsAccess& store);

// The text in single quotes for the shell, each "'" written as '\''.
std::string shQuote(std::string_view text);
// Backslashes doubled, then double quotes escaped, for an AppleScript string literal.
std::string applescriptEscape(std::string_view text);
// do shell script "<command>" with prompt "<prompt>" with administrator privileges
std::string adminAppleScript(std::string_view command, std::string_view prompt);

// "-setdnsservers", the name, then the servers (or "empty" for none).
std::vector<std::string> macSetArgs(const std::string& name,
                                    const std::vector<std::string>& servers);
// One quoted networksetup line per adapter, joined by " ; ", inside adminAppleScript.
std::string macAdminScript(const std::vector<Adapter>& adapters);
// The enabled services of a "-listallnetworkservices" listing (first line and "*" lines dropped).
std::vector<std::string> macParseServices(std::string_view listing);
// The lines of a "-getdnsservers" output that read as IP addresses, trimmed, in order.
std::vector<std::string> macParseDNS(std::string_view output);

// Which family of tools SysDns uses: the macOS network-services tool, or the Linux layer.
enum class SysDnsTools { Networksetup, Linux };
// Networksetup on macOS, Linux elsewhere.
SysDnsTools NativeSysDnsTools();

// The default is the network-services tool's form; the engine's platform record starts from
// NativeSysDnsOptions, so only the running program reaches this machine's own resolver files.
struct SysDnsOptions {
  SysDnsTools tools = SysDnsTools::Networksetup;
  // The local DNS server's port: a setup that can name a port (systemd-resolved) points there;
  // the others need 53.
  uint16_t dnsPort = 53;
  LinuxDnsPaths linuxPaths;
  // This process is root (Linux): the administrator step could add nothing to root's own change,
  // so a failed change is reported in its own words (a read-only resolv.conf, a tool that failed)
  // instead of asking pkexec, which would only hide them.
  bool asRoot = geteuid() == 0;
};

// The options of this platform: the Linux layer on Linux.
SysDnsOptions NativeSysDnsOptions();

// What this computer offers, found afresh on every call.
struct DnsSupport {
  ResolverSetup Setup = ResolverSetup::None;
  bool Supported = false;    // a usable setup was found
  bool NeedsPort53 = false;  // its server entries carry no port
};

class SysDns {
 public:
  // clock: only for Nudge's pause.
  explicit SysDns(Runner& runner, Clock& clock = SystemClock(), SysDnsOptions options = {});

  DnsSupport Support() const;

  // The enabled services whose servers can be read; a failed listing is the tool's error.
  Result<std::vector<Adapter>> List();
  // Sets each service to its wanted servers; see the header comment for the prompt.
  Result<void> set(const std::vector<Adapter>& wants, bool promptAllowed);
  // Points every enabled service here after saving what it had (less ownAddresses and 127.0.0.1).
  Result<void> Apply(SettingsAccess& store, const std::vector<std::string>& ownAddresses,
                     bool promptAllowed);
  // Puts the saved servers back on every service that points here; empties the backup after,
  // but for saved services whose servers could not be read: those stay in it, and the result is
  // a ToolFailed error naming them.
  // endSafetyNet: a turn-off, whose administrator step (if one is needed) also removes the
  // system safety net.
  Result<void> Restore(SettingsAccess& store, bool promptAllowed, bool endSafetyNet = false);
  // Makes the system drop the answers it has cached while it points here: the setup's own flush
  // where it has one (every Linux setup: a flush, or nothing where nothing caches), else the
  // servers of each service that points here changed and back 500 ms later (still 127.0.0.1
  // first). Never prompts.
  Result<void> Nudge();
  // Whether any service points here (false when the listing fails).
  bool IsActive();

 private:
  // The setup of this computer now; null when none is usable.
  std::unique_ptr<DnsSetup> detect() const;
  Result<void> set(DnsSetup& setup, const std::vector<Adapter>& wants, const DnsExtras& extras,
                   bool promptAllowed, bool endSafetyNet = false);

  Runner& runner_;
  Clock& clock_;
  SysDnsOptions options_;
};

// The macOS setup: networksetup per service, one osascript prompt for the rest.
std::unique_ptr<DnsSetup> NewNetworksetupSetup(Runner& runner);

}  // namespace brelvane
