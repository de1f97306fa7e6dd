// The start of the program on Linux as to port 53 (core/system/port53_linux.h), run first, before
// any thread: the installed program executes itself through the port-53 launcher when that gives
// it the port, and a program that holds the right keeps it to itself, uses it for its own
// listening sockets and gives it up before it loads any module.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/launch.h"
#include "core/services/service_sockets.h"

namespace brelvane {

// Executes the launcher with the same arguments, marked so the program it starts does not go
// round again, when ShouldStartThroughLauncher says so; returns when it does not, or when the
// launcher cannot be executed (logged).
void StartThroughPort53Launcher(const std::vector<std::string>& args,
                                const EnvironmentReader& environment, bool mayBindPort53);

// Clears the ambient capabilities the launcher handed on, so no tool the program runs inherits
// them, and while the program may bind low ports without being root makes it undumpable, so no
// other process of the user can take it over (ptrace) and use that right.
void KeepCapabilitiesToItself();

// When this process holds a capability without being root (it came through the launcher, which
// gives cap_net_bind_service): opens the DNS service's sockets (OpenDnsSockets) and the block
// page's (when pagePort is not 0) with it, and then gives every capability up for good: the
// permitted, effective, inheritable and ambient sets end empty, so the window kit, GTK, GIO and
// WebKit load into a process that holds none; and marks the process as holding the sockets, so no
// module that the user's own files name loads into it (core/system/module_trust.h). The
// right serves DNS port 53 and the block page's port 80 only: for any other port a variable names
// the capability is given up before that bind, which then fails as any user's would (the status
// explains it). Must run before any thread starts (capabilities belong to each thread); a
// capability that cannot be given up ends the process. Returns the sockets for the service
// (ServiceOptions::sockets), or null when there was no capability: the service then opens its
// own. Nothing later needs a privileged bind: the sockets stay open while the program runs, and
// another port takes a new start.
std::shared_ptr<ServiceSockets> OpenSocketsAndDropCapabilities(uint16_t dnsPort, uint16_t pagePort,
                                                               const SocketPlan& plan);

}  // namespace brelvane
