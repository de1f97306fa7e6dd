// Alerts: every alert of the system is stored through AlertDesk::Alert, and only an alert that was
// new (its de-duplication key unknown, dismissed or not) reaches the desktop notifier. The key,
// enforced by the store's insert, is what keeps two threads raising the same alert at once from
// notifying twice: exactly one insert succeeds and only that caller notifies.
#include "core/engine/alert_desk.h"

#include "core/base/log.h"
#include "core/lists/lists.h"

namespace brelvane {

void AlertDesk::SetNotifier(Notifier notifier) {
  *Locked(notifier_) = std::move(notifier);
}

namespace {

// The summary of the alerts a kind held back in an hour: one row per kind and hour, its count
// kept up to date.
struct HeldSummary {
  std::string_view kind;
  std::string_view one;   // the title for one held alert
  std::string_view many;  // for several: the count, a space, then this
  std::string_view detail;
};
constexpr HeldSummary kHeldSummaries[] = {
    {"request", "1 more request to unblock a site this hour",
     "more requests to unblock sites this hour",
     "Devices on your network asked more often than Brelvane shows in an hour. Open a blocked "
     "site on this computer to unblock it"},
    {"security", "1 more scam or malware site stopped this hour",
     "more scam or malware sites stopped this hour",
     "Devices on your network tried to reach more of them than Brelvane shows in an hour. All "
     "were blocked"},
    {"new_device", "1 more new device joined your network this hour",
     "more new devices joined your network this hour",
     "More devices joined your network than Brelvane shows in an hour. If you don\u2019t "
     "recognize them, check your router"},
};

const HeldSummary* heldSummaryOf(std::string_view kind) {
  for (const HeldSummary& summary : kHeldSummaries) {
    if (summary.kind == kind) return &summary;
  }
  return nullptr;
}

}  // namespace

Result<bool> AlertDesk::store(std::string_view kind, std::string_view title,
                              std::string_view detail, std::optional<std::string_view> domain,
                              std::string_view key) {
  Result<bool> stored = store_.AddAlert(kind, title, detail, domain, key, now());
  if (!stored) Logf("could not save an alert: %s", stored.error().c_str());
  return stored;
}

void AlertDesk::notify(const std::string& title, const std::string& body) {
  const Notifier notifier = *Locked(notifier_);
  // On the raising thread and outside every lock: the notifier may be slow or call back in.
  if (notifier) notifier(title, body);
}

Result<bool> AlertDesk::raise(std::string_view kind, std::string_view title,
                              std::string_view detail, std::optional<std::string_view> domain,
                              std::string_view key) {
  Result<bool> stored = store(kind, title, detail, domain, key);
  if (stored.ok() && *stored) notify(std::string(title), std::string(detail));
  return stored;
}

bool AlertDesk::Alert(std::string_view kind, std::string_view title, std::string_view detail,
                      std::optional<std::string_view> domain, std::string_view key) {
  return raise(kind, title, detail, domain, key).ok();
}

bool AlertDesk::DeviceAlert(std::string_view kind, std::string_view client, std::string_view title,
                            std::string_view detail, std::optional<std::string_view> domain,
                            std::string_view key) {
  const int64_t at = now();
  if (gate_.TryTake(kind, client, at)) {
    Result<bool> stored = raise(kind, title, detail, domain, key);
    // A known alert (a repeated request) or a failed store uses no place of the hour.
    if (!stored.ok() || !*stored) gate_.GiveBack(kind, client, at);
    return stored.ok();
  }
  // Past the hour's places: a repeat of an alert shown earlier is no new one.
  Result<bool> known = store_.AlertKnown(key);
  if (!known) {
    Logf("could not save an alert: %s", known.error().c_str());
    return false;
  }
  if (!*known) countHeld(kind, key);
  return true;
}

void AlertDesk::countHeld(std::string_view kind, std::string_view key) {
  const HeldSummary* summary = heldSummaryOf(kind);
  if (!summary) return;
  std::string title;
  {
    MutexLock serial(summaryMu_);
    const int64_t at = now();
    const int64_t held = gate_.Hold(kind, key, at);
    if (held == 0) return;
    title = held == 1 ? std::string(summary->one)
                      : std::to_string(held) + " " + std::string(summary->many);
    const std::string summaryKey =
        std::string(kind) + "-held:" + std::to_string(at / AlertGate::kHourMS);
    // The first one of the hour is a new alert and notifies; later ones only update its count.
    Result<bool> stored = store(kind, title, summary->detail, std::nullopt, summaryKey);
    if (!stored) return;
    if (!*stored) {
      if (Result<void> updated = store_.UpdateAlert(summaryKey, title, summary->detail, at);
          !updated) {
        Logf("could not save an alert: %s", updated.error().c_str());
      }
      return;
    }
  }
  notify(title, std::string(summary->detail));
}

void AlertDesk::SecurityAlert(std::string_view name, std::string_view client) {
  // A list blocks a name by any of its parents, so whatever a device asks below a listed name is
  // blocked, markup and wildcards included; only a host name becomes the alert's text.
  if (!IsValidDomain(name)) return;
  constexpr int64_t kDayMS = 86'400'000;
  const int64_t day = now() / kDayMS;
  std::string key = "security:";
  key += name;
  key += ':';
  key += std::to_string(day);
  {
    Locked today(securityAlertsToday_);
    if (today->day == day && today->keys.contains(key)) return;
  }
  std::string title = "Brelvane stopped a known scam or malware site: ";
  title += name;
  // Remembered only once the store holds it (or the summary counted it), so a failed store is
  // tried again.
  if (!DeviceAlert("security", client, title,
                   "Something on this network tried to reach it. Nothing was downloaded from it",
                   name, key)) {
    return;
  }
  Locked today(securityAlertsToday_);
  if (today->day != day) {
    today->day = day;
    today->keys.clear();
  }
  today->keys.insert(std::move(key));
}

Result<std::vector<brelvane::Alert>> AlertDesk::Alerts() {
  return store_.Alerts();
}

Result<void> AlertDesk::DismissAlert(int64_t id) {
  return store_.DismissAlert(id);
}

void AlertDesk::ClearInstalledUpdateAlerts(std::string_view runningVersion) {
  if (Result<void> cleared = store_.DismissInstalledUpdateAlerts(runningVersion); !cleared) {
    Logf("could not clear old update alerts: %s", cleared.error().c_str());
  }
}

}  // namespace brelvane
