// The records read back from the hourly connection table, and their JSON forms.
//
// The table keeps one row per hour (a whole UTC hour: a multiple of 3,600,000 ms), application,
// protocol, remote address, remote port and direction. Readers widen their start time to the
// beginning of its hour, so a window always holds whole hours. Byte counts are signed 64-bit in
// the database; amounts and sums that would pass the largest such value stay at it.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/dns/filter.h"
#include "core/store/conn_types.h"
#include "core/tables/companies.h"

namespace brelvane {

inline constexpr int64_t kHourMS = 3'600'000;

// The start of the hour that holds t.
inline int64_t HourOf(int64_t t) {
  int64_t into = t % kHourMS;
  return into < 0 ? t - into - kHourMS : t - into;
}

// One application's totals.
struct AppTraffic {
  std::string App;
  bool IsSystem = false;  // any of its rows came from a system process
  int64_t Sent = 0;
  int64_t Received = 0;
  int64_t Places = 0;  // distinct host names, and addresses of rows without one
  int64_t LastSeen = 0;

  friend bool operator==(const AppTraffic&, const AppTraffic&) = default;
};

// One remote endpoint of one application; the addresses behind one host name are merged.
struct ConnStat {
  std::optional<std::string> Host;
  std::string IP;
  uint16_t Port = 0;
  std::string Proto;
  bool Incoming = false;
  int64_t Sent = 0;
  int64_t Received = 0;
  int64_t LastSeen = 0;

  friend bool operator==(const ConnStat&, const ConnStat&) = default;
};

// A ConnStat as the interface gets it, completed by the engine.
struct ConnectionRow {
  std::optional<std::string> Host;
  std::optional<std::string> Base;  // BaseDomain of the host
  std::string IP;
  uint16_t Port = 0;
  std::string Proto;
  bool Incoming = false;
  bool OnNetwork = false;  // the address is on the home network
  int64_t Sent = 0;
  int64_t Received = 0;
  int64_t LastSeen = 0;
  std::optional<brelvane::Verdict> Verdict;  // of the host
  std::optional<brelvane::Company> Company;  // of the host
};

// Bytes per application and remote address.
struct ConnRow {
  std::string App;
  bool IsSystem = false;
  std::string IP;
  std::optional<std::string> Host;  // the largest host name recorded for the address
  int64_t Sent = 0;
  int64_t Received = 0;

  friend bool operator==(const ConnRow&, const ConnRow&) = default;
};

// An application's upload in one hour against its best earlier hour still stored.
struct UploadSpike {
  std::string App;
  int64_t Sent = 0;
  int64_t Before = 0;  // 0 when there is no earlier hour

  friend bool operator==(const UploadSpike&, const UploadSpike&) = default;
};

// JSON forms with the member names the interface reads; absent values are null.
void to_json(nlohmann::json& out, const AppTraffic& traffic);
void to_json(nlohmann::json& out, const ConnectionRow& row);

}  // namespace brelvane
