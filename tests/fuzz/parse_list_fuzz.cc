// Block-list text from anywhere: every name the parser keeps must be a valid lower-case domain
// that is not a local name, and the UTF-8 repair must leave text it cannot improve.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/lists.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brelvane;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string repaired = ReplaceInvalidUTF8(text);
  if (ReplaceInvalidUTF8(repaired) != repaired) std::abort();

  ParsedList list = ParseList(std::move(text));
  for (const ListDomain& d : list.Domains()) {
    if (!IsValidDomain(d.Domain) || IsListLocalName(d.Domain)) std::abort();
    for (char c : d.Domain) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
  }
  return 0;
}
