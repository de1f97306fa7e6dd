// Client queries are outside input: ParseQuery must never read out of bounds, and every reply
// built for a query it accepts must match that query and never parse as a query itself.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/dns/wire.h"
#include "tests/fuzz/fuzz_input.h"

using brelvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brelvane;
  std::span<const uint8_t> query(data, size);
  std::vector<uint8_t> reply;

  auto question = ParseQuery(query);
  if (!question) {
    ErrorReply(query, nullptr, kRcodeFormatError, reply);
    check(reply.size() == kHeaderSize);
    return 0;
  }
  check(question->End >= 17 && question->End <= size);
  check(question->Name.size() <= 254);

  PageReply(query, *question, IPAddr::V4(127, 0, 0, 1), reply);
  check(ReplyMatches(query, *question, reply) && !ParseQuery(reply));
  BlockedReply(query, *question, reply);
  check(ReplyMatches(query, *question, reply) && !ParseQuery(reply));
  ErrorReply(query, &*question, kRcodeServerFailure, reply);
  check(ReplyMatches(query, *question, reply) && !ParseQuery(reply));

  // The name rebuilt as a query parses back to the same text (a "." inside a label splits it in
  // two, which reads back the same) unless splitting leaves empty pieces that BuildQuery skips.
  const std::string& name = question->Name;
  auto again = ParseQuery(BuildQuery(0, name, question->Qtype));
  check(again && again->Qtype == question->Qtype);
  bool emptyPieces = !name.empty() && (name.front() == '.' || name.back() == '.' ||
                                       name.find("..") != std::string::npos);
  if (!emptyPieces) check(again->Name == name);
  return 0;
}
