// The macOS source of network information against the fake tools, and its local-network probe
// on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/system/netinfo.h"
#include "tests/fakes/fake_tools.h"
#include "tests/unit/netinfo_fixture.h"

namespace brelvane {
namespace {

using fakes::FakeToolRunner;
using fakes::FakeWorld;
using netinfo_fixture::ip;
using netinfo_fixture::kRouteOutput;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// FakeToolRunner answers route, arp and ndp from a FakeWorld: With edits that world and Snapshot
// returns a copy with the calls recorded.
TEST(NetInfoTools, ReadsRouteArpAndNdp) {
  FakeToolRunner tools;
  tools.With([](FakeWorld& w) {
    w.Route = std::string(kRouteOutput);
    w.Arp = "? (192.168.1.1) at 0:11:22:33:44:55 on en0 ifscope [ethernet]\n";
    w.ArpStatus = 1;  // arp ends non-zero in ordinary cases; its output still counts
    w.Ndp = "fe80::1%en0 0:11:22:33:44:55 en0 23h59m58s S R\n";
  });
  std::unique_ptr<NetInfoSource> source = NewToolNetInfo(tools);
  EXPECT_EQ(source->Gateway(), ip("192.168.1.1"));
  EXPECT_EQ(source->LanIP(), std::nullopt);  // en0 does not exist here
  Neighbors n = source->GetNeighbors();
  EXPECT_THAT(n.Table, UnorderedElementsAre(Pair(ip("192.168.1.1"), "00:11:22:33:44:55")));
  // fe80::1 stays out of the table because its MAC is already held by the ARP entry, while its R
  // flag still lists that MAC as a router.
  EXPECT_THAT(n.Routers, ElementsAre("00:11:22:33:44:55"));

  FakeWorld w = tools.Snapshot();
  ASSERT_GE(w.Calls.size(), 4u);
  // route is run first, and arp and ndp run once each.
  EXPECT_THAT(w.Calls[0].Args, ElementsAre("-n", "get", "default"));
  EXPECT_EQ(w.CountCalls("arp", "-an"), 1);
  EXPECT_EQ(w.CountCalls("ndp", "-an"), 1);

  // Once route output is removed, the next calls report no gateway and no LAN address, so neither
  // value is cached.
  tools.With([](FakeWorld& w) { w.Route = std::nullopt; });
  EXPECT_EQ(source->Gateway(), std::nullopt);
  EXPECT_EQ(source->LanIP(), std::nullopt);
}

TEST(NetInfoTools, LanAddressOfTheRoutedInterface) {
  FakeToolRunner tools;
  // Route output that names only an interface, with no gateway line.
  tools.With([](FakeWorld& w) { w.Route = "interface: lo\n"; });
  // The loopback interface exists but holds no LAN address; the walk reaches firstLanIPv4.
  EXPECT_EQ(NewToolNetInfo(tools)->LanIP(), std::nullopt);
}

TEST(NetInfoTools, ModelNameIsReadOnceEvenByConcurrentCallers) {
  FakeToolRunner tools;
  tools.With([](FakeWorld& w) {
    w.Profiler = R"({"SPHardwareDataType":[{"machine_name":"MacBook Pro"}]})";
  });
  std::atomic<int> inside{0};
  // Each tool run increments inside and then sleeps, so if more than one caller reached the
  // profiler the count would exceed 1.
  tools.BeforeRun = [&](const ToolCall&) {
    inside++;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the others pile up
  };
  std::unique_ptr<NetInfoSource> source = NewToolNetInfo(tools);
  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  // Eight threads ask for the model at once; each must receive the name from the single run.
  for (int i = 0; i < 8; i++) threads.emplace_back([&, i] { seen[i] = source->computerModel(); });
  for (std::thread& t : threads) t.join();
  for (const std::string& s : seen) EXPECT_EQ(s, "MacBook Pro");
  EXPECT_EQ(inside.load(), 1);
  EXPECT_EQ(tools.Snapshot().CountCalls("system_profiler", "SPHardwareDataType"), 1);

  FakeToolRunner failing;  // no profiler output: the tool fails
  // A failed profiler run falls back to the name "computer".
  EXPECT_EQ(NewToolNetInfo(failing)->computerModel(), "computer");
}

TEST(NetInfoTools, LocalNetworkProbeSendsOneServicesQuery) {
  // A UDP socket bound to loopback port 0 lets the kernel choose a free port, read back with
  // getsockname, which the probe is then aimed at.
  int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_storage addr{};
  socklen_t len = IPAddr::V4(127, 0, 0, 1).ToSockaddr(0, &addr);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);

  FakeToolRunner tools;
  // The probe is sent to the address and port given here rather than to a fixed destination.
  NewToolNetInfo(tools, LocalNetworkProbe{IPAddr::V4(127, 0, 0, 1), port})
      ->RequestLocalNetworkAccess();
  pollfd p{server, POLLIN, 0};
  // Waits at most 5 seconds for the datagram; a result of 1 means the socket became readable.
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  uint8_t buffer[512];
  ssize_t n = recv(server, buffer, sizeof buffer, 0);
  close(server);
  // The exact datagram expected, compared byte for byte.
  const std::vector<uint8_t> want = {0,   0,   1,   0,   0,   1,   0,   0,   0,   0,   0,   0,
                                     9,   '_', 's', 'e', 'r', 'v', 'i', 'c', 'e', 's', 7,   '_',
                                     'd', 'n', 's', '-', 's', 'd', 4,   '_', 'u', 'd', 'p', 5,
                                     'l', 'o', 'c', 'a', 'l', 0,   0,   12,  0,   1};
  // A failed recv (n of -1) is clamped to 0, giving an empty vector and a plain mismatch instead
  // of an invalid range.
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + std::max<ssize_t>(n, 0)), want);
  // The probe runs no external tool.
  EXPECT_TRUE(tools.Snapshot().Calls.empty());
}

}  // namespace
}  // namespace brelvane
