/*
 * Tests the pure helpers behind network information: MAC normalising, reverse-lookup names,
 * address canonicalising, and parsers for route, arp, ndp, profiler JSON and the kernel's route
 * and neighbour tables. arpTextFromProc and ndpTextFromKernel rewrite kernel data into the tools'
 * text, so a single parseNeighbors serves both kinds of source. Only InterfaceAddresses touches
 * the real system, reading the loopback interface.
 */
#include "core/system/netinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/unit/netinfo_fixture.h"

namespace brelvane {
namespace {

using netinfo_fixture::ip;
using netinfo_fixture::kRouteOutput;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Shorthand for an absent result in the tables below.
std::optional<std::string> none() {
  return std::nullopt;
}

// One or two hex digits per group, six groups and ':' or '-' in any mix are accepted, and the
// output is lower case, zero-padded and colon-joined. Multicast (low bit of the first byte set, as
// in 01:… and ff:…), all zeros and any malformed group give nothing.
TEST(NetInfoPure, NormalizeMAC) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"00-1B-63-84-45-E6", "00:1b:63:84:45:e6"},
      {"0:1b:63:84:45:e6", "00:1b:63:84:45:e6"},
      {"00:1b-63:84-45:e6", "00:1b:63:84:45:e6"},
      {"a:b:c:d:e:f", "0a:0b:0c:0d:0e:0f"},
      {"02:00:00:00:00:00", "02:00:00:00:00:00"},  // locally administered is fine
      {"01:00:5e:00:00:fb", none()},               // multicast
      {"ff:ff:ff:ff:ff:ff", none()},
      {"00:00:00:00:00:00", none()},
      {"001:b:63:84:45:e6", none()},   // three digits
      {"00:1b:63:84:45", none()},      // five groups
      {"00::1b:63:84:45:e6", none()},  // an empty group
      {":00:1b:63:84:45:e6", none()},  // six separators
      {"00:1b:63:84:45:e6:", none()},
      {"00:1b:63:84:45:g6", none()},
      {"00:1b:63:84:45:+6", none()},
      {"00 1b 63 84 45 e6", none()},
      {"(incomplete)", none()},
      {"", none()},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeMAC(c.in), c.want) << c.in;
}

TEST(NetInfoPure, ReverseNameAndCanonicalIP) {
  // Octets are reversed under in-addr.arpa; mapped IPv4, IPv6 and the default address get no name
  // at all.
  EXPECT_EQ(ReverseName(ip("192.168.1.20")), "20.1.168.192.in-addr.arpa");
  EXPECT_EQ(ReverseName(ip("10.0.0.1")), "1.0.0.10.in-addr.arpa");
  EXPECT_EQ(ReverseName(ip("::ffff:192.168.1.20")), none());
  EXPECT_EQ(ReverseName(ip("fe80::1")), none());
  EXPECT_EQ(ReverseName(IPAddr()), none());

  // A mapped address is unmapped and loses its zone; every other address, a zoned link-local one
  // included, is returned unchanged.
  EXPECT_EQ(CanonicalIP(ip("::ffff:10.0.0.5")), ip("10.0.0.5"));
  EXPECT_EQ(CanonicalIP(ip("::ffff:10.0.0.5%en0")), ip("10.0.0.5"));
  EXPECT_EQ(CanonicalIP(ip("fe80::1%en0")), ip("fe80::1%en0"));
  EXPECT_EQ(CanonicalIP(ip("10.0.0.5")), ip("10.0.0.5"));
  EXPECT_EQ(CanonicalIP(ip("2001:db8::1")), ip("2001:db8::1"));
}

