/*
 * Lets a loop read SIGINT, SIGTERM and SIGHUP from a descriptor instead of through handlers, once
 * they are blocked with BlockQuitSignals.
 */
#include "kit/quit_signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "kit/kit.h"

namespace brelvane::kit {
namespace {

sigset_t quitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockQuitSignals() {
  const sigset_t set = quitSignals();
  // This blocks the signals only in the calling thread; threads it starts later inherit that mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // With SIGPIPE ignored, a write to a closed socket fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
}

int OpenQuitSignalFd() {
  const sigset_t set = quitSignals();
  return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

QuitSignal ReadQuitSignal(int fd) {
  signalfd_siginfo info{};
  // A short read, including EAGAIN on this non-blocking descriptor when nothing is pending, gives
  // kNone. Any signal other than SIGINT counts as the end of the session.
  if (read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return QuitSignal::kNone;
  if (info.ssi_signo == SIGINT) return QuitSignal::kInterrupt;
  return QuitSignal::kSessionEnd;
}

}  // namespace brelvane::kit
