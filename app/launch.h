// What a launch asks for: the flags on the command line (each recognised only as a whole
// argument, anywhere after the program path), the DNS port from BRELVANE_PORT, the data folder
// and whether automatic setup is allowed. The command line and the ports are checked whole before
// anything starts: "--help" and "--version" only print, and anything this program does not know
// (an unknown option, a stray argument, a port that is not a port) is refused by name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/host_os.h"
#include "core/base/result.h"

namespace brelvane {

inline constexpr const char* kAppId = "app.brelvane.desktop";
inline constexpr uint16_t kDefaultDnsPort = 53;
// The port for a process that may not bind 53: not 5353 (the desktop's multicast DNS) nor any
// other port that common programs use.
inline constexpr uint16_t kUnprivilegedDnsPort = 5553;

struct LaunchFlags {
  bool background = false;       // "--background": no window, no dock icon
  bool quit = false;             // "--quit"
  bool removeLoginItem = false;  // "--remove-login-item"
  bool installUpdate = false;    // "--install-update"

  // Instructions for a running instance: a lone launch with any of them does only that.
  bool onlyInstructions() const { return quit || removeLoginItem || installUpdate; }
};

// The flags among `args` (the arguments after the program path).
LaunchFlags ParseLaunchFlags(std::span<const std::string> args);

// A whole command line (the arguments after the program path).
struct CommandLine {
  LaunchFlags flags;
  bool help = false;     // "--help" or "-h": print the usage, start nothing
  bool version = false;  // "--version": print the version, start nothing
};

// What the command line offers in this build: the words of the platform, and "--install-update"
// only where the build has an update address.
struct UsageBuild {
  HostOS os = kHostOS;
  bool updatesOffered = false;
};

// Every argument must be one of the options of UsageText(); the first that is not fails
// (Invalid) with a text that names it. "--" ends the options, and nothing may follow it (the
// program takes no other arguments). "--install-update" in a build without updates is refused
// with the reason.
Result<CommandLine> ParseCommandLine(std::span<const std::string> args, UsageBuild build = {});
// "--help"'s text: every option and the environment variables the program reads, and where to
// report problems. The manual page is made from this text when the program is built
// (packaging/man_page.cmake), so the two cannot disagree.
std::string UsageText(UsageBuild build = {});
// "--version"'s text: the version, then the copyright and licence lines.
std::string VersionText();
// Where problems are reported; the package's contact address (packaging/packaging.cmake reads it
// from here).
inline constexpr const char* kReportAddress = "support@brelvane.app";
// The exit status of a refused command line or environment, as Linux programs use it.
inline constexpr int kUsageExitStatus = 2;
// The exit status of "--quit" or "--install-update" when no Brelvane runs.
inline constexpr int kNotRunningExitStatus = 1;
inline constexpr const char* kNotRunningText = "Brelvane is not running";

// Reads an environment variable; nullopt when unset.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> SystemEnvironment(const char* name);

// BRELVANE_PORT: a whole number from 1 to 65535 (digits only, leading zeros allowed). Unset or
// empty: 53 when this process may bind it, else kUnprivilegedDnsPort. Anything else (0 included:
// every socket would get a port of its own, and nothing could find the server) is refused
// (Invalid) with a text that names the variable and its value.
Result<uint16_t> DnsPortFrom(const EnvironmentReader& environment, bool mayBindPort53 = true);
// BRELVANE_UI_PORT checked the same way, where 0 means any free port; nullopt when unset or empty.
Result<std::optional<uint16_t>> InterfacePortFrom(const EnvironmentReader& environment);
// BRELVANE_PAGE_PORT checked the same way, where 0 means no block page; nullopt when unset or
// empty (the engine then picks the default, PagePortFor).
Result<std::optional<uint16_t>> PagePortFrom(const EnvironmentReader& environment);

// Whether this process may bind port 53: on Linux when it holds CAP_NET_BIND_SERVICE (root does)
// or the system lets everyone bind ports from 53 up; macOS lets every process bind it.
bool MayBindPort53();
// The same decision from the text of /proc/self/status and of
// /proc/sys/net/ipv4/ip_unprivileged_port_start (either may be missing).
bool MayBindPort53From(std::string_view processStatus,
                       const std::optional<std::string>& unprivilegedPortStart);

// $XDG_CONFIG_HOME (when absolute), else <home>/.config: made 0700 when missing unless `make` is
// false. Fails without a home folder.
Result<std::string> ConfigFolder(const EnvironmentReader& environment, bool make = true);
// The configuration folder joined with "app.brelvane.desktop" (the configuration folder made
// when missing unless `make` is false).
Result<std::string> DataDir(const EnvironmentReader& environment, bool make = true);

// True when BRELVANE_NO_AUTOSETUP is empty or unset.
bool AutomaticSetupAllowed(const EnvironmentReader& environment);
// True when BRELVANE_DEBUG is set and not empty.
bool DebugEnabled(const EnvironmentReader& environment);

}  // namespace brelvane
