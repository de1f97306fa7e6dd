// What the running services record in the store: each answered query (the DNS service) and each
// pass of the connection monitor. Store implements it; the engine hands out this much of the store
// and no more, so a service reaches settings, rules and reports only through the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/base/result.h"
#include "core/store/conn_types.h"

namespace brelvane {

// What the DNS service did with a query. Every statistic leaves out Local.
enum class LogAction : uint8_t {
  Forwarded = 0,  // sent to the upstreams, answered or not
  Blocked = 1,    // by a user rule or a block list
  Local = 2,      // answered without filtering: home-network names, canary and probe names
};

// One answered query, as the DNS handler hands it to Store::Log.
struct LogEntry {
  int64_t TS = 0;
  std::string Client;
  std::string Domain;  // lower case, no final dot, "." for the root
  uint16_t Qtype = 0;
  LogAction Action = LogAction::Forwarded;
  std::optional<std::string> Source;  // why it was blocked or failed
  uint32_t LatencyMS = 0;
};

class ActivityLog {
 public:
  virtual ~ActivityLog() = default;
  // Offers the entry to the log writer's queue without waiting for the database (Store::Log).
  virtual void Log(LogEntry entry) = 0;
  // Adds one monitor pass to the rows of the hour that holds nowMS: all of it or, on an error,
  // none of it.
  virtual Result<void> RecordConnections(std::span<const ConnDelta> deltas, int64_t nowMS) = 0;
};

}  // namespace brelvane
