/*
 * Works out a query's route from its name in a fixed order: the fixed names, then home-network
 * names, then the filter's verdict. Home-network names are those with no dot, those ending in one
 * of a fixed list of suffixes, and IPv4 reverse names whose leading address octets fall in the
 * private, loopback or link-local ranges.
 */
#include "core/services/dns/query_plan.h"

#include <optional>

#include "core/system/rescue.h"

namespace brelvane {
namespace {

// clang-format off
constexpr std::string_view kLocalSuffixes[] = {
    ".local",         ".lan",           ".home",           ".internal",       ".intranet",
    ".localdomain",   ".home.arpa",     ".localhost",      ".invalid",        ".d.f.ip6.arpa",
    ".c.f.ip6.arpa",  ".8.e.f.ip6.arpa", ".9.e.f.ip6.arpa", ".a.e.f.ip6.arpa", ".b.e.f.ip6.arpa",
};
// clang-format on

constexpr std::string_view kReverseV4Suffix = ".in-addr.arpa";

bool isFixedName(std::string_view name) {
  return name == kCanaryName || name == kHealthProbeName || name == kHealthProbeInvalidName;
}

// A decimal octet: digits only (leading zeros allowed), 0 to 255.
std::optional<int> octet(std::string_view label) {
  if (label.empty()) return std::nullopt;
  int value = 0;
  for (char c : label) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checking after each digit keeps long digit strings from overflowing; "256" fails on its last
    // digit.
    if (value > 255) return std::nullopt;
  }
  return value;
}

bool isLocalReverseV4(std::string_view name) {
  std::string_view rest = name.substr(0, name.size() - kReverseV4Suffix.size());
  size_t lastDot = rest.rfind('.');
  std::string_view lastLabel = lastDot == std::string_view::npos ? rest : rest.substr(lastDot + 1);
  auto first = octet(lastLabel);
  if (!first) return false;
  // The 10 and 127 ranges are decided by the first octet alone, so "10.in-addr.arpa" is local.
  if (*first == 10 || *first == 127) return true;
  if (lastDot == std::string_view::npos) return false;
  std::string_view before = rest.substr(0, lastDot);
  size_t prevDot = before.rfind('.');
  auto second = octet(prevDot == std::string_view::npos ? before : before.substr(prevDot + 1));
  if (!second) return false;
  return (*first == 192 && *second == 168) || (*first == 169 && *second == 254) ||
         (*first == 172 && *second >= 16 && *second <= 31);
}

}  // namespace

bool IsLocalName(std::string_view name) {
  if (name.find('.') == std::string_view::npos) return true;
  for (std::string_view suffix : kLocalSuffixes) {
    if (name.ends_with(suffix)) return true;
  }
  if (name.ends_with(kReverseV4Suffix)) return isLocalReverseV4(name);
  return false;
}

QueryPlan PlanQuery(DecisionHost& host, std::string_view name) {
  QueryPlan plan;
  if (isFixedName(name)) {
    plan.route = Route::Fixed;
  } else if (IsLocalName(name)) {
    plan.route = Route::Local;
  } else {
    plan.verdict = host.Check(name);
    // While blocking is paused a blocked name keeps its verdict but stays on the Forward route.
    if (plan.verdict.IsBlocked() && !host.IsPaused()) {
      plan.route = plan.verdict.Security ? Route::SecurityBlocked : Route::Blocked;
    }
  }
  return plan;
}

}  // namespace brelvane
