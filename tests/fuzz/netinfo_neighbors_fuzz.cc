// "arp -an" and "ndp -an" output together (split at the first NUL byte): every address of the ARP
// table keeps an entry (an NDP line may give it a newer MAC), and every MAC kept or flagged as a
// router is canonical.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/system/netinfo.h"
#include "tests/fuzz/fuzz_input.h"

using brelvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brelvane;
  std::string_view text = fuzz::inputText(data, size);
  size_t split = text.find('\0');
  std::string_view arp = text.substr(0, split);
  std::string_view ndp =
      split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
  Neighbors n = parseNeighbors(arp, ndp);
  for (const auto& [address, mac] : parseARP(arp)) check(n.Table.count(address) == 1);
  for (const auto& [address, mac] : n.Table) {
    check(address.valid() && !address.IsMulticast());
    check(normalizeMAC(mac) == mac);
  }
  for (const std::string& mac : n.Routers) check(normalizeMAC(mac) == mac);
  return 0;
}