TEST(NetInfoParse, RouteInterfaceAndGateway) {
  // Each parser takes only the first matching line: a blank first "interface:" hides a later en1,
  // and a non-address gateway such as link#4 gives nothing rather than the next line. No space is
  // needed after the colon, a zone is kept, and a mapped gateway is not unmapped.
  EXPECT_EQ(parseRouteInterface(kRouteOutput), "en0");
  EXPECT_EQ(parseGatewayUnix(kRouteOutput), ip("192.168.1.1"));
  EXPECT_EQ(parseRouteInterface("gateway: 10.0.0.1\n"), none());
  EXPECT_EQ(parseRouteInterface("interface:   \n  interface: en1\n"), none());  // first decides
  EXPECT_EQ(parseRouteInterface("interface:utun3"), "utun3");
  EXPECT_EQ(parseGatewayUnix("gateway: link#4\ngateway: 10.0.0.1\n"), std::nullopt);
  EXPECT_EQ(parseGatewayUnix("  gateway: fe80::1%en0 \n"), ip("fe80::1%en0"));
  EXPECT_EQ(parseGatewayUnix("gateway: ::ffff:10.0.0.1"), ip("::ffff:10.0.0.1"));  // as parsed
  EXPECT_EQ(parseGatewayUnix(""), std::nullopt);
}

TEST(NetInfoParse, FirstLanIPv4) {
  EXPECT_EQ(firstLanIPv4({ip("fe80::1"), ip("192.168.1.20")}), ip("192.168.1.20"));
  EXPECT_EQ(firstLanIPv4({ip("169.254.10.20")}), std::nullopt);
  EXPECT_EQ(firstLanIPv4({ip("127.0.0.1"), ip("0.0.0.0"), ip("2001:db8::1")}), std::nullopt);
  EXPECT_EQ(firstLanIPv4({ip("::ffff:10.1.2.3"), ip("10.9.9.9")}), ip("10.1.2.3"));
  EXPECT_EQ(firstLanIPv4({ip("203.0.113.7"), ip("192.168.1.20")}), ip("203.0.113.7"));
  EXPECT_EQ(firstLanIPv4({}), std::nullopt);
}

constexpr const char* kArpOutput =
    "? (192.168.1.1) at 0:11:22:33:44:55 on en0 ifscope [ethernet]\n"
    "? (192.168.1.20) at (incomplete) on en0 ifscope [ethernet]\n"
    "? (192.168.1.30) at a4:83:e7:1:2:3 on en0 ifscope [ethernet]\n"
    "? (192.168.1.31) at a4:83:e7:1:2:3 on en0 ifscope [ethernet]\n"
    "? (192.168.1.255) at ff:ff:ff:ff:ff:ff on en0 ifscope [ethernet]\n"
    "? (10.0.1.255) at 0:11:22:33:44:66 on en1 ifscope [ethernet]\n"
    "? (224.0.0.251) at 1:0:5e:0:0:fb on en0 ifscope permanent [ethernet]\n"
    "? (192.168.1.40) at 00:00:00:00:00:00 on en0\n"
    "garbage\n"
    "\n"
    "? (192.168.1.1) at 0:11:22:33:44:56 on en0 ifscope [ethernet]\n";

TEST(NetInfoParse, ARP) {
  NeighborTable table = parseARP(kArpOutput);
  EXPECT_THAT(table, UnorderedElementsAre(Pair(ip("192.168.1.1"), "00:11:22:33:44:56"),
                                          Pair(ip("192.168.1.30"), "a4:83:e7:01:02:03"),
                                          Pair(ip("192.168.1.31"), "a4:83:e7:01:02:03")));
  // The tool's field form, parentheses trimmed from both ends.
  EXPECT_THAT(parseARP("? (192.168.1.1) at 0:11:22:33:44:55 on en0"),
              UnorderedElementsAre(Pair(ip("192.168.1.1"), "00:11:22:33:44:55")));
  // Order of fields does not matter; the first of each kind counts.
  EXPECT_THAT(parseARP("0:11:22:33:44:55 10.0.0.2 10.0.0.3 0:11:22:33:44:77"),
              UnorderedElementsAre(Pair(ip("10.0.0.2"), "00:11:22:33:44:55")));
  // Empty input gives an empty table.
  EXPECT_TRUE(parseARP("").empty());
}

