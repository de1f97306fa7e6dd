// The alerts part of the engine: every alert of the system is stored through it, and only an
// alert that was new (its de-duplication key unknown, dismissed or not) reaches the desktop
// notifier. Alerts that the devices of the network cause pass the hour's gate (alert_gate.h)
// first; past its places they are only counted, in one summary alert per kind and hour.
//
// It touches only the store's alerts, the clock and its own locks: the notifier's, the gate's,
// the summaries' and the security alerts of the day. The notifier is called on the raising
// thread with no lock of this part held (a summary notifies once it has released summaryMu_).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/clock.h"
#include "core/base/guarded.h"
#include "core/base/mutex.h"
#include "core/base/result.h"
#include "core/engine/alert_gate.h"
#include "core/store/store.h"

namespace brelvane {

// Shows a desktop notification: title and body.
using Notifier = std::function<void(const std::string& title, const std::string& body)>;

class AlertDesk {
 public:
  // Nothing is owned; each must outlive the part.
  AlertDesk(Store& store, Clock& clock) : store_(store), clock_(clock) {}
  AlertDesk(const AlertDesk&) = delete;
  AlertDesk& operator=(const AlertDesk&) = delete;

  void SetNotifier(Notifier notifier);
  // Stores the alert; notifies (on this thread, outside every lock) only when it was new. True
  // when the alert is in the store (added now or known already), false when storing it failed.
  bool Alert(std::string_view kind, std::string_view title, std::string_view detail,
             std::optional<std::string_view> domain, std::string_view key);
  // The alert for a name blocked by a security list, at most once a day; none for a name that is
  // not a host name (IsValidDomain), whose text would be a device's. A name whose alert is
  // stored already today is known from memory, so its repeated blocks do not wait on the store;
  // one whose store failed is tried again by its next block.
  void SecurityAlert(std::string_view name, std::string_view client);
  // An alert that a device of the network caused (kind "request", "security" or "new_device":
  // the device is the client's address, or a new device's hardware address), raised as
  // Alert does while the hour's places of alert_gate.h last; past them it is only counted, in
  // the kind's summary alert of the hour.
  bool DeviceAlert(std::string_view kind, std::string_view client, std::string_view title,
                   std::string_view detail, std::optional<std::string_view> domain,
                   std::string_view key);
  Result<std::vector<brelvane::Alert>> Alerts();
  Result<void> DismissAlert(int64_t id);
  void ClearInstalledUpdateAlerts(std::string_view runningVersion);

 private:
  int64_t now() const { return clock_.NowMS(); }
  // Stores the alert: whether it was new, or the store's error (logged).
  Result<bool> store(std::string_view kind, std::string_view title, std::string_view detail,
                     std::optional<std::string_view> domain, std::string_view key);
  // Hands a new alert to the notifier, if one is installed; called with no lock of this part held.
  void notify(const std::string& title, const std::string& body) BV_EXCLUDES(summaryMu_);
  // Stores the alert and notifies when it was new: whether it was new, or the store's error.
  Result<bool> raise(std::string_view kind, std::string_view title, std::string_view detail,
                     std::optional<std::string_view> domain, std::string_view key);
  // Counts an alert held back by the gate in the kind's summary alert of the hour.
  void countHeld(std::string_view kind, std::string_view key) BV_EXCLUDES(summaryMu_);

  Store& store_;
  Clock& clock_;
  Guarded<Notifier> notifier_;
  AlertGate gate_;
  // Serialises the summary alerts' insert-or-update, so their counts only ever grow. Held across
  // the gate's count and the store's writes, never the notifier.
  Mutex summaryMu_;
  // The security alerts' keys stored today (the day counted in days since the epoch).
  struct SecurityAlertsToday {
    int64_t day = -1;
    std::unordered_set<std::string> keys;
  };
  Guarded<SecurityAlertsToday> securityAlertsToday_;
};

}  // namespace brelvane
