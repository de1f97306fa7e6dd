/*
 * Answers which company stands behind a domain name from a JSON table embedded in the binary, and
 * finds a name's registrable domain through libpsl. Decode checks the JSON's shape and turns it
 * into a vector of entries plus a map from domain to entry index. entryFor walks a name and then
 * each of its parents against that map, and both Lookup and Matches go through it. The built-in
 * table and the suffix list are each built once, in a function-local static on first use, and a
 * built-in table that fails to decode aborts the process.
 */
#include "core/tables/companies.h"

#include <libpsl.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/base/json_or_null.h"
#include "core/base/log.h"
#include "core/base/text.h"

// Placed by the generated data/companies table object (see data/tables.cmake).
extern "C" const uint8_t brelvane_company_table[];
extern "C" const uint64_t brelvane_company_table_size;

namespace brelvane {
namespace {

using nlohmann::json;

// Each entry array holds name, owner, purpose and group, in that order.
constexpr size_t kEntryMembers = 4;
// Matches returns false for any search shorter than this many bytes.
constexpr size_t kShortestSearch = 3;

// A member that must be a text or null.
bool readText(const json& member, std::optional<std::string>* out) {
  // Null leaves *out untouched, so the optional stays nullopt and Decode reads the member as
  // absent.
  if (member.is_null()) return true;
  if (!member.is_string()) return false;
  *out = member.get<std::string>();
  return true;
}

// The name, then its parents: "a.b.c", "b.c", "c".
std::string_view parentOf(std::string_view name) {
  size_t dot = name.find('.');
  // Drops the first label, and a single label yields an empty view, which ends entryFor's walk:
  // "b.c" gives "c", then "c" gives "".
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

[[noreturn]] void stopOnBrokenTable(const std::string& error) {
  LogPlain("bundled company data is invalid: " + error);
  std::abort();
}

// The public suffix list, loaded once: the newer of libpsl's built-in copy and the system's
// publicsuffix file. Both carry the ICANN and the private sections.
const psl_ctx_t* suffixList() {
  // The lambda runs once. psl_latest with a null file name picks the newer of the built-in and the
  // system list, and psl_builtin is the fallback when it gives nothing; the result can still be
  // null, which BaseDomain checks.
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return list;
}

// True for "", ".x", "x." and "a..b"; BaseDomain returns such names unchanged without asking the
// suffix list.
bool hasEmptyLabel(std::string_view name) {
  return name.empty() || name.front() == '.' || name.back() == '.' ||
         name.find("..") != std::string_view::npos;
}

}  // namespace

void to_json(json& out, const Company& company) {
  // Group is not written; owner and purpose become null when absent.
  out = json::object();
  out["name"] = company.Name;
  out["owner"] = OrNull<json>(company.Owner);
  out["purpose"] = OrNull<json>(company.Purpose);
}

Result<CompanyTable> CompanyTable::Decode(std::string_view text) {
  // With allow_exceptions false, bad JSON comes back as a discarded value instead of throwing.
  json document = json::parse(text.begin(), text.end(), nullptr, false);
  if (document.is_discarded()) return Fail(ErrorKind::Invalid, "not valid JSON");
  if (!document.is_object()) return Fail(ErrorKind::Invalid, "not a JSON object");
  auto entries = document.find("entries");
  auto domains = document.find("domains");
  if (entries == document.end() || !entries->is_array())
    return Fail(ErrorKind::Invalid, "\"entries\" is not an array");
  if (domains == document.end() || !domains->is_object()) {
    return Fail(ErrorKind::Invalid, "\"domains\" is not an object");
  }

  CompanyTable table;
  table.entries_.reserve(entries->size());
  for (const json& item : *entries) {
    // The entry's position, taken before it is pushed, names it in any error.
    std::string where = "entry " + std::to_string(table.entries_.size());
    if (!item.is_array() || item.size() != kEntryMembers) {
      return Fail(ErrorKind::Invalid, where + " is not an array of four members");
    }
    std::optional<std::string> name, owner, purpose, group;
    if (!readText(item[0], &name) || !readText(item[1], &owner) || !readText(item[2], &purpose) ||
        !readText(item[3], &group)) {
      return Fail(ErrorKind::Invalid, where + " has a member that is neither text nor null");
    }
    Entry entry;
    // A null name or group becomes "", while owner and purpose keep their nullopt.
    entry.name = name.value_or("");
    entry.owner = std::move(owner);
    entry.purpose = std::move(purpose);
    entry.group = group.value_or("");
    // Lower-cased copies are made once here, so Matches compares without converting on each call.
    entry.lowerName = AsciiLower(entry.name);
    entry.lowerGroup = AsciiLower(entry.group);
    table.entries_.push_back(std::move(entry));
  }

  table.domains_.reserve(domains->size());
  for (const auto& [domain, index] : domains->items()) {
    // Every index must be an integer, even one that is later dropped; a float or text index fails
    // the whole decode.
    if (!index.is_number_integer()) {
      return Fail(ErrorKind::Invalid, "the index of \"" + domain + "\" is not an integer");
    }
    // An index outside the entries never matches, so such a key is left out.
    if (index.is_number_unsigned() && index.get<uint64_t>() < table.entries_.size()) {
      // Negative integers are not unsigned and are dropped as well; the bound check keeps
      // entryFor's indexing inside entries_.
      table.domains_.emplace(domain, static_cast<uint32_t>(index.get<uint64_t>()));
    }
  }
  return table;
}

const CompanyTable::Entry* CompanyTable::entryFor(std::string_view name) const {
  for (std::string_view candidate = name; !candidate.empty(); candidate = parentOf(candidate)) {
    auto found = domains_.find(candidate);
    if (found != domains_.end()) return &entries_[found->second];
  }
  return nullptr;
}

std::optional<Company> CompanyTable::Lookup(std::string_view name) const {
  const Entry* entry = entryFor(name);
  if (entry == nullptr) return std::nullopt;
  Company company;
  company.Name = entry->name;
  // The returned views point into this table's entries, so they stay valid only while the table
  // lives.
  if (entry->owner) company.Owner = *entry->owner;
  if (entry->purpose) company.Purpose = *entry->purpose;
  company.Group = entry->group;
  return company;
}

bool CompanyTable::Matches(std::string_view name, std::string_view search) const {
  // The search is not lower-cased here, so an upper-case ASCII letter in it never matches the
  // lowered texts.
  if (search.size() < kShortestSearch) return false;
  const Entry* entry = entryFor(name);
  if (entry == nullptr) return false;
  return entry->lowerName.find(search) != std::string::npos ||
         entry->lowerGroup.find(search) != std::string::npos;
}

std::string_view BuiltinCompanyJSON() {
  // The view covers the embedded bytes in place, with the count given by the generated object.
  return {reinterpret_cast<const char*>(brelvane_company_table),
          static_cast<size_t>(brelvane_company_table_size)};
}

const CompanyTable& BuiltinCompanyTable() {
  // Decoded on the first call. A decode failure aborts through stopOnBrokenTable, so every caller
  // that returns gets a table.
  static const CompanyTable table = [] {
    Result<CompanyTable> decoded = CompanyTable::Decode(BuiltinCompanyJSON());
    if (!decoded) stopOnBrokenTable(decoded.error());
    return std::move(decoded).value();
  }();
  return table;
}

std::optional<Company> LookupCompany(std::string_view name) {
  return BuiltinCompanyTable().Lookup(name);
}

bool CompanyMatches(std::string_view name, std::string_view search) {
  return BuiltinCompanyTable().Matches(name, search);
}

std::string BaseDomain(std::string_view name) {
  std::string text(name);
  if (hasEmptyLabel(name)) return text;
  const psl_ctx_t* list = suffixList();
  // No suffix list could be loaded, so the name comes back unchanged.
  if (list == nullptr) return text;
  // Null means libpsl found no registrable domain, as for a public suffix itself, and the name is
  // returned as is.
  const char* registrable = psl_registrable_domain(list, text.c_str());
  return registrable != nullptr ? std::string(registrable) : text;
}

}  // namespace brelvane
