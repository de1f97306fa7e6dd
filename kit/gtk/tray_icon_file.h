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

// "$XDG_RUNTIME_DIR/brelvane-icons" when that variable holds an absolute path, else
// "/tmp/brelvane-icons-<uid>".
std::string TrayIconFolder();

// Makes `folder` if needed, checks that it is a real folder of this user with no access for
// others (taking such access away when it finds it), writes the icon unless the same bytes are
// there already, and returns the icon's path.
Result<std::string> WriteTrayIcon(const std::string& folder, std::span<const uint8_t> png);

}  // namespace brelvane::kit
