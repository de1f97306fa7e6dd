// What the port-53 launcher (cmd/port53_main.cc, see core/system/port53_linux.h) passes on to the
// program it starts with the right to bind port 53. It keeps the desktop session's own settings
// (the proxies and certificate places included) and drops every other variable of its caller:
// variables such as GTK_MODULES or GIO_EXTRA_MODULES would load code of the caller's choosing into
// a process that holds a capability. The dynamic loader's own variables (LD_PRELOAD and the like)
// are already gone, since the launcher itself runs in secure-execution mode.
#pragma once

#include <string_view>

namespace brelvane {

// Whether the launcher keeps one "NAME=value" entry of its environment.
bool KeptByPort53Launcher(std::string_view entry);

}  // namespace brelvane
