/*
 * Tests country lookup over a packed binary table. buildTable writes little-endian counts of IPv4
 * and IPv6 range starts, then the starts, then their two-letter codes. The cases show that
 * CountryIn returns the code of the last range whose start is not above the address. Other tests
 * cover "ZZ" as no country, IPv4-mapped addresses, ignored lower 64 bits, local and unspecified
 * addresses, cut or inflated tables, and the layout of the built-in table.
 */
#include "core/tables/geo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace brelvane {
namespace {

struct Range4 {
  const char* start;  // dotted IPv4 text
  const char* code;
};
struct Range6 {
  uint64_t start;  // upper 64 bits
  const char* code;
};

// Writes the lowest byte first, emitting exactly bytes bytes of value.
void putLittleEndian(std::vector<uint8_t>* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t v4Number(const char* text) {
  auto ip = IPAddr::Parse(text);
  EXPECT_TRUE(ip && ip->Is4()) << text;
  auto b = ip->v4();
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// The layout is: a 4-byte IPv4 count, a 4-byte IPv6 count, 4-byte IPv4 starts, 2-byte IPv4 codes,
// 8-byte IPv6 starts, then 2-byte IPv6 codes. The size is therefore 8 + 6·n4 + 10·n6.
std::vector<uint8_t> buildTable(const std::vector<Range4>& v4, const std::vector<Range6>& v6) {
  std::vector<uint8_t> out;
  putLittleEndian(&out, v4.size(), 4);
  putLittleEndian(&out, v6.size(), 4);
  for (const auto& r : v4) putLittleEndian(&out, v4Number(r.start), 4);
  for (const auto& r : v4) out.insert(out.end(), r.code, r.code + 2);
  for (const auto& r : v6) putLittleEndian(&out, r.start, 8);
  for (const auto& r : v6) out.insert(out.end(), r.code, r.code + 2);
  return out;
}

std::string lookUp(const std::vector<uint8_t>& table, const char* text) {
  auto ip = IPAddr::Parse(text);
  EXPECT_TRUE(ip.has_value()) << text;
  // An address that fails to parse is looked up as an empty IPAddr, which gives "" as
  // InvalidAddressHasNoCountry shows.
  return std::string(CountryIn(table, ip.value_or(IPAddr())));
}

// Local-network ranges and 0.0.0.0 deliberately lie in ranges with a country, so only the
// address checks can keep them out.
const std::vector<Range4> kV4 = {
    {"0.0.0.0", "AQ"}, {"1.0.0.0", "AU"}, {"1.0.1.0", "CN"},   {"8.8.8.0", "US"},
    {"8.8.9.0", "ZZ"}, {"9.0.0.0", "DE"}, {"224.0.0.0", "ZZ"},
};
// Only the upper 64 bits of each IPv6 start are stored.
const std::vector<Range6> kV6 = {
    {0x0000000000000000, "AQ"}, {0x20010db800000000, "FR"},
    {0x20010db800000001, "GB"},  // finer than /64: shares its start with the next
    {0x20010db800000001, "IE"}, {0x20010db800000002, "ZZ"},
    {0x2a00000000000000, "NL"},
};

TEST(CountryTest, FindsTheRangeHoldingTheAddress) {
  const auto table = buildTable(kV4, kV6);
  struct Case {
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      {"0.255.255.255", "AQ"},
      {"1.0.0.0", "AU"},    // a range's start belongs to it
      {"1.0.0.255", "AU"},  // the address below a start belongs to the range before
      {"1.0.1.0", "CN"},
      {"8.8.8.8", "US"},
      {"8.8.9.0", ""},  // "ZZ" is no country
      {"9.0.0.0", "DE"},
      {"223.255.255.255", "DE"},
      {"224.0.0.1", ""},
      {"255.255.255.255", ""},
      {"::ffff:8.8.8.8", "US"},  // mapped addresses are looked up as IPv4
      {"::ffff:9.1.2.3", "DE"},
      {"2001:db8::", "FR"},
      {"2001:db8::ffff:ffff:ffff:ffff", "FR"},
      {"2001:db8:0:1::", "IE"},  // the last of equal starts holds
      {"2001:db8:0:1:ffff:ffff:ffff:ffff", "IE"},
      {"2001:db8:0:2::1", ""},
      {"2a00::", "NL"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "NL"},
      // Local network and unspecified addresses, whatever the table says.
      {"10.0.0.1", ""},
      {"192.168.1.1", ""},
      {"127.0.0.1", ""},
      {"169.254.1.1", ""},
      {"172.16.0.1", ""},
      {"fe80::1", ""},
      {"fd00::1", ""},
      {"::1", ""},
      {"0.0.0.0", ""},
      {"::", ""},
      {"::ffff:10.0.0.1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lookUp(table, c.address), c.want) << c.address;
}

TEST(CountryTest, LowerSixtyFourBitsNeverMatter) {
  const auto table = buildTable(kV4, kV6);
  // Both pairs differ only in their lower 64 bits, and each pair gives the same answer.
  EXPECT_EQ(lookUp(table, "2001:db8:0:1::"), lookUp(table, "2001:db8:0:1:1234:5678:9abc:def0"));
  EXPECT_EQ(lookUp(table, "2a00::1"), lookUp(table, "2a00::ffff:0:0:1"));
}

TEST(CountryTest, AddressBelowTheFirstStartHasNoCountry) {
  // The first starts lie above zero, so the lowest addresses fall before every range.
  const auto table = buildTable({{"1.0.0.0", "AU"}}, {{0x2000000000000000, "CH"}});
  EXPECT_EQ(lookUp(table, "0.255.255.255"), "");
  EXPECT_EQ(lookUp(table, "1.0.0.0"), "AU");
  EXPECT_EQ(lookUp(table, "1fff:ffff:ffff:ffff::"), "");
  EXPECT_EQ(lookUp(table, "2000::"), "CH");
}

TEST(CountryTest, ShortOrBrokenTablesFindNothing) {
  auto table = buildTable(kV4, kV6);
  EXPECT_EQ(lookUp({}, "8.8.8.8"), "");
  // Three bytes cannot hold the 8-byte header.
  EXPECT_EQ(lookUp({0, 0, 0}, "8.8.8.8"), "");

  // The last IPv6 code cut short: that range has no readable code, the others still work.
  auto cut = table;
  // Dropping the final byte cuts the second letter of NL's code.
  cut.pop_back();
  EXPECT_EQ(lookUp(cut, "2a00::1"), "");
  EXPECT_EQ(lookUp(cut, "2001:db8::1"), "FR");
  EXPECT_EQ(lookUp(cut, "8.8.8.8"), "US");

  // Counts claiming more starts than the table holds.
  auto inflated = table;
  // Byte 0 is the low byte of the IPv4 count and byte 5 the second byte of the IPv6 count. Both
  // counts then claim more starts than the data holds, and both families give "".
  inflated[0] = 0xff;
  inflated[5] = 0xff;
  EXPECT_EQ(lookUp(inflated, "8.8.8.8"), "");
  EXPECT_EQ(lookUp(inflated, "2a00::1"), "");
}

TEST(CountryTest, InvalidAddressHasNoCountry) {
  const auto table = buildTable(kV4, kV6);
  EXPECT_EQ(CountryIn(table, IPAddr()), "");
}

// The reading counterpart of putLittleEndian.
uint64_t readLE(const uint8_t* at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= uint64_t{at[i]} << (8 * i);
  return value;
}

// The shipped table: its layout holds, and a few well-known addresses land where they should.
TEST(CountryTest, BuiltinTableIsWellFormed) {
  const auto table = BuiltinCountryTable();
  ASSERT_GE(table.size(), 8u);
  const uint64_t n4 = readLE(table.data(), 4);
  const uint64_t n6 = readLE(table.data() + 4, 4);
  // Holds only if the built-in table uses the same layout as buildTable.
  ASSERT_EQ(table.size(), 8 + 6 * n4 + 10 * n6);
  ASSERT_GT(n4, 100000u);
  ASSERT_GT(n6, 100000u);

  const uint8_t* v4Starts = table.data() + 8;
  const char* v4Codes = reinterpret_cast<const char*>(v4Starts + 4 * n4);
  const uint8_t* v6Starts = table.data() + 8 + 6 * n4;
  const char* v6Codes = reinterpret_cast<const char*>(v6Starts + 8 * n6);
  auto isCode = [](const char* c) {
    return c[0] >= 'A' && c[0] <= 'Z' && c[1] >= 'A' && c[1] <= 'Z';
  };

  // Both families start at zero with "ZZ", so every address falls in some range.
  EXPECT_EQ(readLE(v4Starts, 4), 0u);
  EXPECT_EQ(std::string(v4Codes, 2), "ZZ");
  EXPECT_EQ(readLE(v6Starts, 8), 0u);
  EXPECT_EQ(std::string(v6Codes, 2), "ZZ");
  EXPECT_EQ(readLE(v4Starts + 4 * (n4 - 1), 4), 0xe0000000u);  // 224.0.0.0
  EXPECT_EQ(std::string(v4Codes + 2 * (n4 - 1), 2), "ZZ");

  size_t v4Faults = 0, v6Faults = 0;
  for (uint64_t i = 0; i < n4; ++i) {
    // IPv4 starts must rise strictly, while IPv6 starts may repeat, as in kV6. Neighbouring ranges
    // must differ in code, and every code must be two capital letters.
    bool ordered = i == 0 || readLE(v4Starts + 4 * i, 4) > readLE(v4Starts + 4 * (i - 1), 4);
    bool merged = i == 0 || std::memcmp(v4Codes + 2 * i, v4Codes + 2 * (i - 1), 2) != 0;
    if (!ordered || !merged || !isCode(v4Codes + 2 * i)) ++v4Faults;
  }
  for (uint64_t i = 0; i < n6; ++i) {
    bool ordered = i == 0 || readLE(v6Starts + 8 * i, 8) >= readLE(v6Starts + 8 * (i - 1), 8);
    bool merged = i == 0 || std::memcmp(v6Codes + 2 * i, v6Codes + 2 * (i - 1), 2) != 0;
    if (!ordered || !merged || !isCode(v6Codes + 2 * i)) ++v6Faults;
  }
  EXPECT_EQ(v4Faults, 0u);
  EXPECT_EQ(v6Faults, 0u);
}

TEST(CountryTest, BuiltinTableSmokeChecks) {
  // Dereferences the parse result without a check; every address passed here is well-formed.
  auto country = [](const char* text) { return std::string(Country(*IPAddr::Parse(text))); };
  EXPECT_EQ(country("8.8.8.8"), "US");
  EXPECT_EQ(country("::ffff:8.8.8.8"), "US");
  EXPECT_EQ(country("2001:200::1"), "JP");
  // Only checks that some two-letter code comes back.
  EXPECT_EQ(country("2001:4860:4860::8888").size(), 2u);
  EXPECT_EQ(country("224.0.0.1"), "");
  EXPECT_EQ(country("192.168.1.1"), "");
  EXPECT_EQ(country("::"), "");
}

}  // namespace
}  // namespace brelvane
