// Start at login. The launchd agent's property list (~/Library/LaunchAgents/Brelvane.plist, the
// path the user safety-net script also removes) runs the executable with "--background" at
// login; on Linux the same operation keeps a freedesktop autostart entry
// ($XDG_CONFIG_HOME/autostart/app.brelvane.desktop.desktop) so that start at login works here
// too. Each file is written only when its text changes (its modification time stays otherwise)
// and removed on off; launchctl is never run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace brelvane {

struct LoginItemPlatform {
  // The home folder (from HOME); nullopt when unset.
  std::function<std::optional<std::string>()> homeDir;
  // The configuration folder ($XDG_CONFIG_HOME, else ~/.config); an error without one.
  std::function<Result<std::string>()> configDir;
  // The running executable's absolute path, links not resolved.
  std::function<Result<std::string>()> executablePath;

  static LoginItemPlatform System();
};

// <home>/Library/LaunchAgents/Brelvane.plist
Result<std::string> loginItemPath(const LoginItemPlatform& platform);
// The property list's text: 14 lines, no line feed after the last.
std::string loginItemPlist(std::string_view executablePath);

// <config>/autostart/app.brelvane.desktop.desktop
Result<std::string> autostartEntryPath(const LoginItemPlatform& platform);
// The autostart entry's text, with the executable quoted as desktop entries require.
std::string autostartEntry(std::string_view executablePath);

// On: writes both files (only when their text differs); off: removes both (missing is fine).
// The first failure is returned after both were tried.
Result<void> setLoginItem(bool on, const LoginItemPlatform& platform);

}  // namespace brelvane
