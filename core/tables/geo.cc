#include "core/tables/geo.h"

#include <bit>
#include <cstring>

// Placed by the generated data/country table object (see data/tables.cmake).
extern "C" const uint8_t brelvane_country_table[];
extern "C" const uint64_t brelvane_country_table_size;

namespace brelvane {
namespace {

constexpr size_t kHeaderSize = 8;
constexpr std::string_view kNoCountry = "ZZ";

template <class T>
T readLittleEndian(const uint8_t* at) {
  T value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, at, sizeof value);
  } else {
    for (size_t i = 0; i < sizeof value; ++i) value |= static_cast<T>(at[i]) << (8 * i);
  }
  return value;
}

template <class T>
T readBigEndian(const uint8_t* at) {
  T value = 0;
  for (size_t i = 0; i < sizeof value; ++i) value = static_cast<T>(value << 8) | at[i];
  return value;
}

struct GeoCounts {
  uint64_t v4 = 0;
  uint64_t v6 = 0;
};

GeoCounts geoCount(std::span<const uint8_t> table) {
  if (table.size() < kHeaderSize) return {};
  return {readLittleEndian<uint32_t>(table.data()), readLittleEndian<uint32_t>(table.data() + 4)};
}

// How many of the `count` ascending starts are at or below `key`: the range holding the key is
// the one before that position, and the last of several equal starts wins.
template <class T>
uint64_t startsAtOrBelow(const uint8_t* starts, uint64_t count, T key) {
  uint64_t first = 0;
  while (count > 0) {
    uint64_t half = count / 2;
    if (readLittleEndian<T>(starts + (first + half) * sizeof(T)) <= key) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first;
}

// The code stored at `offset`, or "" when its two bytes lie beyond the table.
std::string_view codeAt(std::span<const uint8_t> table, uint64_t offset) {
  if (offset > table.size() || table.size() - offset < 2) return {};
  return {reinterpret_cast<const char*>(table.data() + offset), 2};
}

// Looks `key` up among `count` starts of type T at `startsAt`, with codes at `codesAt`.
template <class T>
std::string_view lookUp(std::span<const uint8_t> table, uint64_t startsAt, uint64_t count,
                        uint64_t codesAt, T key) {
  if (startsAt + count * sizeof(T) > table.size()) return {};
  uint64_t after = startsAtOrBelow<T>(table.data() + startsAt, count, key);
  if (after == 0) return {};
  std::string_view code = codeAt(table, codesAt + 2 * (after - 1));
  if (code == kNoCountry) return {};
  return code;
}

}  // namespace

std::string_view CountryIn(std::span<const uint8_t> table, const IPAddr& address) {
  IPAddr ip = address.Unmap();
  if (!ip.valid() || IsLanClient(ip) || ip.IsUnspecified()) return {};
  // Counts are 32-bit, so these offsets cannot overflow 64 bits.
  GeoCounts counts = geoCount(table);
  uint64_t v4Starts = kHeaderSize;
  uint64_t v4Codes = v4Starts + 4 * counts.v4;
  uint64_t v6Starts = v4Codes + 2 * counts.v4;
  uint64_t v6Codes = v6Starts + 8 * counts.v6;
  if (ip.Is4()) {
    return lookUp<uint32_t>(table, v4Starts, counts.v4, v4Codes,
                            readBigEndian<uint32_t>(ip.bytes()));
  }
  return lookUp<uint64_t>(table, v6Starts, counts.v6, v6Codes, readBigEndian<uint64_t>(ip.bytes()));
}

std::span<const uint8_t> BuiltinCountryTable() {
  return {brelvane_country_table, static_cast<size_t>(brelvane_country_table_size)};
}

std::string_view Country(const IPAddr& address) {
  return CountryIn(BuiltinCountryTable(), address);
}

}  // namespace brelvane
