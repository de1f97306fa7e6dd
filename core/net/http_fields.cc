#include "core/net/http_fields.h"

#include <algorithm>

namespace brelvane {
namespace {

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

}  // namespace

Result<HttpFields> ParseHttpFields(std::string_view lines,
                                   std::initializer_list<std::string_view> single) {
  HttpFields fields;
  while (!lines.empty()) {
    const size_t end = lines.find("\r\n");
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Fail(ErrorKind::Invalid, "header line without a name and a colon");
    }
    std::string name = lowerCase(line.substr(0, colon));
    if (name.find_first_of(" \t") != std::string::npos) {
      return Fail(ErrorKind::Invalid, "header name with white space");
    }
    const bool once = name == "host" || name == "origin" ||
                      std::find(single.begin(), single.end(), name) != single.end();
    auto [at, added] = fields.emplace(std::move(name), trimBlanks(line.substr(colon + 1)));
    if (!added && once) return Fail(ErrorKind::Invalid, "repeated " + at->first + " header");
  }
  return fields;
}

}  // namespace brelvane
