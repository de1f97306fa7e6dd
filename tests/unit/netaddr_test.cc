/*
 * Tests IPAddr's parsing, canonical printing, classification, sockaddr round trip and hashing,
 * plus the IsLanClient predicate. Parse returns an optional, so each case asserts a value before
 * printing or comparing it, and rejected inputs must yield no value at all. Most checks are tables
 * run in loops, with the input streamed into every failure message.
 */
#include "core/base/netaddr.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace brelvane {
namespace {

TEST(IPAddrTest, ParsesAndPrintsCanonically) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"255.255.255.255", "255.255.255.255"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"fe80::1%en0", "fe80::1%en0"},
      {"::ffff:192.168.1.7", "::ffff:192.168.1.7"},
      {"::ffff:c0a8:107", "::ffff:192.168.1.7"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
  };
  for (const auto& c : cases) {
    auto a = IPAddr::Parse(c.in);
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->String(), c.out) << c.in;
  }
}

TEST(IPAddrTest, RejectsLooseForms) {
  // Only strict forms pass: no leading zeros, surrounding spaces, empty zone, zone on IPv4, second
  // "::", group longer than four digits or group count other than eight.
  for (const char* bad : {"",
                          "1.2.3",
                          "1.2.3.4.5",
                          "01.2.3.4",
                          "1.2.3.256",
                          "1.2.3.-4",
                          " 1.2.3.4",
                          "1.2.3.4 ",
                          "1..3.4",
                          ":::",
                          "1:2:3:4:5:6:7:8:9",
                          "1::2::3",
                          "12345::",
                          ":1::",
                          "1:",
                          "g::1",
                          "fe80::1%",
                          "::1.2.3",
                          "1.2.3.4%eth0",
                          "1:2:3:4:5:6:7:8::",
                          "::ffff:1.2.3.4.5"}) {
    EXPECT_FALSE(IPAddr::Parse(bad).has_value()) << bad;
  }
}

TEST(IPAddrTest, UnmapsAndClassifies) {
  // A mapped address still reports Is6 until Unmap turns it into the plain IPv4 value, yet
  // IsPrivate already answers true for the mapped form.
  auto mapped = *IPAddr::Parse("::ffff:10.0.0.1");
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), *IPAddr::Parse("10.0.0.1"));
  EXPECT_TRUE(mapped.IsPrivate());
  EXPECT_TRUE(IPAddr::Parse("::ffff:127.0.0.1")->IsLoopback());
  EXPECT_TRUE(IPAddr::Parse("224.0.0.251")->IsMulticast());
  EXPECT_TRUE(IPAddr::Parse("ff02::fb")->IsMulticast());
  EXPECT_TRUE(IPAddr::Parse("::")->IsUnspecified());
  EXPECT_TRUE(IPAddr::Parse("0.0.0.0")->IsUnspecified());
  EXPECT_FALSE(IPAddr().IsUnspecified());
  EXPECT_TRUE(IPAddr::Parse("169.254.3.4")->IsLinkLocalUnicast());
  EXPECT_TRUE(IPAddr::Parse("fe80::1%3")->IsLinkLocalUnicast());
}

TEST(IPAddrTest, SockaddrRoundTripAndHash) {
  for (const char* text : {"192.0.2.9", "2001:db8::7"}) {
    auto a = *IPAddr::Parse(text);
    sockaddr_storage ss;
    // Port 53 is written into the sockaddr; a non-zero length is required for FromSockaddr to read
    // the address back.
    socklen_t len = a.ToSockaddr(53, &ss);
    ASSERT_GT(len, 0u);
    auto back = IPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, a);
  }
  std::unordered_set<IPAddr, IPAddrHash> set;
  set.insert(*IPAddr::Parse("2001:db8::1"));
  // The same address spelled differently; the set keeps a single entry, so equal values must hash
  // equal.
  set.insert(*IPAddr::Parse("2001:DB8:0::1"));
  set.insert(*IPAddr::Parse("1.2.3.4"));
  EXPECT_EQ(set.size(), 2u);
}

TEST(IPAddrTest, FromFamilyBytesReadsTheFamilysShare) {
  // The kernel's 16-byte field: an IPv4 address fills the first 4 bytes, the rest is not read.
  const uint8_t field[16] = {192, 0, 2, 9, 0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8};
  // For AF_INET only the first 4 bytes are read, so the trailing bytes cannot change the result.
  EXPECT_EQ(IPAddr::FromFamilyBytes(AF_INET, field), IPAddr::V4(192, 0, 2, 9));
  const IPAddr six = *IPAddr::Parse("2001:db8::7");
  EXPECT_EQ(IPAddr::FromFamilyBytes(AF_INET6, six.bytes()), six);
  const uint8_t zeros[16] = {};
  // All-zero bytes still give an IPv4 value for AF_INET and the unspecified address for AF_INET6.
  EXPECT_TRUE(IPAddr::FromFamilyBytes(AF_INET, zeros).Is4());
  EXPECT_TRUE(IPAddr::FromFamilyBytes(AF_INET6, zeros).IsUnspecified());
}

TEST(IsLanClientTest, Table) {
  struct Case {
    const char* address;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.7", true},
      {"192.169.0.1", false},
      {"169.254.1.1", true},
      {"100.64.0.1", false},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"224.0.0.1", false},
      {"::ffff:192.168.1.7", true},
      {"::ffff:8.8.8.8", false},
      {"::1", true},
      {"::", false},
      {"fd12::1", true},
      {"fc00::1", true},
      {"fe80::1", true},
      {"fe80::1%en0", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"2001:db8::1", false},
      {"ff02::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLanClient(*IPAddr::Parse(c.address)), c.local) << c.address;
  }
  // The default IPAddr is not a LAN client either.
  EXPECT_FALSE(IsLanClient(IPAddr()));
}

}  // namespace
}  // namespace brelvane
