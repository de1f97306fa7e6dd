// Which shared modules may load into this process while it holds sockets opened with the right to
// bind low ports (app/port53_start.h): the window kit's libraries load modules that the user's own
// files name (GTK's gtk-modules in settings.ini or from the settings daemon, modules in
// ~/.gtk-3.0), and such code would get those sockets and outlive the program with them. While the
// sockets are held, a module loads only from a file that nobody but root can change: the file and
// every folder up to "/" belong to root and are writable by no group and no other user (a sticky
// folder such as /tmp does not count: anyone may add files there). The check follows GLib's own
// choice of file (the name, then with ".so", then with ".la", whose libtool text names the
// library), and hands on the resolved path, so no link or file changed after the check can swap
// what loads. cmd/gmodule_guard.cc applies it to every module GLib opens.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace brelvane {

// Marks this process as holding sockets opened with the right (set once, never cleared: the
// sockets stay open while the program runs).
void MarkPrivilegedSocketsHeld();
bool PrivilegedSocketsHeld();

// The owner and mode of one path itself (not what a link there points to).
struct ModuleFileStatus {
  uid_t owner = 0;
  mode_t mode = 0;
};

// What the check reads of the file system; tests give a table instead.
struct ModuleFileFacts {
  // The absolute path with every link, "." and ".." resolved (relative to the current folder);
  // nullopt when it is missing.
  std::function<std::optional<std::string>(const std::string& path)> resolve;
  // nullopt when the path is missing.
  std::function<std::optional<ModuleFileStatus>(const std::string& path)> status;
};

// realpath and lstat.
ModuleFileFacts SystemModuleFileFacts();

// The name to hand on to GLib for the module `name` (as given to g_module_open) in a process that
// holds the sockets: the resolved path of the file GLib would choose, when only root can change
// it; a name without a folder unchanged (the dynamic loader looks for it in the system's library
// folders), as long as the current folder, where GLib looks for a libtool file of that name first,
// is root's too. Otherwise an error of kind Denied that says why.
Result<std::string> ModuleToLoad(std::string_view name, const ModuleFileFacts& facts);

}  // namespace brelvane
