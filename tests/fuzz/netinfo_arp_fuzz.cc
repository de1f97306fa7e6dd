// "arp -an" output is outside input: parseARP must skip what it cannot read, and whatever it keeps
// must be a canonical MAC for a unicast address that is not an IPv4 broadcast.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/system/netinfo.h"
#include "tests/fuzz/fuzz_input.h"

using brelvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brelvane;
  std::string_view text = fuzz::inputText(data, size);
  for (const auto& [address, mac] : parseARP(text)) {
    check(address.valid() && !address.IsMulticast());
    check(!(address.Is4() && address.v4()[3] == 255));
    check(mac.size() == 17 && normalizeMAC(mac) == mac);
  }
  return 0;
}
