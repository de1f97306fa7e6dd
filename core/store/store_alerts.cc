// Alerts and first sightings. The unique de-duplication key is what stops an alert, and its
// notification, from repeating: a second insert with a known key, dismissed or not, stores
// nothing and reports so, also when two threads raise the same alert at once.
#include <utility>

#include "core/base/version.h"
#include "core/store/store.h"

namespace brelvane {
namespace {

constexpr std::string_view kUpdateKeyPrefix = "update:";
// The undismissed alerts listed of each kind.
constexpr int64_t kAlertsPerKind = 50;

Alert alertOf(const Statement& row) {
  Alert a;
  a.ID = row.Int64(0);
  a.TS = row.Int64(1);
  a.Kind = row.Text(2);
  a.Title = row.Text(3);
  a.Detail = row.Text(4);
  a.Domain = row.OptText(5);
  return a;
}

// The version an update alert is about: its key less "update:", or the whole key.
std::string_view versionOfKey(std::string_view key) {
  if (key.starts_with(kUpdateKeyPrefix)) key.remove_prefix(kUpdateKeyPrefix.size());
  return key;
}

}  // namespace

Result<bool> Store::FirstTime(std::string_view kind, std::string_view key, int64_t timeMS) {
  Result<ExecResult> inserted = exec(
      "INSERT OR IGNORE INTO known_items(kind,key,first_seen) VALUES(?1,?2,?3)", kind, key, timeMS);
  BV_RETURN_IF_ERROR(inserted);
  return inserted->Changes > 0;
}

Result<bool> Store::AddAlert(std::string_view kind, std::string_view title, std::string_view detail,
                             std::optional<std::string_view> domain, std::string_view dedupe,
                             int64_t timeMS) {
  Result<ExecResult> inserted = exec(
      "INSERT OR IGNORE INTO alerts(ts,kind,title,detail,domain,dedupe,dismissed) "
      "VALUES(?1,?2,?3,?4,?5,?6,0)",
      timeMS, kind, title, detail, domain, dedupe);
  BV_RETURN_IF_ERROR(inserted);
  return inserted->Changes > 0;
}

Result<bool> Store::AlertKnown(std::string_view dedupe) {
  Result<std::vector<int64_t>> found =
      queryRows<int64_t>([](const Statement& row) { return row.Int64(0); },
                         "SELECT 1 FROM alerts WHERE dedupe=?1", dedupe);
  BV_RETURN_IF_ERROR(found);
  return !found->empty();
}

Result<void> Store::UpdateAlert(std::string_view dedupe, std::string_view title,
                                std::string_view detail, int64_t timeMS) {
  return execNoResult("UPDATE alerts SET title=?1, detail=?2, ts=?3 WHERE dedupe=?4", title, detail,
                      timeMS, dedupe);
}

Result<std::vector<Alert>> Store::Alerts() {
  // Each kind keeps its own places: one flood (an hour of new devices or unblock requests) must
  // not push a scam site or an update off the page. Within a kind the hour's summaries come first
  // (their keys end in "-held:" and the hour), so the count of what was held back always shows;
  // then the newest. The kinds come security first, then updates, then by their newest alert.
  return queryRows<Alert>(
      alertOf,
      "SELECT id,ts,kind,title,detail,domain FROM ("
      " SELECT *, ROW_NUMBER() OVER (PARTITION BY kind ORDER BY"
      "  dedupe GLOB '*-held:*' DESC, ts DESC, id DESC) AS place,"
      "  MAX(ts) OVER (PARTITION BY kind) AS newest"
      " FROM alerts WHERE dismissed=0)"
      " WHERE place<=?1"
      " ORDER BY CASE kind WHEN 'security' THEN 0 WHEN 'update' THEN 1 ELSE 2 END,"
      "  newest DESC, kind, place",
      kAlertsPerKind);
}

Result<void> Store::DismissAlert(int64_t id) {
  return execNoResult("UPDATE alerts SET dismissed=1 WHERE id=?1", id);
}

Result<void> Store::DismissAlertsFor(std::string_view domain) {
  return execNoResult("UPDATE alerts SET dismissed=1 WHERE domain=?1", domain);
}

Result<void> Store::DismissInstalledUpdateAlerts(std::string_view runningVersion) {
  using IDAndKey = std::pair<int64_t, std::string>;
  Result<std::vector<IDAndKey>> updates = queryRows<IDAndKey>(
      [](const Statement& row) {
        return IDAndKey{row.Int64(0), row.Text(1)};
      },
      "SELECT id,dedupe FROM alerts WHERE kind='update' AND dismissed=0 ORDER BY id");
  BV_RETURN_IF_ERROR(updates);
  for (const auto& [id, key] : *updates) {
    if (NewerVersion(versionOfKey(key), runningVersion)) continue;
    if (Result<void> dismissed = DismissAlert(id); !dismissed) return dismissed;
  }
  return Ok();
}

}  // namespace brelvane
