// The small value types shared by the filter, the list parser and the store: rule kinds, the rule
// table and one name taken from a block list. The filter itself lives in core/dns/filter.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brelvane {

// A user rule allows or blocks a name and every name below it. Stored and sent as "allow"/"block".
enum class RuleKind : uint8_t { Block, Allow };

// The kind a stored or sent text names; any other text is no rule kind (such rules are ignored).
inline std::optional<RuleKind> ParseRuleKind(std::string_view text) {
  if (text == "allow") return RuleKind::Allow;
  if (text == "block") return RuleKind::Block;
  return std::nullopt;
}

// Domain (lower case, no final dot) to kind.
using RuleTable = std::unordered_map<std::string, RuleKind>;

// One name taken from a block list. Domain is a view into the list text it was parsed from, so
// the text must outlive it (ListIndex::Add copies what it keeps).
struct ListDomain {
  std::string_view Domain;  // lower case, no final dot
  bool Wildcard = false;    // given as "||name^": covers every name below it too
};

}  // namespace brelvane
