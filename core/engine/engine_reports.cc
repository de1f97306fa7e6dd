// Reports, rules and the site test (reports.h), and the pure steps behind them (engine_reports.h).
//
// A rule change stores the rule, reads the whole rule table back and installs it, all under
// rulesMu_, so the table installed last is always the newest one stored.
#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/base/json_or_null.h"
#include "core/base/text.h"
#include "core/engine/reports.h"
#include "core/lists/lists.h"
#include "core/tables/geo.h"

namespace brelvane {

namespace {

// Handed to the store's overview read as its bucket count, the same for a one-hour window as for a
// week.
constexpr int kOverviewBuckets = 48;
// TopBlocked and TopAllowed are cut to this many rows, but only after TopCompanies has read the
// full blocked list.
constexpr size_t kOverviewTopRows = 8;
constexpr size_t kTopCompanies = 5;
// The row limit passed to the store for the Domains report.
constexpr uint32_t kDomainRows = 500;

// Quotes the name as given: SetRule passes the normalized name, while AllowSites passes the raw
// text.
std::string invalidDomainError(std::string_view domain) {
  return '"' + std::string(domain) + "\" is not a valid domain";
}

// Trimmed, without trailing dots, in lower case.
std::string normalizeRuleDomain(std::string_view domain) {
  // Example: "  Ads.Example.COM.. " becomes "ads.example.com", and a name made only of dots
  // becomes empty.
  std::string_view trimmed = TrimSpace(domain);
  while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  return AsciiLower(trimmed);
}

// The name reports count a domain under: its company's group, or the domain itself.
std::string companyKey(std::string_view domain, const std::optional<Company>& company) {
  // An empty group counts as no company, so the domain's own name is used.
  if (company && !company->Group.empty()) return std::string(company->Group);
  return std::string(domain);
}

}  // namespace

// ---- Pure steps ----

int64_t clampHours(uint32_t hours) {
  // Example: 0 gives 1, 24 gives 24 and 500 gives 168; the int64_t result keeps hours times
  // kHourMS in 64 bits for callers.
  if (hours == 0) return 1;
  return std::min<int64_t>(hours, kMaxReportHours);
}

// byName maps each key to its index in companies, so names of one group fold into one entry:
// a.example (3) and b.example (4) of group G give G with Count 7 and Sites 2.
std::vector<CompanyCount> TopCompanies(std::span<const DomainCount> domains) {
  std::vector<CompanyCount> companies;
  std::unordered_map<std::string, size_t> byName;
  for (const DomainCount& domain : domains) {
    std::string key = companyKey(domain.Domain, LookupCompany(domain.Domain));
    // The index is recorded before push_back, when it equals the position the new entry will take;
    // an existing key returns its old index.
    auto [at, added] = byName.try_emplace(key, companies.size());
    if (added) companies.push_back(CompanyCount{std::move(key), 0, 0});
    // Indexing after push_back avoids holding a reference that a reallocation could leave
    // dangling.
    CompanyCount& entry = companies[at->second];
    entry.Count = SaturatingAdd(entry.Count, domain.Count);
    entry.Sites += 1;
  }
  // Ties are broken by name, so equal counts come out in one order whatever order the domains
  // arrived in.
  std::sort(companies.begin(), companies.end(), [](const CompanyCount& a, const CompanyCount& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    return a.Name < b.Name;
  });
  if (companies.size() > kTopCompanies) companies.resize(kTopCompanies);
  return companies;
}

// The entries are copied into a vector because the map's order is unspecified; for example, {a:5,
// b:9, c:5, d:1} gives b, a, c.
std::vector<std::string> top3(const std::unordered_map<std::string, int64_t>& values) {
  std::vector<std::pair<std::string, int64_t>> entries(values.begin(), values.end());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::vector<std::string> keys;
  for (size_t i = 0; i < entries.size() && i < 3; ++i) keys.push_back(std::move(entries[i].first));
  return keys;
}

// Per-country sums are gathered in a std::map keyed by country code, then turned into rows and
// sorted by total bytes.
std::vector<CountryTraffic> CountriesOf(std::span<const ConnRow> rows) {
  struct group {
    int64_t sent = 0;
    int64_t received = 0;
    std::unordered_map<std::string, int64_t> apps;
    std::unordered_map<std::string, int64_t> sites;
  };
  std::map<std::string, group, std::less<>> groups;
  for (const ConnRow& row : rows) {
    std::optional<IPAddr> address = IPAddr::Parse(row.IP);
    // A row is skipped when its IP text does not parse, has no country or moved no bytes; such a
    // row adds to no sum.
    if (!address) continue;
    std::string_view code = Country(*address);
    if (code.empty()) continue;
    // Sent plus received ranks the country's apps and sites, and it saturates rather than
    // wrapping.
    const int64_t total = SaturatingAdd(row.Sent, row.Received);
    if (total == 0) continue;
    // operator[] creates a zero group on a country's first row.
    group& country = groups[std::string(code)];
    country.sent = SaturatingAdd(country.sent, row.Sent);
    country.received = SaturatingAdd(country.received, row.Received);
    int64_t& app = country.apps[row.App];
    app = SaturatingAdd(app, total);
    // A row without a host adds to the country's bytes and apps but to no site; a host counts
    // under its company group, or else under its base domain.
    if (row.Host) {
      std::optional<Company> company = LookupCompany(*row.Host);
      std::string site =
          company && !company->Group.empty() ? std::string(company->Group) : BaseDomain(*row.Host);
      int64_t& bytes = country.sites[site];
      bytes = SaturatingAdd(bytes, total);
    }
  }

  std::vector<CountryTraffic> countries;
  for (auto& [code, sums] : groups) {
    countries.push_back(
        CountryTraffic{code, sums.sent, sums.received, top3(sums.apps), top3(sums.sites)});
  }
  // The largest Sent plus Received comes first, and equal totals are ordered by code so the order
  // is fixed.
  std::sort(countries.begin(), countries.end(),
            [](const CountryTraffic& a, const CountryTraffic& b) {
              const int64_t left = SaturatingAdd(a.Sent, a.Received);
              const int64_t right = SaturatingAdd(b.Sent, b.Received);
              if (left != right) return left > right;
              return a.Code < b.Code;
            });
  return countries;
}

// Apps and sites are always written as arrays, [] when empty.
void to_json(nlohmann::json& out, const CountryTraffic& country) {
  out = nlohmann::json::object();
  out["code"] = country.Code;
  out["sent"] = country.Sent;
  out["received"] = country.Received;
  out["apps"] = nlohmann::json::array();
  for (const std::string& app : country.Apps) out["apps"].push_back(app);
  out["sites"] = nlohmann::json::array();
  for (const std::string& site : country.Sites) out["sites"].push_back(site);
}

void to_json(nlohmann::json& out, const SiteTestHit& hit) {
  out = nlohmann::json::object();
  out["domain"] = hit.Domain;
  out["base"] = hit.Base;
  // An absent company is written as null.
  out["company"] = OrNull<nlohmann::json>(hit.Company);
  out["blockedByYou"] = hit.BlockedByYou;
  out["source"] = hit.Source;
  out["security"] = hit.Security;
}

// ---- Reports ----

int64_t Reports::windowStart(uint32_t hours) const {
  // Example: hours 2 gives now() minus 2 * kHourMS; the saturating subtraction keeps a clock value
  // near the int64 minimum from wrapping.
  return SaturatingSub(now(), clampHours(hours) * kHourMS);
}

Result<brelvane::Overview> Reports::Overview(uint32_t hours) {
  const int64_t at = now();
  // One reading of now() serves as both the window's end and the base of its start, so the two
  // bounds match.
  const int64_t since = SaturatingSub(at, clampHours(hours) * kHourMS);
  Result<brelvane::Overview> read = store_.Overview(since, at, kOverviewBuckets);
  if (!read) return read;
  brelvane::Overview overview = std::move(*read);

  // From the store's whole top list, before it is cut for the interface.
  overview.TopCompanies = TopCompanies(overview.TopBlocked);

  // With no security names the store is not asked, and SecurityBlocked stays as the overview read
  // left it.
  const std::vector<std::string> security = hooks_.securityNames();
  if (!security.empty()) {
    Result<StoppedCount> stopped = store_.StoppedBy(security, since);
    BV_RETURN_IF_ERROR(stopped);
    overview.SecurityBlocked = stopped->Queries;
  }

  if (overview.TopBlocked.size() > kOverviewTopRows) overview.TopBlocked.resize(kOverviewTopRows);
  if (overview.TopAllowed.size() > kOverviewTopRows) overview.TopAllowed.resize(kOverviewTopRows);
  return overview;
}

std::vector<std::string> Reports::ClientAddresses(std::string_view client) const {
  // An empty client gives an empty list, which the store receives as it is.
  if (client.empty()) return {};
  std::optional<IPAddr> address = IPAddr::Parse(client);
  const IPAddr lanAddress = hooks_.lan();
  // A loopback client or this computer's LAN address stands for this computer, so both loopback
  // texts and the LAN address are matched whichever one a query was logged under; the valid()
  // check keeps an unset LAN address from matching.
  if (address && (address->IsLoopback() || (lanAddress.valid() && *address == lanAddress))) {
    std::vector<std::string> texts = {"127.0.0.1", "::1"};
    if (lanAddress.valid()) texts.push_back(lanAddress.String());
    return texts;
  }
  // Any other text, parsable or not, is matched as given.
  return {std::string(client)};
}

Result<std::vector<LogRow>> Reports::QueryLog(const LogFilter& filter) {
  const std::vector<std::string> clients = ClientAddresses(filter.Client.value_or(""));
  Result<std::vector<LogRow>> rows = store_.QueryLog(filter, clients);
  if (!rows) return rows;
  // Each logged row also gets the verdict the filter gives its domain now.
  for (LogRow& row : *rows) row.Now = filter_.Check(row.Domain);
  return rows;
}

Result<std::vector<DomainRow>> Reports::Domains(uint32_t hours, std::string_view client,
                                                std::optional<std::string_view> search) {
  const std::vector<std::string> clients = ClientAddresses(client);
  Result<std::vector<DomainStat>> stats =
      store_.Domains(windowStart(hours), clients, search, kDomainRows);
  BV_RETURN_IF_ERROR(stats);
  std::vector<DomainRow> rows;
  rows.reserve(stats->size());
  // The domain is read for base, verdict and company before the stat is moved into the row.
  for (DomainStat& stat : *stats) {
    DomainRow row;
    row.Base = BaseDomain(stat.Domain);
    row.Verdict = filter_.Check(stat.Domain);
    row.Company = LookupCompany(stat.Domain);
    row.Stat = std::move(stat);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<Rule>> Reports::Rules() {
  return store_.Rules();
}

Result<void> Reports::ClearLog() {
  return store_.ClearLog();
}

Result<void> Reports::SetRule(std::string_view domain, std::string_view kind) {
  // Only the two kinds the filter knows, or none: any other text would be stored and then read
  // back as a block rule.
  std::optional<RuleKind> ruleKind;
  // An empty kind passes no kind to the store, and only a given kind requires a valid domain.
  if (!kind.empty()) {
    ruleKind = ParseRuleKind(kind);
    if (!ruleKind)
      return Fail(ErrorKind::Invalid, '"' + std::string(kind) + "\" is not a rule kind");
  }

  const std::string name = normalizeRuleDomain(domain);
  if (ruleKind && !IsValidDomain(name)) return Fail(ErrorKind::Invalid, invalidDomainError(name));

  {
    // Held from the write to the install: two changes at once install their tables in the order
    // in which they were stored, so the table installed last holds both.
    MutexLock lock(rulesMu_);
    // A failed write returns before any install, leaving the filter's rules as they were.
    if (Result<void> stored = store_.SetRule(name, ruleKind, now()); !stored) return stored;
    // The whole table is read back and installed rather than patched, so the filter matches what
    // the store holds.
    Result<RuleTable> rules = store_.RuleMap();
    BV_RETURN_IF_ERROR(rules);
    filter_.SetRules(*rules);
  }
  // Called after the lock is released, and only when the install succeeded.
  hooks_.rulesChanged();
  return Ok();
}

Result<void> Reports::AllowSites(const std::vector<std::string>& domains) {
  // Every name is checked before any is stored, so one invalid name rejects the whole batch; a
  // store failure partway through leaves the earlier names allowed.
  for (const std::string& domain : domains) {
    if (!IsValidDomain(domain)) return Fail(ErrorKind::Invalid, invalidDomainError(domain));
  }
  for (const std::string& domain : domains) {
    // Each name goes through SetRule, which normalizes it, takes rulesMu_ and fires rulesChanged
    // once per name.
    if (Result<void> allowed = SetRule(domain, "allow"); !allowed) return allowed;
  }
  return Ok();
}

Result<std::vector<CountryTraffic>> Reports::WhereData(uint32_t hours) {
  Result<std::vector<ConnRow>> rows = store_.ConnectionRows(windowStart(hours));
  BV_RETURN_IF_ERROR(rows);
  return CountriesOf(*rows);
}

Result<std::vector<brelvane::AppTraffic>> Reports::AppTraffic(uint32_t hours) {
  return store_.AppTraffic(windowStart(hours));
}

Result<std::vector<ConnectionRow>> Reports::AppConnections(uint32_t hours, std::string_view app) {
  Result<std::vector<ConnStat>> stats = store_.AppConnections(windowStart(hours), app);
  BV_RETURN_IF_ERROR(stats);
  std::vector<ConnectionRow> rows;
  rows.reserve(stats->size());
  for (ConnStat& stat : *stats) {
    ConnectionRow row;
    // Base, verdict and company are filled only for rows that have a host.
    if (stat.Host) {
      row.Base = BaseDomain(*stat.Host);
      row.Verdict = filter_.Check(*stat.Host);
      row.Company = LookupCompany(*stat.Host);
    }
    std::optional<IPAddr> address = IPAddr::Parse(stat.IP);
    // OnNetwork is false for an IP text that does not parse.
    row.OnNetwork = address && IsLanClient(*address);
    // The moves come after every read of stat's fields.
    row.Host = std::move(stat.Host);
    row.IP = std::move(stat.IP);
    row.Port = stat.Port;
    row.Proto = std::move(stat.Proto);
    row.Incoming = stat.Incoming;
    row.Sent = stat.Sent;
    row.Received = stat.Received;
    row.LastSeen = stat.LastSeen;
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<QueryCounts> Reports::LastDayCounts() {
  // A fixed 24-hour window ending now, not clamped like the report windows.
  return store_.Counts(SaturatingSub(now(), 24 * kHourMS));
}

Result<int64_t> Reports::PruneHistory(int64_t keepMS) {
  // Prunes everything older than keepMS before now, and the store's result is returned as it is.
  return store_.Prune(SaturatingSub(now(), keepMS));
}

void Reports::BoundHistory(int64_t maxBytes) {
  store_.SetHistoryBound(maxBytes);
}

// ---- The site test ----

Result<std::vector<SiteTestHit>> Reports::SiteTestHits(int64_t start) {
  // Names seen from start to start plus kSiteTestMS (three minutes) are kept only if the filter
  // blocks them now; BlockedByYou is set when the verdict's state is kVerdictBlockedByRule.
  Result<std::vector<std::string>> names =
      store_.DomainsSeenBetween(start, SaturatingAdd(start, kSiteTestMS));
  BV_RETURN_IF_ERROR(names);
  std::vector<SiteTestHit> hits;
  for (const std::string& name : *names) {
    // The current verdict, not the paused one: what the site needs once blocking is back.
    Verdict verdict = filter_.Check(name);
    if (!verdict.IsBlocked()) continue;
    hits.push_back(SiteTestHit{name, BaseDomain(name), LookupCompany(name),
                               verdict.State == kVerdictBlockedByRule, verdict.Source,
                               verdict.Security});
  }
  return hits;
}

}  // namespace brelvane