// A header line, router entries marked by R, a permanent entry, expired and incomplete entries, a
// multicast MAC and a line with no MAC at all.
constexpr const char* kNdpOutput =
    "Neighbor                        Linklayer Address  Netif Expire    St Flgs Prbs\n"
    "fe80::1%en0                     0:11:22:33:44:56   en0 23h59m58s S  R\n"
    "fe80::aede:48ff:fe00:1122%en0   ac:de:48:0:11:22   en0 permanent R\n"
    "2001:db8::5                     a4:83:e7:9:9:9     en0 23h59m50s S\n"
    "2001:db8::6                     a4:83:e7:9:9:9     en0 23h59m50s S  R\n"
    "fe80::7%en0                     b8:27:eb:1:2:3     en0 10s       R\n"
    "ff02::fb%en0                    2:0:0:0:0:fb       en0 expired   S\n"
    "fe80::8%en0                     (incomplete)       en0 expired   I\n"
    "fe80::9%en0\n";

TEST(NetInfoParse, NeighborsFromARPAndNDP) {
  // From NDP only 2001:db8::5 and fe80::7 (its zone stripped) are added. A MAC already in the
  // table is not added again, so fe80::1 and ::6 are skipped. The permanent, multicast, incomplete
  // and MAC-less lines are dropped, and the permanent line's R flag does not reach Routers.
  Neighbors n = parseNeighbors(kArpOutput, kNdpOutput);
  EXPECT_THAT(n.Table, UnorderedElementsAre(Pair(ip("192.168.1.1"), "00:11:22:33:44:56"),
                                            Pair(ip("192.168.1.30"), "a4:83:e7:01:02:03"),
                                            Pair(ip("192.168.1.31"), "a4:83:e7:01:02:03"),
                                            Pair(ip("2001:db8::5"), "a4:83:e7:09:09:09"),
                                            Pair(ip("fe80::7"), "b8:27:eb:01:02:03")));
  // The ARP router is flagged though its MAC adds no address; so is the second of a shared MAC.
  EXPECT_THAT(n.Routers, ElementsAre("00:11:22:33:44:56", "a4:83:e7:09:09:09"));

  // With no ARP text, the NDP router is both added to the table and flagged.
  Neighbors ndpOnly = parseNeighbors("", "fe80::1%en0 0:11:22:33:44:55 en0 23h59m58s S R\n");
  EXPECT_THAT(ndpOnly.Table, UnorderedElementsAre(Pair(ip("fe80::1"), "00:11:22:33:44:55")));
  EXPECT_THAT(ndpOnly.Routers, ElementsAre("00:11:22:33:44:55"));
  // Both texts empty give an empty table.
  EXPECT_TRUE(parseNeighbors("", "").Table.empty());
}

TEST(NetInfoParse, ModelName) {
  auto profiler = [](const std::string& name) {
    // Wraps one machine name in the profiler's JSON shape.
    return R"({"SPHardwareDataType":[{"machine_name":")" + name + R"(","cpu_type":"x"}]})";
  };
  EXPECT_EQ(parseModelName(profiler("MacBook Air")), "MacBook Air");
  // Surrounding spaces and the escaped newline are trimmed. A name may run to 40 characters;
  // longer, empty, blank or wrongly shaped input all give "computer".
  EXPECT_EQ(parseModelName(profiler("  Mac mini \\n")), "Mac mini");
  EXPECT_EQ(parseModelName(profiler(std::string(40, 'x'))), std::string(40, 'x'));
  EXPECT_EQ(parseModelName(profiler(std::string(41, 'x'))), "computer");
  EXPECT_EQ(parseModelName(profiler("")), "computer");
  EXPECT_EQ(parseModelName(profiler("   ")), "computer");
  EXPECT_EQ(parseModelName("not json"), "computer");
  EXPECT_EQ(parseModelName(R"({"SPHardwareDataType":[]})"), "computer");
  EXPECT_EQ(parseModelName(R"({"SPHardwareDataType":{}})"), "computer");
  EXPECT_EQ(parseModelName(R"({"SPHardwareDataType":[{"machine_name":7}]})"), "computer");
  EXPECT_EQ(parseModelName(R"({"Other":[{"machine_name":"Mac"}]})"), "computer");
}

