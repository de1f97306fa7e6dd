// The signals that end the application. SIGINT (Ctrl-C in a terminal) is the user's own quit;
// SIGTERM and SIGHUP are the end of the login session. They are blocked in every thread (from the
// start of main) and read by the kit's event loop from a signalfd, so no handler ever runs at an
// arbitrary point of another thread.
#pragma once

namespace brelvane::kit {

enum class QuitSignal { kNone, kInterrupt, kSessionEnd };

// A non-blocking, close-on-exec signalfd for SIGINT, SIGTERM and SIGHUP; -1 on failure. The
// signals must already be blocked (BlockQuitSignals in kit.h).
int OpenQuitSignalFd();

// Reads one pending signal from that descriptor; kNone when nothing is pending.
QuitSignal ReadQuitSignal(int fd);

}  // namespace brelvane::kit
