// Block-list text from anywhere: every name the parser keeps must be a valid lower-case domain
// that is not a local name, the UTF-8 repair must leave text it cannot improve, and the fast
// domain test must agree with a plain reading of its rule on every line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/lists/lists.h"
#include "core/base/netaddr.h"

namespace {

// IsValidDomain as its rule reads, without regard for speed.
bool plainIsValidDomain(std::string_view name) {
  if (name.size() > 253 || name.find('.') == std::string_view::npos) return false;
  if (brelvane::IPAddr::Parse(name)) return false;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brelvane;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string repaired = ReplaceInvalidUTF8(text);
  if (ReplaceInvalidUTF8(repaired) != repaired) std::abort();

  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (IsValidDomain(line) != plainIsValidDomain(line)) std::abort();
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }

  ParsedList list = ParseList(std::move(text));
  for (const ListDomain& d : list.Domains()) {
    if (!IsValidDomain(d.Domain) || IsListLocalName(d.Domain)) std::abort();
    for (char c : d.Domain) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
  }
  return 0;
}
