// The query decision: every DNS message the transports receive comes through Handle, which
// screens it (local-network clients only; no reply to short messages or stray responses; a
// header-only format error for anything else that is not a standard one-question query), decides
// and answers it, and queues one log entry.
//
// The decision, first match wins:
//   1. The browsers' canary name and the two health-probe names get a name error.
//   2. Home-network names go to the router over the client's transport (name error without one).
//   3. A name the filter blocks, unless blocking is paused, gets the block page's address (A) or
//      an empty answer, or the null addresses when the page is not running; a block by a security
//      list raises the security alert first (once per name and day).
//   4. Everything else is forwarded: encrypted first when wanted, then plain DNS to each upstream
//      in order; no answer gives a server failure. Forwarded TTLs are capped at 60 s (10 s for a
//      blocked name let through by a pause).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/netaddr.h"
#include "core/dns/wire.h"
#include "core/services/dns/dns_transport.h"
#include "core/store/store.h"
#include "core/upstream/upstream.h"

namespace brelvane {

class Engine;

// The name browsers query to learn whether they must turn their own encrypted DNS off.
inline constexpr std::string_view kCanaryName = "use-application-dns.net";

inline constexpr const char* kNoUpstreamAnswer = "No answer from the upstream DNS servers";
inline constexpr const char* kRuleSourcePrefix = "Your rule: ";
inline constexpr uint32_t kForwardedTTLCap = 60;
inline constexpr uint32_t kPausedBlockTTLCap = 10;
inline constexpr int64_t kDohBudgetPerUpstreamMS = 1800;

struct Decision {
  LogAction Action = LogAction::Forwarded;
  std::optional<std::string> Source;
};

// Writes the reply for `message` into `reply` and returns true, or returns false when nothing is
// to be sent. Logs every decided query. A plain DNS upstream is waited for upstreamWaitMS over
// UDP.
bool Handle(Engine& engine, std::span<const uint8_t> message, const IPAddr& client, bool tcp,
            std::vector<uint8_t>& reply, int upstreamWaitMS = kUdpExchangeMS);

// Handle for a UDP query whose answer waits for nothing: the screening's own outcomes, the fixed
// names, and blocked names whose block raises no security alert are answered and logged exactly
// as Handle would. Every other query is left untouched (nothing answered, alerted or logged) and
// the result is Later, for Handle on a worker.
QuickAnswer HandleAtOnce(Engine& engine, std::span<const uint8_t> message, const IPAddr& client,
                         std::vector<uint8_t>& reply);

// Decides and answers one parsed query from an (unmapped) local client.
Decision decideAndAnswer(Engine& engine, std::span<const uint8_t> message, const Question& question,
                         const IPAddr& client, bool tcp, std::vector<uint8_t>& reply,
                         int upstreamWaitMS = kUdpExchangeMS);

// True for a name of the home network (lower case, no final dot): single labels and the root,
// the local suffixes, and reverse names of private, loopback and link-local IPv4 ranges.
bool IsLocalName(std::string_view name);

}  // namespace brelvane
