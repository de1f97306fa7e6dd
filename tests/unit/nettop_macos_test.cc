/*
 * Checks the parser for nettop's comma-separated output and the parser for the process-path
 * listing. ParseNettop reads the header to find the state and byte-count columns, then walks the
 * rows in order. A process row "name.pid" sets the owner for the socket rows under it, and each
 * socket row becomes a connection, a listener or nothing. Endpoint text is split by parseEndpoint
 * and parsePort: the IPv4 form puts the port after ":" and the IPv6 form after the last ".".
 * ParseProcessPaths is checked on its own, turning "pid path" lines into a table.
 */
#include "core/services/connections/nettop_macos.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brelvane {
namespace {

// The first column is unnamed, and state, bytes_in and bytes_out are named, so a socket row needs
// exactly four fields, as the too-many and too-few cases show.
constexpr std::string_view kHeader = ",state,bytes_in,bytes_out\n";

// The parse result is dereferenced unchecked, so only well-formed literal addresses may be passed.
IPAddr ip(std::string_view text) {
  return *IPAddr::Parse(text);
}

ConnSnapshot parse(std::string body) {
  return ParseNettop(std::string(kHeader) + body);
}

TEST(Endpoints, ReadIPv4AndIPv6Forms) {
  struct Case {
    std::string_view text;
    bool ipv6;
    std::optional<std::string> address;  // nullopt: parseEndpoint fails
    std::optional<uint16_t> port;        // parsePort
  };
  // The wildcard rows show that parsePort reads the port apart from the address: "*:80" gives no
  // endpoint yet port 80, and "*:*" gives neither. A port above 65535, or one that is empty,
  // negative or missing, gives no endpoint, while 0 is kept. The fe80 case yields "fe80::1" with
  // an empty zone, so the "%en0" suffix is not kept on the address.
  const Case cases[] = {
      {"192.168.1.5:50000", false, "192.168.1.5", 50000},
      {"203.0.113.7:443", false, "203.0.113.7", 443},
      {"2001:db8::1.443", true, "2001:db8::1", 443},
      {"fe80::1%en0.5353", true, "fe80::1", 5353},
      {"::ffff:203.0.113.7.80", true, "::ffff:203.0.113.7", 80},
      {"*:80", false, std::nullopt, 80},
      {"*.80", true, std::nullopt, 80},
      {"*:*", false, std::nullopt, std::nullopt},
      {"*.*", true, std::nullopt, std::nullopt},
      {"1.2.3.4:65536", false, std::nullopt, std::nullopt},
      {"1.2.3.4:", false, std::nullopt, std::nullopt},
      {"1.2.3.4:-1", false, std::nullopt, std::nullopt},
      {"1.2.3.4", false, std::nullopt, std::nullopt},
      {"2001:db8::1", true, std::nullopt, std::nullopt},  // no "." before a port
      {"1.2.3.4:0", false, "1.2.3.4", 0},
  };
  for (const Case& c : cases) {
    const auto endpoint = parseEndpoint(c.text, c.ipv6);
    ASSERT_EQ(endpoint.has_value(), c.address.has_value()) << c.text;
    if (endpoint) {
      EXPECT_EQ(endpoint->Address.String(), *c.address) << c.text;
      EXPECT_TRUE(endpoint->Address.zone().empty()) << c.text;
      EXPECT_EQ(endpoint->Port, c.port) << c.text;
    }
    EXPECT_EQ(parsePort(c.text, c.ipv6), c.port) << c.text;
  }
}

TEST(ParseNettop, ReadsAConnectionUnderItsProcess) {
  // The process row "Safari.532" gives name Safari and PID 532 to the TCP row below it, and only
  // the remote address appears in the expected Conn.
  const ConnSnapshot snapshot = parse(
      "Safari.532,,,\n"
      "tcp4 192.168.1.5:50000<->203.0.113.7:443,Established,1000,2000\n");
  ASSERT_EQ(snapshot.Conns.size(), 1u);
  EXPECT_EQ(snapshot.Conns[0],
            (Conn{532, "Safari", "TCP", 50000, ip("203.0.113.7"), 443, 1000, 2000, false}));
  EXPECT_TRUE(snapshot.Listeners.empty());
}

TEST(ParseNettop, ProcessRows) {
  struct Case {
    std::string_view row;
    bool read;
    std::string name;
    uint32_t pid;
  };
  // The PID is taken after the last ".", so "com.acme.agent.1234" keeps its dots in the name, and
  // the PID must fit 32 bits: 4294967295 reads, 4294967296 does not. A failed process row leaves
  // the UDP row below it unread.
  const Case cases[] = {
      {"com.acme.agent.1234", true, "com.acme.agent", 1234},
      {"Acme Helper, Inc.77", true, "Acme Helper, Inc", 77},  // a comma kept in the name
      {"Zoom.4294967295", true, "Zoom", 4294967295u},
      {"Zoom.4294967296", false, "", 0},
      {"Zoom.abc", false, "", 0},
      {"Zoom", false, "", 0},
      {"Zoom.", false, "", 0},
  };
  for (const Case& c : cases) {
    const ConnSnapshot snapshot =
        parse(std::string(c.row) + ",,,\n" + "udp4 10.0.0.2:5000<->198.51.100.1:53,,10,20\n");
    if (!c.read) {
      EXPECT_TRUE(snapshot.Conns.empty()) << c.row;
      continue;
    }
    ASSERT_EQ(snapshot.Conns.size(), 1u) << c.row;
    EXPECT_EQ(snapshot.Conns[0].Process, c.name);
    EXPECT_EQ(snapshot.Conns[0].PID, c.pid);
    EXPECT_EQ(snapshot.Conns[0].Proto, "UDP");
  }
}

TEST(ParseNettop, SocketRowsThatCountAndThoseSkipped) {
  // Each case: one socket row under process p.9; what it becomes.
  struct Case {
    std::string_view row;
    int conns;
    int listeners;
  };
  // Loopback, IPv4-mapped loopback, multicast and wildcard UDP rows count as nothing. A Listen row
  // is a listener only when its local port is known and its address is not loopback.
  const Case cases[] = {
      {"tcp6 2001:db8::5.50000<->2001:db8::7.443,Established,1,2", 1, 0},
      {"tcp6 fe80::1%en0.50000<->fe80::2%en0.443,Established,1,2", 1, 0},
      {"tcp4 127.0.0.1:50000<->127.0.0.1:443,Established,1,2", 0, 0},
      {"tcp6 ::1.50000<->::1.443,Established,1,2", 0, 0},
      {"tcp6 ::ffff:10.0.0.2.50000<->::ffff:127.0.0.1.443,Established,1,2", 0, 0},
      {"udp4 10.0.0.2:5353<->224.0.0.251:5353,,1,2", 0, 0},
      {"udp6 fe80::1%en0.5353<->ff02::fb.5353,,1,2", 0, 0},
      {"udp4 *:5353<->*:*,,1,2", 0, 0},
      {"tcp4 10.0.0.2:1<->10.0.0.3,Established,1,2", 0, 0},   // remote without a port
      {"tcp4 10.0.0.2<->10.0.0.3:80,Established,1,2", 0, 0},  // local without a port
      {"tcp4 10.0.0.2:1 10.0.0.3:80,Established,1,2", 0, 0},  // no "<->"
      {"tcp4 *:80<->*:*,Listen,0,0", 0, 1},
      {"tcp4 192.168.1.5:80<->*:*,Listen,0,0", 0, 1},
      {"tcp6 *.80<->*.*,Listen,0,0", 0, 1},
      {"tcp4 127.0.0.1:80<->*:*,Listen,0,0", 0, 0},
      {"tcp6 ::1.80<->*.*,Listen,0,0", 0, 0},
      {"tcp4 *:*<->*:*,Listen,0,0", 0, 0},
      {"tcp4 10.0.0.2:1<->10.0.0.3:80,Established,1,2,3", 0, 0},  // one field too many
      {"tcp4 10.0.0.2:1<->10.0.0.3:80,Established,1", 0, 0},      // too few
  };
  for (const Case& c : cases) {
    const ConnSnapshot snapshot = parse("p.9,,,\n" + std::string(c.row) + "\n");
    EXPECT_EQ(static_cast<int>(snapshot.Conns.size()), c.conns) << c.row;
    EXPECT_EQ(static_cast<int>(snapshot.Listeners.size()), c.listeners) << c.row;
  }
}

TEST(ParseNettop, ClosingStatesAndCounters) {
  // Seven closing states set Closing, while Established and SynSent do not. A counter that is not
  // a number, overflows 64 bits or is empty reads as 0, and 18446744073709551615 is kept as
  // UINT64_MAX.
  const ConnSnapshot snapshot = parse(
      "p.9,,,\n"
      "tcp4 10.0.0.2:1<->10.0.0.3:80,Closed,1,1\n"
      "tcp4 10.0.0.2:2<->10.0.0.3:80,Closing,1,1\n"
      "tcp4 10.0.0.2:3<->10.0.0.3:80,LastAck,1,1\n"
      "tcp4 10.0.0.2:4<->10.0.0.3:80,FinWait1,1,1\n"
      "tcp4 10.0.0.2:5<->10.0.0.3:80,FinWait2,1,1\n"
      "tcp4 10.0.0.2:6<->10.0.0.3:80,TimeWait,1,1\n"
      "tcp4 10.0.0.2:7<->10.0.0.3:80,CloseWait,1,1\n"
      "tcp4 10.0.0.2:8<->10.0.0.3:80,Established,x,18446744073709551615\n"
      "tcp4 10.0.0.2:9<->10.0.0.3:80,SynSent,18446744073709551616,\n");
  ASSERT_EQ(snapshot.Conns.size(), 9u);
  for (size_t i = 0; i < 7; ++i) EXPECT_TRUE(snapshot.Conns[i].Closing) << i;
  EXPECT_FALSE(snapshot.Conns[7].Closing);
  EXPECT_FALSE(snapshot.Conns[8].Closing);
  EXPECT_EQ(snapshot.Conns[7].BytesIn, 0u);
  EXPECT_EQ(snapshot.Conns[7].BytesOut, UINT64_MAX);
  EXPECT_EQ(snapshot.Conns[8].BytesIn, 0u);
  EXPECT_EQ(snapshot.Conns[8].BytesOut, 0u);
}

TEST(ParseNettop, SocketRowsNeedAProcessAbove) {
  // Ownership comes only from the nearest good process row above. The first row has none, and
  // after "Bad.x" the third row is not given to Good, so one connection remains. The blank line
  // does not stop Other's listener.
  const ConnSnapshot snapshot = parse(
      "tcp4 10.0.0.2:1<->10.0.0.3:80,Established,1,1\n"  // before any process
      "Good.10,,,\n"
      "tcp4 10.0.0.2:2<->10.0.0.3:80,Established,1,1\n"
      "Bad.x,,,\n"
      "tcp4 10.0.0.2:3<->10.0.0.3:80,Established,1,1\n"
      "\n"
      "Other.11,,,\n"
      "tcp4 *:8080<->*:*,Listen,0,0\n");
  ASSERT_EQ(snapshot.Conns.size(), 1u);
  EXPECT_EQ(snapshot.Conns[0].LocalPort, 2);
  EXPECT_EQ(snapshot.Conns[0].Process, "Good");
  ASSERT_EQ(snapshot.Listeners.size(), 1u);
  EXPECT_EQ(snapshot.Listeners[0], (Listener{11, "Other", 8080}));
}

TEST(ParseNettop, HeaderDecidesColumnsAndCount) {
  // Columns in another order, an extra column and a trailing separator.
  const ConnSnapshot named = ParseNettop(
      "name,bytes_out,interface,bytes_in,state,\n"
      "Mail.5,,,,,\n"
      "tcp4 10.0.0.2:1<->10.0.0.3:80,7,en0,3,Established,\n");
  ASSERT_EQ(named.Conns.size(), 1u);
  EXPECT_EQ(named.Conns[0].BytesIn, 3u);
  EXPECT_EQ(named.Conns[0].BytesOut, 7u);

  // A header without bytes_out, one that spells "State" with a capital, or no header at all yields
  // no connections.
  for (std::string_view header : {",state,bytes_in\n", ",State,bytes_in,bytes_out\n", ""}) {
    const ConnSnapshot empty = ParseNettop(
        std::string(header) + "p.1,,,\ntcp4 10.0.0.2:1<->10.0.0.3:80,Established,1,1\n");
    EXPECT_TRUE(empty.Conns.empty()) << header;
  }
}

TEST(ParseProcessPaths, ReadsIdAndPath) {
  // Spaces before the PID and spaces or "\r" after the path are trimmed, while spaces inside a
  // path are kept. Rows with a non-numeric PID, a PID over 32 bits, or no space after the PID are
  // dropped. "100 " keeps PID 100 with an empty path, so four entries remain.
  const ProcessPathTable table = ParseProcessPaths(
      "    1 /sbin/launchd\n"
      "  532 /Applications/Safari.app/Contents/MacOS/Safari  \n"
      "77 /Applications/My App.app/Contents/MacOS/My App\r\n"
      "abc /bin/nope\n"
      "4294967296 /bin/too-big\n"
      "99\n"
      "\n"
      "100 \n");
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.at(1), "/sbin/launchd");
  EXPECT_EQ(table.at(532), "/Applications/Safari.app/Contents/MacOS/Safari");
  EXPECT_EQ(table.at(77), "/Applications/My App.app/Contents/MacOS/My App");
  EXPECT_EQ(table.at(100), "");
}

}  // namespace
}  // namespace brelvane
