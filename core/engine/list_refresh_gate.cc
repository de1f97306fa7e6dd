/*
 * A refresh claims the gate with TryStart, then calls NextPass after each pass until it returns
 * nullopt; both change the flags under one lock.
 */
#include "core/engine/list_refresh_gate.h"

namespace brelvane {

bool ListRefreshGate::TryStart(bool force) {
  Locked flags(flags_);
  if (flags->running) {
    flags->again = true;
    flags->againForced = flags->againForced || force;
    return false;
  }
  flags->running = true;
  running_.store(true);
  return true;
}

std::optional<bool> ListRefreshGate::NextPass(bool stopping) {
  Locked flags(flags_);
  if (!flags->again || stopping) {
    *flags = Flags{};
    running_.store(false);
    return std::nullopt;
  }
  const bool forced = flags->againForced;
  flags->again = false;
  flags->againForced = false;
  return forced;
}

}  // namespace brelvane
