// The records of the statistics read from the query log, and their JSON forms.
//
// Every statistic leaves out the rows answered without filtering (LogAction::Local); only the raw
// query log returns them. The store fills the records it can from the database alone: Overview's
// TopCompanies and SecurityBlocked, LogRow's Now and the DomainRow built from a DomainStat are
// completed by the engine, which knows the lists and the current verdicts.
//
// Lists are empty, never absent, when nothing matches, so their JSON form is [].
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/dns/filter.h"
#include "core/tables/companies.h"

namespace brelvane {

// One slice of the overview's timeline.
struct Bucket {
  int64_t TS = 0;  // start of the bucket
  int64_t Allowed = 0;
  int64_t Blocked = 0;

  friend bool operator==(const Bucket&, const Bucket&) = default;
};

struct DomainCount {
  std::string Domain;
  int64_t Count = 0;

  friend bool operator==(const DomainCount&, const DomainCount&) = default;
};

// Blocked queries of one company group (or of a domain without a company).
struct CompanyCount {
  std::string Name;
  int64_t Count = 0;
  int64_t Sites = 0;  // domains of the input that fell into the group

  friend bool operator==(const CompanyCount&, const CompanyCount&) = default;
};

struct Overview {
  int64_t Total = 0;
  int64_t Blocked = 0;
  int64_t ActiveDevices = 0;               // distinct client addresses
  std::vector<Bucket> Timeline;            // exactly the asked number of buckets, oldest first
  std::vector<DomainCount> TopBlocked;     // up to 300, most queried first
  std::vector<DomainCount> TopAllowed;     // up to 300, most queried first
  std::vector<CompanyCount> TopCompanies;  // filled by the engine
  int64_t SecurityBlocked = 0;             // filled by the engine
};

// What the interface asks of the raw query log. Every member may be absent.
struct LogFilter {
  std::optional<std::string> Search;  // only white space counts as absent
  std::optional<std::string> Client;  // the engine turns it into the device's addresses
  std::optional<uint8_t> Action;
  std::optional<int64_t> BeforeID;  // rows with a smaller id: paging back
  std::optional<uint32_t> Limit;    // 200 when absent, at most 500
};

// One row of the query log.
struct LogRow {
  int64_t ID = 0;
  int64_t TS = 0;
  std::string Client;
  std::string Domain;
  uint16_t Qtype = 0;
  uint8_t Action = 0;
  std::optional<std::string> Source;
  uint32_t LatencyMS = 0;
  std::string Base;                          // BaseDomain of the name
  std::optional<brelvane::Company> Company;  // LookupCompany of the name
  std::optional<Verdict> Now;                // the name's current verdict; set by the engine
};

// Per-name statistics.
struct DomainStat {
  std::string Domain;
  int64_t Count = 0;
  int64_t Blocked = 0;
  int64_t LastSeen = 0;
  int64_t Clients = 0;  // distinct client addresses

  friend bool operator==(const DomainStat&, const DomainStat&) = default;
};

// A DomainStat as the interface gets it, completed by the engine.
struct DomainRow {
  DomainStat Stat;  // its members stand at the top level of the JSON object
  std::string Base;
  brelvane::Verdict Verdict;
  std::optional<brelvane::Company> Company;
};

// Per client address; merged into device rows by the engine, so it has no JSON form.
struct ClientStat {
  std::string Client;
  int64_t Total = 0;
  int64_t Blocked = 0;
  int64_t LastSeen = 0;

  friend bool operator==(const ClientStat&, const ClientStat&) = default;
};

// The busiest client addresses of a window, and how many addresses the window held in all.
struct ClientList {
  std::vector<ClientStat> Stats;  // most queries first; equal totals by address
  int64_t Clients = 0;            // distinct client addresses, the listed ones included
};

// Blocked queries whose source is one of the given lists, and the distinct names among them.
struct StoppedCount {
  int64_t Queries = 0;
  int64_t Domains = 0;

  friend bool operator==(const StoppedCount&, const StoppedCount&) = default;
};

// Queries since a time, and how many of them were blocked.
struct QueryCounts {
  int64_t Total = 0;
  int64_t Blocked = 0;

  friend bool operator==(const QueryCounts&, const QueryCounts&) = default;
};

// JSON forms with the member names the interface reads; absent values are null, except LogRow's
// "now", which is left out when absent.
void to_json(nlohmann::json& out, const Bucket& bucket);
void to_json(nlohmann::json& out, const DomainCount& count);
void to_json(nlohmann::json& out, const CompanyCount& count);
void to_json(nlohmann::json& out, const Overview& overview);
void to_json(nlohmann::json& out, const LogRow& row);
void to_json(nlohmann::json& out, const DomainStat& stat);
void to_json(nlohmann::json& out, const DomainRow& row);

}  // namespace brelvane
