// What the query decision needs from the rest of the program, and nothing more: the filter and the
// pause to plan a query; the block page's address and the security alert for blocks; the router,
// the upstreams and encrypted lookups for what is sent on; the answer memory, the clock and the
// query log. EngineDecisionHost (engine_decision.h) is the engine's side; tests stand in with
// their own. Every operation is called from many DNS threads at once, the planning ones (Check,
// IsPaused) for every query on the receive loops, so none of them may wait on a lock that
// anything slow holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/netaddr.h"
#include "core/dns/filter.h"
#include "core/store/store.h"
#include "core/upstream/doh.h"
#include "core/upstream/upstream.h"

namespace brelvane {

class DecisionHost {
 public:
  virtual ~DecisionHost() = default;

  // The verdict for a name in lower case without a final dot.
  virtual Verdict Check(std::string_view name) = 0;
  // Blocking is paused now.
  virtual bool IsPaused() = 0;

  // The address a blocked A query from this client is answered with, or none.
  virtual std::optional<IPAddr> SinkFor(const IPAddr& client) = 0;
  // Raises the alert for a name a security list blocked for the client, at most once per name
  // and day, within the hourly places of the client and of all clients. May wait on the disk.
  virtual void RaiseSecurityAlert(std::string_view name, const IPAddr& client) = 0;

  // The router's resolver, or none.
  virtual std::optional<Resolver> LocalResolver() = 0;
  virtual std::vector<Resolver> Upstreams() = 0;
  virtual bool EncryptedEnabled() = 0;
  // One encrypted lookup of the query over these upstreams, ended by the deadline.
  virtual std::optional<std::vector<uint8_t>> QueryEncrypted(SteadyDeadline deadline,
                                                             std::span<const uint8_t> query,
                                                             std::span<const IPAddr> upstreams) = 0;
  // Remembers the addresses of a forwarded reply (for this computer's own queries).
  virtual void RememberAnswers(const IPAddr& client, std::string_view name,
                               std::span<const uint8_t> reply) = 0;

  virtual int64_t NowMS() = 0;
  // Queues one entry of the query log without waiting.
  virtual void Log(LogEntry entry) = 0;
};

}  // namespace brelvane
