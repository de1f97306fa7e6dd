// Upstream replies are outside input: the readers must stay inside the message, end quickly on
// compression loops, and CapTTLs must only ever write the cap into TTL fields.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/dns/wire.h"
#include "tests/fuzz/fuzz_input.h"

using brelvane::fuzz::check;

namespace {

const std::vector<uint8_t>& fixedQuery() {
  static const std::vector<uint8_t> query = brelvane::BuildQuery(0x1234, "www.example.com", 1);
  return query;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brelvane;
  std::span<const uint8_t> reply(data, size);

  // Names at the first question and at a few offsets the input itself picks.
  size_t offsets[] = {12, size > 0 ? data[0] : 0u, size > 1 ? size_t{data[1]} * 2 : 0u};
  for (size_t offset : offsets) {
    auto read = wire_internal::readName(reply, offset);
    auto skipped = wire_internal::skipName(reply, offset);
    check(read.has_value() == skipped.has_value());
    if (read) check(read->next == *skipped && read->next <= size);
  }

  // CapTTLs only ever writes the cap, big-endian, over a TTL field.
  std::vector<uint8_t> capped(data, data + size);
  CapTTLs(capped, 60);
  for (size_t i = 0; i < size; ++i) {
    if (capped[i] == data[i]) continue;
    bool insideCap = false;
    for (size_t start = i >= 3 ? i - 3 : 0; start <= i && start + 4 <= size; ++start) {
      insideCap |= capped[start] == 0 && capped[start + 1] == 0 && capped[start + 2] == 0 &&
                   capped[start + 3] == 60;
    }
    check(insideCap);
  }
  (void)AnswerIPs(capped);
  (void)FirstPTR(capped);

  for (const IPAddr& address : AnswerIPs(reply)) check(address.Is4() || address.Is6());

  const std::vector<uint8_t>& query = fixedQuery();
  auto question = ParseQuery(query);
  check(question.has_value());
  (void)ReplyMatches(query, *question, reply);
  return 0;
}
