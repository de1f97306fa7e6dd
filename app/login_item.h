// Start at login, one file per platform. On macOS the launchd agent's property list
// (~/Library/LaunchAgents/Brelvane.plist, the path the user safety-net script also removes) runs
// the executable with "--background" at login; launchctl is never run. On Linux the freedesktop
// autostart entry ($XDG_CONFIG_HOME/autostart/app.brelvane.desktop.desktop) runs it with
// "--background" on the DNS port this copy runs on. The file is written only when its text
// changes (its modification time stays otherwise) and removed on off.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/host_os.h"
#include "core/base/result.h"

namespace brelvane {

struct LoginItemPlatform {
  // The home folder (from HOME); nullopt when unset.
  std::function<std::optional<std::string>()> homeDir;
  // The configuration folder ($XDG_CONFIG_HOME, else ~/.config); an error without one.
  std::function<Result<std::string>()> configDir;
  // The running executable's absolute path, links not resolved.
  std::function<Result<std::string>()> executablePath;
  // Which file start at login keeps.
  HostOS os = kHostOS;

  static LoginItemPlatform System();
};

// <home>/Library/LaunchAgents/Brelvane.plist
Result<std::string> loginItemPath(const LoginItemPlatform& platform);
// The property list's text: 14 lines, no line feed after the last.
std::string loginItemPlist(std::string_view executablePath);

// <config>/autostart/app.brelvane.desktop.desktop
Result<std::string> autostartEntryPath(const LoginItemPlatform& platform);
// The autostart entry's text: the executable quoted as desktop entries require, started through
// env with BRELVANE_PORT set to the port.
std::string autostartEntry(std::string_view executablePath, uint16_t port);

// On: writes the platform's file (only when its text differs); off: removes it (missing is
// fine). port: the DNS port the running copy serves, which the autostart entry keeps.
Result<void> setLoginItem(bool on, const LoginItemPlatform& platform, uint16_t port);

}  // namespace brelvane
