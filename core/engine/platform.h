// What the engine reaches outside its own memory: the tools, folders, network information,
// downloads, clock, randomness and environment of this computer, each with the real thing as its
// default so tests can stand in for each piece. The engine and its parts read it; none changes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/host_os.h"
#include "core/base/netaddr.h"
#include "core/base/result.h"
#include "core/system/dns_watch.h"
#include "core/system/netinfo.h"
#include "core/system/port53_linux.h"
#include "core/system/runner.h"
#include "core/system/sysdns.h"
#include "core/upstream/doh.h"

namespace brelvane {

inline constexpr const char* kNoHomeFolderError = "No home folder";

// Everything the engine reaches outside its own memory. Each member defaults to the real thing;
// tests replace what they need. Pointers are not owned and must outlive the engine.
struct Platform {
  // The operating system whose system layer the engine uses and the status reports.
  HostOS os = kHostOS;
  // Runs every system tool: networksetup, osascript, launchctl, id (and, through the default
  // network-information source, route, arp, ndp and system_profiler).
  Runner* runner = &SystemRunner();
  // LAN address, gateway, neighbours, model name and the local-network prompt. When null the
  // engine makes this platform's own source (on macOS the tools through `runner`, sending the
  // local-network prompt's query to `localNetworkProbe`).
  std::shared_ptr<NetInfoSource> netInfo;
  LocalNetworkProbe localNetworkProbe;
  // The user's home folder; nullopt when it cannot be found.
  std::function<std::optional<std::string>()> homeDir = SystemHomeDir;
  // The absolute path of the running program.
  std::function<Result<std::string>()> executablePath = SystemExecutablePath;
  // The current user's numeric id (the launchd domain "gui/<id>").
  std::function<uint32_t()> userId = SystemUserId;
  // The effective user's id: 0 (root) runs the Linux root helper directly, any other user asks
  // through pkexec.
  std::function<uint32_t()> effectiveUserId = SystemEffectiveUserId;
  // The system safety net's script, read to see whether it must be installed again.
  std::string systemScriptPath = kSystemScriptPath;
  // Every address of this computer's own interfaces (an upstream there would loop).
  std::function<std::vector<IPAddr>()> ownAddresses = SystemOwnAddresses;
  // Which tools change the system's DNS settings and where they are; the engine fills in its DNS
  // port. Tests that play the macOS tools choose SysDnsTools::Networksetup.
  SysDnsOptions sysDns = NativeSysDnsOptions();
  // Linux: tells soon when the DNS settings may have changed (null: only the minute's pass looks).
  std::function<std::unique_ptr<DnsSettingsWatcher>(const LinuxDnsPaths&)> dnsWatcher =
      WatchResolvConf;
  // Linux: the installed program, port-53 launcher and root helper that the port-53 step names.
  Port53Paths port53 = InstalledPort53Paths();
  // Encrypted lookups' test route (connect-to address and CA file); empty in production.
  DohTestRoute dohRoute;
  // Fetches a block list (Download in core/lists/lists.h).
  std::function<Result<std::string>(std::stop_token, std::string_view url)> download =
      SystemDownload;
  // Time and waiting (the pause, list freshness, the forget timer, alert times).
  Clock* clock = &SystemClock();
  // Fills the span from the system's secure random source; an error when it cannot.
  std::function<Result<void>(std::span<uint8_t>)> random = SystemRandom;
  // Reads an environment variable; nullopt when unset.
  std::function<std::optional<std::string>(const char* name)> environment = SystemGetenv;
  // The size in bytes of the file system that holds the folder (the history's bound follows it).
  std::function<Result<int64_t>(const std::string& folder)> fileSystemBytes = SystemFileSystemBytes;

  // The real behaviour of each member above.
  static std::optional<std::string> SystemHomeDir();
  static Result<std::string> SystemExecutablePath();
  static uint32_t SystemUserId();
  static uint32_t SystemEffectiveUserId();
  static std::vector<IPAddr> SystemOwnAddresses();
  static Result<std::string> SystemDownload(std::stop_token stop, std::string_view url);
  static Result<void> SystemRandom(std::span<uint8_t> out);
  static std::optional<std::string> SystemGetenv(const char* name);
  static Result<int64_t> SystemFileSystemBytes(const std::string& folder);
  static constexpr const char* kSystemScriptPath =
      "/Library/Application Support/Brelvane/rescue.sh";
};

}  // namespace brelvane
