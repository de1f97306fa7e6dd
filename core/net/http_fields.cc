/*
 * Splits a request head into lower-cased names and trimmed values in one sorted map, refusing
 * malformed lines and repeats of fields that decide access.
 */
#include "core/net/http_fields.h"

#include <algorithm>

#include "core/base/text.h"

namespace brelvane {

Result<HttpFields> ParseHttpFields(std::string_view lines,
                                   std::initializer_list<std::string_view> single) {
  HttpFields fields;
  while (!lines.empty()) {
    const size_t end = lines.find("\r\n");
    const std::string_view line = lines.substr(0, end);
    // The last line may lack its CRLF; it is then consumed whole, so the loop ends.
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Fail(ErrorKind::Invalid, "header line without a name and a colon");
    }
    std::string name = AsciiLower(line.substr(0, colon));
    if (name.find_first_of(" \t") != std::string::npos) {
      return Fail(ErrorKind::Invalid, "header name with white space");
    }
    const bool once = name == "host" || name == "origin" ||
                      std::find(single.begin(), single.end(), name) != single.end();
    // emplace keeps an existing entry, so on a repeat added is false and the first value stays.
    // For example, two Accept lines keep the first, while two Host lines fail.
    auto [at, added] = fields.emplace(std::move(name), TrimSpace(line.substr(colon + 1)));
    if (!added && once) return Fail(ErrorKind::Invalid, "repeated " + at->first + " header");
  }
  return fields;
}

}  // namespace brelvane
