// Alerts: every alert of the system is stored through Engine::Alert, and only an alert that was
// new (its de-duplication key unknown, dismissed or not) reaches the desktop notifier. The key,
// enforced by the store's insert, is what keeps two threads raising the same alert at once from
// notifying twice: exactly one insert succeeds and only that caller notifies.
#include "core/base/log.h"
#include "core/engine/engine.h"

namespace brelvane {

void Engine::SetNotifier(Notifier notifier) {
  state_.lock()->notifier = std::move(notifier);
}

bool Engine::Alert(std::string_view kind, std::string_view title, std::string_view detail,
                   std::optional<std::string_view> domain, std::string_view key) {
  Result<bool> stored = store_->AddAlert(kind, title, detail, domain, key, now());
  if (!stored) {
    Logf("could not save an alert: %s", stored.error().c_str());
    return false;
  }
  if (!*stored) return true;

  const Notifier notify = state_.lock()->notifier;
  // On the raising thread and outside every lock: the notifier may be slow or call back in.
  if (notify) notify(std::string(title), std::string(detail));
  return true;
}

void Engine::SecurityAlert(std::string_view name) {
  constexpr int64_t kDayMS = 86'400'000;
  const int64_t day = now() / kDayMS;
  std::string key = "security:";
  key += name;
  key += ':';
  key += std::to_string(day);
  {
    auto today = securityAlertsToday_.lock();
    if (today->day == day && today->keys.contains(key)) return;
  }
  std::string title = "Brelvane stopped a known scam or malware site: ";
  title += name;
  // Remembered only once the store holds it, so a failed store is tried again.
  if (!Alert("security", title,
             "Something on this network tried to reach it. Nothing was downloaded from it", name,
             key)) {
    return;
  }
  auto today = securityAlertsToday_.lock();
  if (today->day != day) {
    today->day = day;
    today->keys.clear();
  }
  today->keys.insert(std::move(key));
}

Result<std::vector<brelvane::Alert>> Engine::Alerts() {
  return store_->Alerts();
}

Result<void> Engine::DismissAlert(int64_t id) {
  return store_->DismissAlert(id);
}

void Engine::ClearInstalledUpdateAlerts(std::string_view runningVersion) {
  if (Result<void> cleared = store_->DismissInstalledUpdateAlerts(runningVersion); !cleared) {
    Logf("could not clear old update alerts: %s", cleared.error().c_str());
  }
}

}  // namespace brelvane