// --- Kernel tables ---

constexpr const char* kProcRoute =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
    "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "down0\t00000000\t0200000A\t0002\t0\t0\t1\t00000000\t0\t0\t0\n"
    "eth0\t0000000A\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
    "bad\tzz\n";

// Only up default routes (destination zero) compete, and the lowest metric wins. down0 has metric
// 1 but lacks the up flag bit, and the non-default eth0 line and the malformed last line are
// skipped.
TEST(NetInfoKernel, DefaultRoutes) {
  std::optional<KernelRoute> route = parseProcRoute(kProcRoute);
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->Interface, "eth0");  // lowest metric of the routes that are up
  EXPECT_EQ(route->Gateway, ip("10.0.0.1"));
  EXPECT_EQ(parseProcRoute("Iface\tDestination\n"), std::nullopt);
  std::optional<KernelRoute> direct =
      parseProcRoute("h\nppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n");
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->Gateway, std::nullopt);

  const char* ipv6 =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 ffffffff 00000001 00000001 00200200 lo\n"
      "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000100 00000001 00000000 00000001 eth0\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe800000000000000000000000000001 00000400 00000001 00000000 00450003 wlan0\n";
  std::optional<KernelRoute> route6 = parseProcIPv6Route(ipv6);
  ASSERT_TRUE(route6.has_value());
  // wlan0's line is the one chosen, and its gateway is returned as fe80::1 with wlan0 as its zone.
  EXPECT_EQ(route6->Interface, "wlan0");
  EXPECT_EQ(route6->Gateway, IPAddr::V6(ip("fe80::1").v16(), "wlan0"));
}

TEST(NetInfoKernel, NeighborsInTheToolsShape) {
  const char* procArp =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.1.1      0x1         0x2         00:11:22:33:44:55     *        eth0\n"
      "192.168.1.9      0x1         0x0         00:00:00:00:00:00     *        eth0\n"
      "192.168.1.7      0x1         0x6         02:11:22:33:44:77     *        eth0\n";
  std::string arp = arpTextFromProc(procArp);
  EXPECT_EQ(arp,
            "? (192.168.1.1) at 00:11:22:33:44:55 on eth0 ifscope [ethernet]\n"
            "? (192.168.1.9) at (incomplete) on eth0 ifscope [ethernet]\n"
            "? (192.168.1.7) at 02:11:22:33:44:77 on eth0 ifscope [ethernet]\n");
  // fe80::1, whose first flag is set, shares the ARP gateway's MAC and so only flags it as a
  // router. fe80::2, whose second flag is set, and the row with a three-byte MAC are left out.
  std::vector<KernelNeighbor> six = {
      {ip("fe80::1"), {0, 0x11, 0x22, 0x33, 0x44, 0x55}, "eth0", true, false},
      {ip("fe80::2"), {0xac, 0xde, 0x48, 0, 0x11, 0x22}, "eth0", false, true},
      {ip("2001:db8::9"), {0xb8, 0x27, 0xeb, 1, 2, 3}, "eth0", false, false},
      {ip("2001:db8::a"), {1, 2, 3}, "eth0", false, false},
  };
  Neighbors n = parseNeighbors(arp, ndpTextFromKernel(six));
  EXPECT_THAT(n.Table, UnorderedElementsAre(Pair(ip("192.168.1.1"), "00:11:22:33:44:55"),
                                            Pair(ip("192.168.1.7"), "02:11:22:33:44:77"),
                                            Pair(ip("2001:db8::9"), "b8:27:eb:01:02:03")));
  EXPECT_THAT(n.Routers, ElementsAre("00:11:22:33:44:55"));
}

TEST(NetInfoKernel, InterfaceAddresses) {
  std::optional<std::vector<IPAddr>> lo = InterfaceAddresses("lo");
  ASSERT_TRUE(lo.has_value());
  EXPECT_THAT(*lo, ::testing::Contains(ip("127.0.0.1")));
  EXPECT_EQ(InterfaceAddresses("no-such-interface0"), std::nullopt);
}

}  // namespace
}  // namespace brelvane
