// The query decision: every DNS message the transports receive comes through here. A message is
// screened (local-network clients only; no reply to short messages or stray responses; a
// header-only format error for anything else that is not a standard one-question query), its
// question planned once (query_plan.h), the plan carried out, and one log entry queued.
//
// Carrying out a plan:
//   Fixed            a name error.
//   Local            the router's reply over the client's transport; a name error without one.
//   Blocked          the block page's address (A) or an empty answer, or the null addresses when
//                    the page is not running. The source is the list's name, or "Your rule: " and
//                    the rule's domain.
//   SecurityBlocked  the security alert (once per name and day), then as Blocked.
//   Forward          encrypted first when wanted, then plain DNS to each upstream in order; no
//                    answer gives a server failure. TTLs are capped at 60 s (10 s for a blocked
//                    name let through by a pause).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/netaddr.h"
#include "core/services/dns/decision_host.h"
#include "core/services/dns/dns_transport.h"
#include "core/services/dns/query_plan.h"
#include "core/upstream/upstream.h"

namespace brelvane {

inline constexpr const char* kNoUpstreamAnswer = "No answer from the upstream DNS servers";
inline constexpr const char* kRuleSourcePrefix = "Your rule: ";
inline constexpr uint32_t kForwardedTTLCap = 60;
inline constexpr uint32_t kPausedBlockTTLCap = 10;
inline constexpr int64_t kDohBudgetPerUpstreamMS = 1800;

// Writes the reply for `message` into `reply` and returns true, or returns false when nothing is
// to be sent. Logs every planned query. A plain DNS upstream is waited for upstreamWaitMS over
// UDP.
bool Handle(DecisionHost& host, std::span<const uint8_t> message, const IPAddr& client, bool tcp,
            std::vector<uint8_t>& reply, int upstreamWaitMS = kUdpExchangeMS);

// Handle for a UDP datagram on its receive loop. The screening's own outcomes and the plans that
// wait for nothing are answered and logged here, as Handle would, and the result is Reply or
// NoReply. For every other query nothing is answered, alerted or logged yet: the result is Later,
// and `later` holds the rest of the work (with the parsed question and the plan) for a worker,
// where it answers and logs exactly as Handle would.
QuickAnswer HandleAtOnce(DecisionHost& host, std::span<const uint8_t> message, const IPAddr& client,
                         std::vector<uint8_t>& reply, LaterAnswer& later,
                         int upstreamWaitMS = kUdpExchangeMS);

}  // namespace brelvane
