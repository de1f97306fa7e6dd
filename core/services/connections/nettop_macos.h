// Reading the macOS tools' view of the socket table: the comma-separated output of the network
// statistics tool and the process lister's id-to-path table. Socket rows go through the shared
// rule (AddSocketRow, socket_table.h); unreadable lines are skipped, never reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/netaddr.h"
#include "core/services/connections/socket_table.h"

namespace brelvane {

struct Endpoint {
  IPAddr Address;
  uint16_t Port = 0;
};
// "a.b.c.d:port" (IPv4) or "addr.port" (IPv6, the zone dropped); nullopt unless both read.
std::optional<Endpoint> parseEndpoint(std::string_view text, bool ipv6);
// The port of such an endpoint, whatever its address part holds ("*:80" reads as 80).
std::optional<uint16_t> parsePort(std::string_view text, bool ipv6);

// The tool's output: a header line naming the columns, then process rows ("name.pid") each
// followed by its socket rows ("tcp4 local<->remote"). Empty when the header lacks "state",
// "bytes_in" or "bytes_out".
ConnSnapshot ParseNettop(std::string_view output);

// The process lister's output: one "pid path" per line, leading spaces allowed.
ProcessPathTable ParseProcessPaths(std::string_view output);

}  // namespace brelvane
