// Which country an IP address belongs to, from the table of address ranges built into the
// program (DB-IP country lite data, see data/country/). The table is read in place:
//
//   u32 N4, u32 N6 (little-endian), then N4 IPv4 range starts (u32), N4 two-letter codes,
//   N6 IPv6 range starts (the upper 64 bits, u64), N6 codes. Starts are little-endian and
//   ascending; a range runs up to the next start. "ZZ" marks space that belongs to no country.
//
// An IPv6 address is placed by its upper 64 bits only; among equal IPv6 starts the last one
// holds. Local-network and unspecified addresses, and those in "ZZ" ranges, have no country.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/base/netaddr.h"

namespace brelvane {

// The two-letter code of the address's country, or "" when it has none. The text lies in the
// built-in table and stays valid for the life of the process.
std::string_view Country(const IPAddr& address);

// The same lookup in another table of the same layout (tests use small ones). The result points
// into that table.
std::string_view CountryIn(std::span<const uint8_t> table, const IPAddr& address);

// The built-in table's bytes.
std::span<const uint8_t> BuiltinCountryTable();

}  // namespace brelvane
