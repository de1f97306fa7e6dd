// One list refresh at a time. A request that arrives while a refresh runs does not wait and does
// not start a second one: it asks the running refresh for one more pass (a forced one when any
// such request was forced), so every request is served by a pass that began after it.
#pragma once

#include <atomic>
#include <optional>

#include "core/base/guarded.h"

namespace brelvane {

class ListRefreshGate {
 public:
  // True when the caller is now the refresh and must run its passes; false when a refresh runs
  // already and was asked for one more pass.
  bool TryStart(bool force);
  // Called by the refresh after each pass: whether to run another (and whether it is forced),
  // or nullopt when none was asked for or `stopping`; the gate is then open again.
  std::optional<bool> NextPass(bool stopping);
  // A refresh runs; read without a lock by the status.
  bool Running() const { return running_.load(); }

 private:
  struct Flags {
    bool running = false;
    bool again = false;
    bool againForced = false;
  };
  Guarded<Flags> flags_;
  std::atomic<bool> running_{false};
};

}  // namespace brelvane
