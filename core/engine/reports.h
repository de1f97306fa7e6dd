// The reports part of the engine: the store's rows completed at read time with what only the
// engine knows (the current verdict of each name, which ignores a pause; the company and the
// registrable domain; the security lists; this computer's addresses), and the user's rules.
//
// It touches only the store, the filter and its own rules lock. What else it needs from the
// engine comes through the hooks it is built with: this computer's LAN address, the security
// lists' names and the news that the rules changed (the engine then has cached answers dropped).
// The hooks are called with no lock of this part held.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/mutex.h"
#include "core/base/netaddr.h"
#include "core/base/result.h"
#include "core/dns/filter.h"
#include "core/engine/engine_reports.h"
#include "core/store/store.h"

namespace brelvane {

class Reports {
 public:
  struct Hooks {
    std::function<IPAddr()> lan;  // the invalid address when there is none
    std::function<std::vector<std::string>()> securityNames;
    std::function<void()> rulesChanged;
  };

  // Nothing is owned; each must outlive the part.
  Reports(Store& store, Filter& filter, Clock& clock, Hooks hooks)
      : store_(store), filter_(filter), clock_(clock), hooks_(std::move(hooks)) {}
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;

  // Windows are whole hours (clampHours). Names carry their current verdict, which ignores a
  // pause.

  // The last hours in 48 buckets, with companies, security blocks and top lists of 8.
  Result<brelvane::Overview> Overview(uint32_t hours);
  // A client naming this computer (loopback or the LAN address) stands for all three of its
  // texts; empty means every client.
  std::vector<std::string> ClientAddresses(std::string_view client) const;
  Result<std::vector<LogRow>> QueryLog(const LogFilter& filter);
  // Up to 500 names, most queried first.
  Result<std::vector<DomainRow>> Domains(uint32_t hours, std::string_view client,
                                         std::optional<std::string_view> search);
  Result<std::vector<Rule>> Rules();
  // Kind "allow", "block", or "" to remove. The domain is trimmed, loses its trailing dots and
  // is lower-cased; a new rule's domain must be valid. The whole rule table is installed again.
  Result<void> SetRule(std::string_view domain, std::string_view kind);
  // Every name must be valid as given before any allow rule is stored.
  Result<void> AllowSites(const std::vector<std::string>& domains);
  Result<void> ClearLog();
  Result<std::vector<CountryTraffic>> WhereData(uint32_t hours);
  Result<std::vector<brelvane::AppTraffic>> AppTraffic(uint32_t hours);
  Result<std::vector<ConnectionRow>> AppConnections(uint32_t hours, std::string_view app);
  // The names queried in [start, start + 3 min) that are blocked now, most queried first.
  Result<std::vector<SiteTestHit>> SiteTestHits(int64_t start);
  // The queries and blocks of the last 24 hours (the menu-bar item's line).
  Result<QueryCounts> LastDayCounts();
  // Deletes the history older than keepMS before now; the number of query rows deleted.
  Result<int64_t> PruneHistory(int64_t keepMS);
  // Holds what the store writes to maxBytes: the store's writer keeps to it from now on, and
  // deletes what passes it within seconds (Store::SetHistoryBound).
  void BoundHistory(int64_t maxBytes);

 private:
  int64_t now() const { return clock_.NowMS(); }
  // The start of a report's window.
  int64_t windowStart(uint32_t hours) const;

  Store& store_;
  Filter& filter_;
  Clock& clock_;
  const Hooks hooks_;
  // Held from a rule's write to the install of the table read after it.
  Mutex rulesMu_;
};

}  // namespace brelvane
