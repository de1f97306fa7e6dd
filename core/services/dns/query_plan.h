// How a query will be answered, worked out once from its name, first match wins:
//   1. The browsers' canary name and the two health-probe names: a name error, here.
//   2. Home-network names: the router, over the client's transport.
//   3. A name the filter blocks, unless blocking is paused: the block answer, here; after the
//      security alert when a security list blocks it.
//   4. Everything else, a blocked name while blocking is paused included: the upstreams.
// The receive loop plans every UDP query and answers the plans that wait for nothing itself; the
// rest goes to a worker with the parsed question and the plan, which it carries out as planned.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/dns/filter.h"
#include "core/services/dns/decision_host.h"

namespace brelvane {

// The name browsers query to learn whether they must turn their own encrypted DNS off.
inline constexpr std::string_view kCanaryName = "use-application-dns.net";

enum class Route : uint8_t { Fixed, Local, Blocked, SecurityBlocked, Forward };

struct QueryPlan {
  Route route = Route::Forward;
  // The name's verdict; "pass" for the fixed and local names, which are never filtered.
  Verdict verdict;

  // Answered from memory: nothing from the network or the disk is waited for.
  bool AtOnce() const { return route == Route::Fixed || route == Route::Blocked; }
};

// The plan for a question's name (lower case, no final dot).
QueryPlan PlanQuery(DecisionHost& host, std::string_view name);

// True for a name of the home network (lower case, no final dot): single labels and the root,
// the local suffixes, and reverse names of private, loopback and link-local IPv4 ranges.
bool IsLocalName(std::string_view name);

}  // namespace brelvane
