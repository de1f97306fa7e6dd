// The start of the program on Linux as to port 53 (core/system/port53_linux.h), run first, before
// any thread: the installed program executes itself through the port-53 launcher when that gives
// it the port, and a program that holds the right keeps it to itself.
#pragma once

#include <string>
#include <vector>

#include "app/launch.h"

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

}  // namespace brelvane
