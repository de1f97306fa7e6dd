// Activity alerts: a new application, an upload far above an application's usual, a new device on
// the network, and the weekly summary. Each raises its alert through the alerts part
// (AlertDesk::Alert), whose de-duplication key makes a check that runs twice for the same item
// alert once; new devices, which the network announces, also pass the hour's gate.
//
// First sightings are remembered for ever. During the first 24 hours after the first start, new
// applications are recorded silently (everything is new then); the first scan that sees
// neighbours records the devices already present without alerting.
#include <charconv>
#include <nlohmann/json.hpp>

#include "core/base/json_or_null.h"
#include "core/base/log.h"
#include "core/engine/engine.h"

namespace brelvane {

namespace {

constexpr int64_t kLearningMS = 86'400'000;
constexpr int64_t kWeekMS = 604'800'000;
constexpr int64_t kSpikeMinBytes = 100'000'000;
constexpr int64_t kSpikeFactor = 5;
constexpr int64_t kMegabyte = 1'000'000;
constexpr size_t kSummaryCompanies = 3;

constexpr const char* kFirstRunKey = "first_run_at";
constexpr const char* kDevicesPrimedKey = "devices_primed";
constexpr const char* kSummaryAtKey = "summary_at";

// The whole text as a decimal signed 64-bit number.
std::optional<int64_t> parseInt64(std::string_view text) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// At least five times the best earlier hour; an application without one never spikes. Exact
// for every stored amount: five times a best above a fifth of the largest count exceeds any
// upload.
bool isSpike(const UploadSpike& spike) {
  if (spike.Before <= 0 || spike.Before > INT64_MAX / kSpikeFactor) return false;
  return spike.Sent >= spike.Before * kSpikeFactor;
}

}  // namespace

void to_json(nlohmann::json& out, const WeekSummary& summary) {
  out = nlohmann::json::object();
  out["total"] = summary.Total;
  out["blocked"] = summary.Blocked;
  out["securityBlocked"] = summary.SecurityBlocked;
  out["securitySites"] = summary.SecuritySites;
  out["topCompanies"] = nlohmann::json::array();
  for (const CompanyCount& company : summary.TopCompanies) {
    out["topCompanies"].push_back(company);
  }
  out["busiestApp"] = OrNull<nlohmann::json>(summary.BusiestApp);
  out["countries"] = summary.Countries;
}

// ---- Settings ----

Result<std::optional<int64_t>> Engine::readSettingInt(std::string_view key) {
  Result<std::optional<std::string>> value = store_->Setting(key);
  BV_RETURN_IF_ERROR(value);
  if (!value->has_value()) return std::optional<int64_t>();
  return parseInt64(**value);
}

std::optional<int64_t> Engine::settingInt(std::string_view key) {
  Result<std::optional<int64_t>> value = readSettingInt(key);
  if (!value) return std::nullopt;
  return *value;
}

bool Engine::stillLearning() {
  std::optional<int64_t> firstRun = settingInt(kFirstRunKey);
  if (!firstRun) return true;
  return SaturatingSub(now(), *firstRun) < kLearningMS;
}

// ---- The unblock request from the interface ----

Result<void> Engine::AllowRequested(std::string_view domain) {
  if (Result<void> allowed = reports_.SetRule(domain, "allow"); !allowed) return allowed;
  return store_->DismissAlertsFor(domain);
}

// ---- New applications ----

void Engine::NoteAppSeen(const std::string& app, const std::optional<std::string>& remote) {
  Result<bool> first = store_->FirstTime("app", app, now());
  if (!first || !*first) return;
  // Known from now on, so an application first seen while learning never alerts.
  if (stillLearning()) return;
  const std::string detail =
      remote ? "It connected to " + *remote : std::string("Check the Apps page to see where");
  alerts_.Alert("new_app", app + " connected to the internet for the first time", detail,
                std::nullopt, "app:" + app);
}

// ---- Upload spikes ----

void Engine::CheckUploadSpikes() {
  const int64_t hourStart = HourOf(now());
  Result<std::vector<UploadSpike>> spikes = store_->UploadSpikes(hourStart, kSpikeMinBytes);
  if (!spikes) return;
  for (const UploadSpike& spike : *spikes) {
    if (!isSpike(spike)) continue;
    const std::string detail = "It sent " + std::to_string(spike.Sent / kMegabyte) +
                               " MB in the last hour. Its previous highest was " +
                               std::to_string(spike.Before / kMegabyte) + " MB";
    alerts_.Alert("upload_spike", spike.App + " is uploading far more than usual", detail,
                  std::nullopt, "spike:" + spike.App + ":" + std::to_string(hourStart));
  }
}

// ---- New devices ----

void Engine::CheckNewDevices() {
  // A failed read is not "unprimed": that would record today's devices silently again.
  Result<std::optional<std::string>> primedSetting = store_->Setting(kDevicesPrimedKey);
  if (!primedSetting) return;
  const bool primed = primedSetting->has_value();

  const int64_t at = now();
  const IPAddr lanAddress = lan();
  const IPAddr gateway = Gateway();
  const Neighbors neighbors = netInfo().GetNeighbors();
  // Priming waits for a scan that sees the network.
  if (neighbors.Table.empty()) return;

  for (const auto& [address, mac] : neighbors.Table) {
    if (lanAddress.valid() && address == lanAddress) continue;
    if (gateway.valid() && address == gateway) continue;
    if (neighbors.Routers.count(mac) > 0) continue;
    Result<bool> first = store_->FirstTime("device", mac, at);
    if (!first || !*first || !primed) continue;
    // Through the hour's gate: a network that announces hundreds of entries at once gives a
    // few alerts and one summary, not a notification each.
    alerts_.DeviceAlert(
        "new_device", mac, "A new device joined your network",
        "Its hardware address is " + mac + ". If you don\u2019t recognize it, check your router",
        std::nullopt, "device:" + mac);
  }

  if (primed) return;
  if (Result<void> noted = store_->SetSetting(kDevicesPrimedKey, "1"); !noted) {
    Logf("could not note the first scan of devices: %s", noted.error().c_str());
  }
}

// ---- The weekly summary ----

void Engine::CheckWeeklySummary() {
  const int64_t at = now();
  // A failed read is not "never summarised": that would move the schedule.
  Result<std::optional<int64_t>> last = readSettingInt(kSummaryAtKey);
  if (!last) return;
  const auto moveSchedule = [&] {
    if (Result<void> moved = store_->SetSetting(kSummaryAtKey, std::to_string(at)); !moved) {
      Logf("could not note the weekly summary's time: %s", moved.error().c_str());
    }
  };
  if (!last->has_value()) {
    moveSchedule();
    return;
  }
  if (SaturatingSub(at, **last) < kWeekMS) return;

  // Moved before the summary is computed, so a failing summary waits another week.
  moveSchedule();
  Result<brelvane::WeekSummary> summary = WeekSummary();
  if (!summary) {
    Logf("could not compute the weekly summary: %s", summary.error().c_str());
    return;
  }
  std::string detail = "Brelvane stopped them on your devices";
  if (!summary->TopCompanies.empty()) detail += ", mostly from " + summary->TopCompanies[0].Name;
  alerts_.Alert("summary",
                "This week: " + std::to_string(summary->Blocked) + " ads and trackers blocked",
                detail, std::nullopt, "summary:" + std::to_string(at / kWeekMS));
}

Result<brelvane::WeekSummary> Engine::WeekSummary() {
  const int64_t at = now();
  const int64_t since = SaturatingSub(at, kWeekMS);
  brelvane::WeekSummary summary;

  Result<QueryCounts> counts = store_->Counts(since);
  BV_RETURN_IF_ERROR(counts);
  summary.Total = counts->Total;
  summary.Blocked = counts->Blocked;

  const std::vector<std::string> security = securityNames();
  if (!security.empty()) {
    Result<StoppedCount> stopped = store_->StoppedBy(security, since);
    BV_RETURN_IF_ERROR(stopped);
    summary.SecurityBlocked = stopped->Queries;
    summary.SecuritySites = stopped->Domains;
  }

  Result<brelvane::Overview> overview = store_->Overview(since, at, 1);
  BV_RETURN_IF_ERROR(overview);
  summary.TopCompanies = TopCompanies(overview->TopBlocked);
  if (summary.TopCompanies.size() > kSummaryCompanies) {
    summary.TopCompanies.resize(kSummaryCompanies);
  }

  Result<std::vector<brelvane::AppTraffic>> apps = store_->AppTraffic(since);
  BV_RETURN_IF_ERROR(apps);
  for (const brelvane::AppTraffic& app : *apps) {
    if (app.IsSystem) continue;
    summary.BusiestApp = app;
    break;
  }

  Result<std::vector<CountryTraffic>> countries =
      reports_.WhereData(static_cast<uint32_t>(kMaxReportHours));
  BV_RETURN_IF_ERROR(countries);
  summary.Countries = static_cast<int64_t>(countries->size());
  return summary;
}

}  // namespace brelvane
