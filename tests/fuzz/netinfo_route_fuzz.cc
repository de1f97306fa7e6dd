// Routing-tool output, the kernel's route and ARP tables and the system profiler's JSON are
// outside input: the parsers must never fail loudly and keep their promises on what they return.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/system/netinfo.h"
#include "tests/fuzz/fuzz_input.h"

using brelvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brelvane;
  std::string_view text = fuzz::inputText(data, size);

  if (auto name = parseRouteInterface(text)) check(!name->empty());
  if (auto gateway = parseGatewayUnix(text)) check(gateway->valid());
  if (auto route = parseProcRoute(text)) check(!route->Gateway || route->Gateway->Is4());
  if (auto route = parseProcIPv6Route(text)) check(!route->Gateway || route->Gateway->Is6());
  (void)parseARP(arpTextFromProc(text));

  std::string model = parseModelName(text);
  check(model == "computer" || (!model.empty() && model.size() <= 40));

  if (auto mac = normalizeMAC(text)) check(normalizeMAC(*mac) == mac);
  return 0;
}
