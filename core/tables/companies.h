// Who is behind a domain name, and a name's registrable domain.
//
// The company table is JSON built into the program (data/companies/, from WhoTracks.me and
// third-party-web): {"updated", "entries": [[name, owner, purpose, group], ...],
// "domains": {domain: entry index}}. A name belongs to the entry of the nearest listed domain at
// or above it, so "www." and other names below a listed domain share its company, and a more
// specific listed domain wins over its parent. The table is decoded once, on the first lookup
// that needs it; a table that does not decode stops the program (it can only come from a broken
// build, and a unit test decodes the shipped one).
//
// BaseDomain uses the public suffix list with both its ICANN and its private sections.
//
// Names passed in are lower case without a final dot; nothing here lower-cases or trims them.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/result.h"

namespace brelvane {

// The result of a lookup. The texts point into the table, which lives as long as whoever looked
// them up keeps it (the built-in one for the life of the process).
struct Company {
  std::string_view Name;                    // "" when the table gives none
  std::optional<std::string_view> Owner;    // the company that owns it, when another one
  std::optional<std::string_view> Purpose;  // one of the eleven purpose texts
  std::string_view Group;                   // the name reports count it under; never serialised
};

// {"name", "owner", "purpose"}, owner and purpose null when absent.
void to_json(nlohmann::json& out, const Company& company);

// A decoded company table.
class CompanyTable {
 public:
  // Decodes the table's JSON; the error names what does not fit the shape.
  static Result<CompanyTable> Decode(std::string_view json);

  // The entry of the nearest listed domain at or above `name`, or nullopt.
  std::optional<Company> Lookup(std::string_view name) const;
  // Whether the name's company has `search` (at least 3 bytes) in its lower-cased name or group.
  bool Matches(std::string_view name, std::string_view search) const;

  size_t EntryCount() const { return entries_.size(); }
  size_t DomainCount() const { return domains_.size(); }

 private:
  struct Entry {
    std::string name;  // an absent name or group reads as ""
    std::optional<std::string> owner, purpose;
    std::string group;
    std::string lowerName, lowerGroup;  // ASCII lower case, for Matches
  };
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  const Entry* entryFor(std::string_view name) const;

  std::vector<Entry> entries_;
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> domains_;
};

// The built-in table, decoded on first use.
const CompanyTable& BuiltinCompanyTable();
// The built-in table's JSON text.
std::string_view BuiltinCompanyJSON();

// Lookups in the built-in table.
std::optional<Company> LookupCompany(std::string_view name);
bool CompanyMatches(std::string_view name, std::string_view search);

// The registrable domain of `name` (its public suffix and the one label before it), or `name`
// itself when there is none: a public suffix, a single label, an empty name or an empty label.
// A name under a suffix the list does not know counts its last label as the suffix.
std::string BaseDomain(std::string_view name);

}  // namespace brelvane
