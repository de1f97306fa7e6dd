// The menu-bar item's icon as a file: the indicator service takes icons by path, not by bytes.
// The PNG is written once into a private folder of this user (created 0700, owned by the user,
// never reached through a symbolic link), named after a hash of its bytes: an unchanged icon is
// never written again and a changed one gets a name of its own, so the panel does not show a
// cached old picture.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/base/result.h"

namespace brelvane::kit {

// Where the icon folder may be.
struct IconPlaces {
  std::string xdgRuntimeDir;              // $XDG_RUNTIME_DIR ("" when unset)
  std::string runUserRoot = "/run/user";  // the login manager's per-user folders
  std::string cacheHome;                  // $XDG_CACHE_HOME ("" when unset)
  std::string home;                       // $HOME
  uint32_t uid = 0;
};

// "$XDG_RUNTIME_DIR/brelvane-icons" when that variable holds an absolute path; else (a start from
// cron or a shell without a login session) "/run/user/<uid>/brelvane-icons" when that folder is
// the user's own and private; else "brelvane-icons" in the user's cache folder. Never a folder
// that another user could make first, as one in /tmp: the icon would then be refused.
std::string TrayIconFolderFrom(const IconPlaces& places);
// The same from the environment and this process's user.
std::string TrayIconFolder();

// Makes `folder` if needed, checks that it is a real folder of this user with no access for
// others (taking such access away when it finds it), writes the icon unless the same bytes are
// there already, and returns the icon's path.
Result<std::string> WriteTrayIcon(const std::string& folder, std::span<const uint8_t> png);

}  // namespace brelvane::kit
