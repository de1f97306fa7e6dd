// The engine's report records and the pure steps that build them: the device list's rows and
// their order (and the folding of this computer's addresses into one row), the companies behind
// the most blocked names, the countries that data goes to, the names a site needed during a site
// test, and the weekly summary.
//
// Windows are whole hours, clamped to 1..168: a report never reads less than an hour nor more
// than the week the store keeps. Lists are empty, never absent, so their JSON form is [].
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/tables/companies.h"
#include "core/store/store_connections.h"
#include "core/store/store_stats.h"

namespace brelvane {

// ---- Windows ----

inline constexpr int64_t kMaxReportHours = 168;

// 0 counts as 1, more than 168 as 168.
int64_t clampHours(uint32_t hours);

// Sums and differences of counts and times that stay at the largest or smallest value instead of
// overflowing, whatever the stored numbers hold.
inline int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}
inline int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t difference;
  if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? INT64_MAX : INT64_MIN;
  return difference;
}

// ---- Devices ----

// One device of the local network: a client of the DNS service in the window, or a neighbour.
struct Device {
  std::string IP;                       // the client text as logged, or the neighbour's address
  std::optional<std::string> MAC;       // from the neighbour table
  std::optional<std::string> Name;      // the user's name stored under the device's key
  std::optional<std::string> Hostname;  // the router's reverse-lookup name
  int64_t Total = 0;
  int64_t Blocked = 0;
  std::optional<int64_t> LastSeen;  // absent for a neighbour without queries in the window
  bool IsThisComputer = false;
  bool IsRouter = false;

  friend bool operator==(const Device&, const Device&) = default;
};

// The device list as the interface gets it: the busiest devices, and how many more there were.
// A device that spoofs its source address makes a client of every address it sends from; a
// million of them must neither fill memory nor make a reply too large to send.
struct DeviceList {
  static constexpr size_t kShownMax = 250;
  // All reverse lookups of one list end within this time: a router that never answers must not
  // hold the Devices page for half a second per device.
  static constexpr int64_t kHostNamesMS = 1000;

  std::vector<Device> Devices;  // at most kShownMax, most queries first
  int64_t More = 0;             // the devices left out
};

// Stable: most queries first, equal totals by IP text in ascending byte order.
void sortDevices(std::vector<Device>& devices);

// Folds every row of this computer (loopback clients, the LAN address) into one: counts summed,
// the latest last query, the first non-loopback address met, MAC and name from a later row only
// while missing. The merged row is placed after the others and the list sorted again.
std::vector<Device> MergeThisComputer(std::vector<Device> devices);

// ---- Companies ----

// The blocked-query counts of the given names summed per company group (a name without a
// company counts under its own name); the five largest, equal counts by name.
std::vector<CompanyCount> TopCompanies(std::span<const DomainCount> domains);

// ---- Where data goes ----

struct CountryTraffic {
  std::string Code;
  int64_t Sent = 0;
  int64_t Received = 0;
  std::vector<std::string> Apps;   // up to 3, most bytes first
  std::vector<std::string> Sites;  // up to 3, most bytes first

  friend bool operator==(const CountryTraffic&, const CountryTraffic&) = default;
};

// The (at most) three keys with the largest values, equal values by key in ascending byte order.
std::vector<std::string> top3(const std::unordered_map<std::string, int64_t>& values);

// Countries by bytes for the connection rows given: rows whose address has no country (local,
// loopback, link-local, unparsable) or that moved no bytes are left out. Sums saturate.
std::vector<CountryTraffic> CountriesOf(std::span<const ConnRow> rows);

// ---- The site test ----

inline constexpr int64_t kSiteTestMS = 180'000;

struct SiteTestHit {
  std::string Domain;
  std::string Base;
  std::optional<brelvane::Company> Company;
  bool BlockedByYou = false;  // a user's block rule blocks it, rather than a list
  // What blocks it: the rule's domain or the list's name; Security when that list is a scam and
  // malware list, so the interface leaves it unticked with a warning.
  std::string Source;
  bool Security = false;
};

// ---- The weekly summary ----

struct WeekSummary {
  int64_t Total = 0;
  int64_t Blocked = 0;
  int64_t SecurityBlocked = 0;
  int64_t SecuritySites = 0;
  std::vector<CompanyCount> TopCompanies;  // at most 3
  std::optional<AppTraffic> BusiestApp;    // the busiest application that is not a system one
  int64_t Countries = 0;
};

// JSON forms, members in field order; absent values are null.
void to_json(nlohmann::json& out, const Device& device);
// {"devices": [...], "more": count}
void to_json(nlohmann::json& out, const DeviceList& list);
void to_json(nlohmann::json& out, const CountryTraffic& country);
void to_json(nlohmann::json& out, const SiteTestHit& hit);
void to_json(nlohmann::json& out, const WeekSummary& summary);

}  // namespace brelvane
