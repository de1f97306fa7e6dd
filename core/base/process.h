// The process as a whole: the limit on its open files, and ending it at once while other threads
// may still run.
#pragma once

namespace brelvane {

// Raises the soft limit on open files to the hard one: each of up to 1024 DNS handlers needs a
// socket of its own. Silent when the system refuses.
void RaiseOpenFileLimit();

// Flushes standard error and output, then ends the process with the status without running
// destructors or exit handlers, which threads that still run could be using.
[[noreturn]] void ExitNow(int status);

}  // namespace brelvane
