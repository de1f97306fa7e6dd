// The network-services tool's listings and the stored backup are outside input: the listing
// parsers keep only what they promise, and a decoded backup survives a write and a read unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/netaddr.h"
#include "core/system/runner.h"
#include "core/system/sysdns.h"
#include "tests/fuzz/fuzz_input.h"

using brelvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brelvane;
  std::string_view text = fuzz::inputText(data, size);

  for (const std::string& name : macParseServices(text)) {
    check(!name.starts_with("*") && !TrimSpace(name).empty());
    check(name.find('\n') == std::string::npos);
  }
  for (const std::string& server : macParseDNS(text)) check(IPAddr::Parse(server).has_value());

  DNSBackup backup = DecodeBackup(text);
  check(DecodeBackup(EncodeBackup(backup)) == backup);
  return 0;
}
