// The socket-table tool's output and the process lister's are outside input: the parsers must
// never read out of bounds, and what they accept must keep the row rule's promises.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/base/text.h"
#include "core/services/connections/nettop_macos.h"
#include "tests/fuzz/fuzz_input.h"

using brelvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brelvane;
  const std::string_view text = fuzz::inputText(data, size);

  const ConnSnapshot snapshot = ParseNettop(text);
  for (const Conn& conn : snapshot.Conns) {
    check(conn.RemoteIP.valid());
    check(!conn.RemoteIP.Is4In6());
    check(!conn.RemoteIP.IsLoopback() && !conn.RemoteIP.IsMulticast());
    check(conn.RemoteIP.zone().empty());
    check(conn.Proto == "TCP" || conn.Proto == "UDP");
  }
  check(snapshot.Conns.size() + snapshot.Listeners.size() <= size);

  const ProcessPathTable paths = ParseProcessPaths(text);
  check(paths.size() <= size);
  for (const auto& [pid, path] : paths) (void)AppFromPath(path, "fallback");

  std::vector<std::string_view> fields;
  for (size_t n : {size_t{0}, size_t{1}, size_t{4}}) {
    SplitLastFields(text, ',', n, fields);
    check(fields.size() <= n);
  }
  for (bool ipv6 : {false, true}) {
    const auto endpoint = parseEndpoint(text, ipv6);
    if (endpoint) check(parsePort(text, ipv6) == endpoint->Port);
  }
  return 0;
}
