// The web kit's request heads come from any local program: reading one must never read out of
// bounds, and a head it takes must say one thing only: names in lower case, values trimmed, and
// a field that decides access present at most once, exactly as the shared field reader (the block
// page's too) reads the same lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/net/http_fields.h"
#include "kit/web/web_server.h"
#include "tests/fuzz/fuzz_input.h"

using brelvane::fuzz::check;

namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// How many field lines carry this (lower-case) name, counted independently of the reader.
size_t fieldCount(std::string_view lines, std::string_view name) {
  size_t count = 0;
  while (!lines.empty()) {
    const size_t end = lines.find("\r\n");
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && lowerCase(line.substr(0, colon)) == name) count++;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brelvane;
  const std::string_view head = fuzz::inputText(data, size);
  std::optional<kit::Request> request = kit::ParseRequestHead(head);
  if (!request) return 0;

  check(request->path.starts_with('/'));
  check(request->path.find_first_of("?#") == std::string::npos);
  const size_t lineEnd = head.find("\r\n");
  const std::string_view lines =
      lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  Result<HttpFields> shared = ParseHttpFields(lines);
  check(shared.ok());
  check(*shared == request->headers);
  for (const auto& [name, value] : request->headers) {
    check(!name.empty() && name == lowerCase(name));
    check(name.find_first_of(" \t") == std::string::npos);
    check(value.empty() || (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' &&
                            value.back() != '\t'));
  }
  for (std::string_view once :
       {"host", "origin", "content-type", "x-brelvane-session", "x-brelvane-sequence",
        "x-brelvane-mac", "content-length", "transfer-encoding"}) {
    check(fieldCount(lines, once) <= 1);
  }
  return 0;
}
