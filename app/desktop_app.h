// The desktop application's start-up, in its fixed order (on Linux first the way through the
// port-53 launcher, app/port53_start.h): the DNS port (a process that came through the launcher
// opens its DNS and block-page sockets here and gives the capability up), the data folder, the
// engine, the embedded interface, the kit (single instance: a later launch hands its arguments to
// the running one and ends with 0), a lone launch that only carried instructions, the hidden
// window, the DNS service on a thread of its own, the notifier, the menus and the menu-bar item,
// then the kit's event loop on the main thread.
//
// An accepted quit (and the end of the session) stores what the query log still holds, for at
// most 2 s, and ends the process with 0; a fatal start-up failure writes the error's text alone
// and ends with 1.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/launch.h"
#include "app/login_item.h"
#include "core/base/result.h"
#include "core/engine/engine.h"
#include "core/update/config.h"

namespace brelvane {

struct DesktopOptions {
  // The engine's pieces of the system (tests hand in fake tools).
  Platform platform;
  EnvironmentReader environment = SystemEnvironment;
  LoginItemPlatform loginItem = LoginItemPlatform::System();
  // Whether this process may bind port 53 (the default DNS port when BRELVANE_PORT is unset).
  std::function<bool()> mayBindPort53 = MayBindPort53;
  // Where updates come from and the key that signs them (the build's own settings).
  UpdateConfig update = BuildUpdateConfig();
};

// Runs the application with the whole argument list (program path first); returns only when the
// process would end with that status without running (it usually ends with _exit).
int RunDesktopApp(std::vector<std::string> args, DesktopOptions options = {});

}  // namespace brelvane
