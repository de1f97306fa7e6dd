// The DNS service end to end: a real engine on a temporary data folder, the service listening on
// loopback, fake upstreams and a fake router on other loopback addresses (port 53, so these tests
// need root: they run as root in CI, inside a private network namespace), and raw clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/base/files.h"
#include "core/dns/wire.h"
#include "core/net/socket_listener.h"
#include "core/services/dns/decide.h"
#include "core/services/dns/dns_transport.h"
#include "core/services/dns/engine_decision.h"
#include "core/services/maintenance.h"
#include "core/services/server.h"
#include "tests/fakes/engine_test_peer.h"
#include "tests/fakes/fake_doh_server.h"
#include "tests/fakes/fake_upstream.h"
#include "tests/unit/engine_fixture.h"

// A sanitizer's own memory and threads make the resident size meaningless. gcc names them with
// macros, clang answers __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BV_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BV_SANITIZED_BUILD 1
#endif
#endif

namespace brelvane::testing {
namespace {

using namespace std::chrono_literals;

const IPAddr kLoopback = IPAddr::V4(127, 0, 0, 1);
const IPAddr kUpstream1 = IPAddr::V4(127, 0, 0, 21);
const IPAddr kUpstream2 = IPAddr::V4(127, 0, 0, 22);
const IPAddr kRouter = IPAddr::V4(127, 0, 0, 23);
const IPAddr kAnswer = IPAddr::V4(192, 0, 2, 80);
const IPAddr kRouterAnswer = IPAddr::V4(192, 168, 1, 5);

// A port free for both UDP and TCP on 127.0.0.1 right now.
uint16_t freePort() {
  for (int i = 0; i < 50; ++i) {
    auto udp = ListenUDP(kLoopback, 0);
    if (!udp.ok()) continue;
    uint16_t port = (*udp)->Port();
    auto tcp = ListenTCP(kLoopback, port);
    if (tcp.ok()) return port;
  }
  return 0;
}

struct Reply {
  std::vector<uint8_t> bytes;
  uint8_t rcode() const { return bytes.size() >= 4 ? bytes[3] & 0x0F : 0xFF; }
  std::vector<IPAddr> ips() const { return AnswerIPs(bytes); }
  uint32_t firstTTL() const {
    // The first answer follows the question; our questions are never compressed.
    auto q = wire_internal::skipName(bytes, kHeaderSize);
    size_t at = *q + 4;
    auto name = wire_internal::skipName(bytes, at);
    const uint8_t* rr = bytes.data() + *name;
    return uint32_t{rr[4]} << 24 | uint32_t{rr[5]} << 16 | uint32_t{rr[6]} << 8 | rr[7];
  }
  uint16_t answers() const { return bytes.size() >= 8 ? (bytes[6] << 8 | bytes[7]) : 0; }
};

// Sends one datagram from a socket connected to the server, so only a reply from the address the
// query went to is taken.
Reply exchangeUDP(const IPAddr& server, uint16_t port, const std::vector<uint8_t>& message,
                  int timeoutMS = 6000) {
  int fd = ::socket(server.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss;
  socklen_t len = server.ToSockaddr(port, &ss);
  ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  ::send(fd, message.data(), message.size(), 0);
  Reply r;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMS) > 0) {
    r.bytes.resize(4096);
    ssize_t n = ::recv(fd, r.bytes.data(), r.bytes.size(), 0);
    r.bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  return r;
}

Reply askUDP(uint16_t port, std::string_view name, uint16_t qtype, int timeoutMS = 6000,
             const IPAddr& server = kLoopback) {
  return exchangeUDP(server, port, BuildQuery(0x5150, name, qtype), timeoutMS);
}

int connectTCP(uint16_t port, const IPAddr& server = kLoopback) {
  int fd = ::socket(server.Is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss;
  socklen_t len = server.ToSockaddr(port, &ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{6, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends one framed message on an open connection and reads the framed reply; empty when the
// connection closed instead.
Reply exchangeFrame(int fd, const std::vector<uint8_t>& message) {
  std::vector<uint8_t> frame{static_cast<uint8_t>(message.size() >> 8),
                             static_cast<uint8_t>(message.size())};
  frame.insert(frame.end(), message.begin(), message.end());
  ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  Reply r;
  uint8_t prefix[2];
  if (::recv(fd, prefix, 2, MSG_WAITALL) == 2) {
    r.bytes.resize(prefix[0] << 8 | prefix[1]);
    ::recv(fd, r.bytes.data(), r.bytes.size(), MSG_WAITALL);
  }
  return r;
}

Reply askTCP(uint16_t port, std::string_view name, uint16_t qtype,
             const IPAddr& server = kLoopback) {
  int fd = connectTCP(port, server);
  Reply r = exchangeFrame(fd, BuildQuery(0x6160, name, qtype));
  ::close(fd);
  return r;
}

// True when this process has no network interface but loopback (the test command's private
// namespace): only then may a test let the service forward to a public resolver's address, as
// nothing can leave the machine.
bool onlyLoopback() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return false;
  bool only = true;
  for (ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
    if ((i->ifa_flags & IFF_LOOPBACK) == 0) only = false;
  }
  ::freeifaddrs(all);
  return only;
}

class DnsServiceTest : public EngineTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      // The test command runs as root and sets this: there a skip would hide the whole suite.
      if (std::getenv("BRELVANE_REQUIRE_ROOT_TESTS") != nullptr) {
        GTEST_FAIL() << "the test command needs root: fake resolvers use port 53 on loopback";
      }
      GTEST_SKIP() << "fake resolvers need port 53 on loopback addresses";
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    net->Set(Addr("192.168.1.20"), kRouter);
    port = freePort();
    ASSERT_NE(port, 0);
    // The maintenance loop refreshes the built-in lists at once: they stay undownloaded here.
    download = [](std::stop_token, std::string_view) -> Result<std::string> {
      return Fail(ErrorKind::Upstream, "no network in tests");
    };
  }

  void TearDown() override { StopService(); }

  // Opens the engine with these upstreams stored, then starts the service on 127.0.0.1.
  void StartService(const std::string& upstreams = "127.0.0.21,127.0.0.22",
                    size_t udpSlots = kUdpSlots, size_t tcpSlots = kTcpSlots,
                    ServiceOptions options = {.ipv6 = false}, IPAddr v4 = kLoopback) {
    Open(port);
    ASSERT_TRUE(StoreOf(*engine).SetSetting("upstreams", upstreams).ok());
    Open(port);
    options.v4 = v4;
    options.udpSlots = udpSlots;
    options.tcpSlots = tcpSlots;
    options.closeOnStop = true;
    options.connectionMonitor = false;
    service = std::jthread(
        [this, options](std::stop_token stop) { brelvane::Run(stop, *engine, options); });
    ASSERT_TRUE(Eventually(
        [&] { return EngineTestPeer(*engine).Listening() || engine->Status().BindError; }, 60'000));
  }

  void StopService() {
    if (service.joinable()) {
      service.request_stop();
      service.join();
    }
  }

  void InstallList(const std::string& listName, std::vector<ListDomain> names) {
    auto index = std::make_shared<ListIndex>();
    ASSERT_TRUE(index->Add(listName, names).ok());
    EngineTestPeer(*engine).filter().SetLists(index);
  }

  // The log rows once the writer has stored at least `count` of them, newest first. The wait is
  // long only for a machine so busy that the writer's ticks come late.
  std::vector<LogRow> LoggedRows(size_t count) {
    std::vector<LogRow> rows;
    Eventually(
        [&] {
          LogFilter all;
          all.Limit = 500;
          auto read = StoreOf(*engine).QueryLog(all, {});
          if (read.ok()) rows = *read;
          return rows.size() >= count;
        },
        60'000);
    return rows;
  }

  // A list of this category holding one name, installed through the engine.
  void AddStoredList(const std::string& listName, const std::string& category,
                     const std::string& name) {
    Result<int64_t> id =
        StoreOf(*engine).AddList(listName, "http://127.0.0.1:9/" + listName + ".txt", category);
    ASSERT_TRUE(id.ok()) << id.error();
    const std::string path = EngineTestPeer(*engine).listPath(*id);
    ASSERT_TRUE(WriteFileAtomically(path, path + ".part", name + "\n", 0644).ok());
    ASSERT_TRUE(EngineTestPeer(*engine).RebuildListIndex().ok());
  }

  static std::vector<uint8_t> twoQuestions() {
    std::vector<uint8_t> q = BuildQuery(9, "a.test", kTypeA);
    q[5] = 2;  // QDCOUNT 2 with one question present
    return q;
  }

  uint16_t port = 0;
  std::jthread service;
};

// A resolver's stub that holds the port on another loopback address (127.0.0.53, as
// systemd-resolved's does on 53) keeps the service from binding all addresses, not from starting:
// it listens on 127.0.0.1 instead, and the stub keeps its own address.
TEST_F(DnsServiceTest, AStubOnAnotherLoopbackAddressLeavesTheServiceTheRest) {
  const IPAddr stubAddress = IPAddr::V4(127, 0, 0, 53);
  auto stubUdp = ListenUDP(stubAddress, port);
  auto stubTcp = ListenTCP(stubAddress, port);
  ASSERT_TRUE(stubUdp.ok() && stubTcp.ok());
  LogCapture log;
  StartService("127.0.0.21", kUdpSlots, kTcpSlots, {.ipv6 = false}, IPAddr::V4(0, 0, 0, 0));
  ASSERT_TRUE(EngineTestPeer(*engine).Listening()) << engine->Status().BindError.value_or("");
  InstallList("Ads list", {{"ads.test", false}});
  EXPECT_EQ(askUDP(port, "ads.test", kTypeA).ips(), std::vector<IPAddr>{IPAddr::V4(0, 0, 0, 0)});
  EXPECT_EQ(askTCP(port, "ads.test", kTypeA).ips(), std::vector<IPAddr>{IPAddr::V4(0, 0, 0, 0)});
  // A query to the stub's address reaches the stub, not the service.
  EXPECT_EQ(askUDP(port, "ads.test", kTypeA, 300, stubAddress).bytes.size(), 0u);
  uint8_t datagram[512];
  EXPECT_GT(::recv((*stubUdp)->fd(), datagram, sizeof datagram, MSG_DONTWAIT), 0);
  EXPECT_TRUE(log.Contains("is taken on another address"));
}

// An own address that cannot be bound (held by another program, or gone) does not stop the
// service listening on the rest, and the status names it: devices that ask it do not reach this
// Brelvane, which must not pass for listening everywhere.
TEST_F(DnsServiceTest, AnOwnAddressThatCannotBeBoundIsNamedAndTheRestServe) {
  const IPAddr stubAddress = IPAddr::V4(127, 0, 0, 53);
  auto stubUdp = ListenUDP(stubAddress, port);
  auto stubTcp = ListenTCP(stubAddress, port);
  ASSERT_TRUE(stubUdp.ok() && stubTcp.ok());
  ServiceOptions options = {.ipv6 = false};
  // 192.0.2.77 is on no interface here: its binds fail as a taken address's would.
  options.ownAddresses = [] { return std::vector<IPAddr>{IPAddr::V4(192, 0, 2, 77)}; };
  StartService("127.0.0.21", kUdpSlots, kTcpSlots, options, IPAddr::V4(0, 0, 0, 0));
  ASSERT_TRUE(EngineTestPeer(*engine).Listening()) << engine->Status().BindError.value_or("");
  const std::string missing = engine->Status().BindError.value_or("");
  EXPECT_THAT(missing, ::testing::HasSubstr("not on every address"));
  EXPECT_THAT(missing, ::testing::HasSubstr("192.0.2.77 (UDP): "));
  EXPECT_THAT(missing, ::testing::HasSubstr("192.0.2.77 (TCP): "));
  InstallList("Ads list", {{"ads.test", false}});
  EXPECT_EQ(askUDP(port, "ads.test", kTypeA).ips(), std::vector<IPAddr>{IPAddr::V4(0, 0, 0, 0)});
}

TEST_F(DnsServiceTest, BlocksByListAndRuleWithNullOrPageAnswers) {
  FakeUpstream up1(kUpstream1, FakeUpstream::AnswerA(kAnswer), 53);
  ASSERT_TRUE(up1.ok());
  StartService("127.0.0.21");
  InstallList("Ads list", {{"ads.test", false}, {"track.test", true}});
  EngineTestPeer(*engine).filter().SetRules(
      {{"shop.test", RuleKind::Block}, {"ok.track.test", RuleKind::Allow}});

  // Without the page: the null addresses, over both transports.
  Reply a = askUDP(port, "ads.test", kTypeA);
  EXPECT_EQ(a.rcode(), kRcodeNoError);
  EXPECT_EQ(a.ips(), std::vector<IPAddr>{IPAddr::V4(0, 0, 0, 0)});
  EXPECT_EQ(a.firstTTL(), 10u);
  EXPECT_EQ(askTCP(port, "www.ads.test", kTypeAAAA).ips(),
            std::vector<IPAddr>{*IPAddr::Parse("::")});
  EXPECT_EQ(askUDP(port, "x.shop.test", kTypeA).ips(), std::vector<IPAddr>{IPAddr::V4(0, 0, 0, 0)});

  // With the page running, a loopback client gets 127.0.0.1 for A and no records otherwise.
  engine->SetPageRunning(true);
  EXPECT_EQ(askUDP(port, "deep.track.test", kTypeA).ips(), std::vector<IPAddr>{kLoopback});
  EXPECT_EQ(askUDP(port, "deep.track.test", kTypeAAAA).answers(), 0);

  // An allow rule below a wildcard entry wins and the name is forwarded.
  Reply allowed = askUDP(port, "ok.track.test", kTypeA);
  EXPECT_EQ(allowed.ips(), std::vector<IPAddr>{kAnswer});
  EXPECT_EQ(allowed.firstTTL(), 60u) << "forwarded TTLs are capped at 60 s";

  auto rows = LoggedRows(6);
  ASSERT_GE(rows.size(), 6u);
  // Newest first.
  EXPECT_EQ(rows[0].Domain, "ok.track.test");
  EXPECT_EQ(rows[0].Action, 0);
  EXPECT_FALSE(rows[0].Source.has_value());
  EXPECT_EQ(rows[3].Domain, "x.shop.test");
  EXPECT_EQ(rows[3].Action, 1);
  EXPECT_EQ(rows[3].Source, "Your rule: shop.test");
  EXPECT_EQ(rows[5].Domain, "ads.test");
  EXPECT_EQ(rows[5].Source, "Ads list");
  EXPECT_EQ(rows[5].Client, "127.0.0.1");
  EXPECT_EQ(rows[5].Qtype, kTypeA);
}

TEST_F(DnsServiceTest, PausedBlockingForwardsWithShortTTL) {
  FakeUpstream up1(kUpstream1, FakeUpstream::AnswerA(kAnswer, 3600), 53);
  ASSERT_TRUE(up1.ok());
  StartService("127.0.0.21");
  InstallList("Ads list", {{"ads.test", false}});
  engine->Pause(10);
  Reply r = askUDP(port, "ads.test", kTypeA);
  EXPECT_EQ(r.ips(), std::vector<IPAddr>{kAnswer});
  EXPECT_EQ(r.firstTTL(), 10u);
  auto rows = LoggedRows(1);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].Action, 0);
}

TEST_F(DnsServiceTest, LocalNamesGoToTheRouterAndFixedNamesAreAnsweredHere) {
  FakeUpstream router(kRouter, FakeUpstream::AnswerA(kRouterAnswer), 53);
  ASSERT_TRUE(router.ok());
  StartService("127.0.0.21");
  EngineTestPeer(*engine).filter().SetRules({{"use-application-dns.net", RuleKind::Allow}});

  EXPECT_EQ(askUDP(port, "printer", kTypeA).ips(), std::vector<IPAddr>{kRouterAnswer});
  EXPECT_EQ(askTCP(port, "nas.lan", kTypeA).ips(), std::vector<IPAddr>{kRouterAnswer});
  EXPECT_EQ(router.tcpQueries(), 1) << "the router is asked over the client's transport";
  for (const char* fixed :
       {"use-application-dns.net", "brelvane-health.local", "brelvane-health.invalid"}) {
    EXPECT_EQ(askUDP(port, fixed, kTypeA).rcode(), kRcodeNameError) << fixed;
  }
  EXPECT_EQ(router.udpQueries(), 1) << "the probe names never reach the router";

  // Without a router a local name gets a name error.
  net->Set(Addr("192.168.1.20"), std::nullopt);
  engine->RefreshNetwork();
  EXPECT_EQ(askUDP(port, "printer", kTypeA).rcode(), kRcodeNameError);

  auto rows = LoggedRows(6);
  ASSERT_GE(rows.size(), 6u);
  for (const LogRow& row : rows) EXPECT_EQ(row.Action, 2) << row.Domain;
}

TEST_F(DnsServiceTest, ForwardsInOrderAndFailsWithServerFailureWhenAllAreSilent) {
  FakeUpstream silent(kUpstream1, FakeUpstream::Silent(), 53);
  FakeUpstream good(kUpstream2, FakeUpstream::AnswerA(kAnswer), 53);
  ASSERT_TRUE(silent.ok() && good.ok());
  StartService("127.0.0.21,127.0.0.22");
  EXPECT_EQ(askTCP(port, "site.test", kTypeA).ips(), std::vector<IPAddr>{kAnswer});
  EXPECT_EQ(good.tcpQueries(), 1);
  EXPECT_EQ(good.udpQueries(), 0);

  StopService();
  engine.reset();
  StartService("127.0.0.21");
  Reply failed = askUDP(port, "nowhere.test", kTypeA);
  EXPECT_EQ(failed.rcode(), kRcodeServerFailure);
  auto rows = LoggedRows(2);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].Domain, "nowhere.test");
  EXPECT_EQ(rows[0].Source, kNoUpstreamAnswer);
  EXPECT_GE(rows[0].LatencyMS, 1700u);
}

// Bytes waiting in the receive queues of the UDP sockets bound to `port` in this network
// namespace: 0 once the service has read every datagram sent to it.
long udpBytesWaiting(uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the column titles
  long waiting = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const size_t portAt = local.find(':');
    const size_t rxAt = queues.find(':');
    if (portAt == std::string::npos || rxAt == std::string::npos) continue;
    if (std::stoul(local.substr(portAt + 1), nullptr, 16) != port) continue;
    waiting += std::stol(queues.substr(rxAt + 1), nullptr, 16);
  }
  return waiting;
}

TEST_F(DnsServiceTest, SlotLimitsHoldWhileTheUpstreamHoldsEveryQuery) {
  // The upstream keeps every query unanswered until the test releases it, and the handlers wait
  // for it far longer than the test takes, so no slot comes free before the test says so however
  // long starting a thousand handler threads takes.
  FakeUpstream upstream(kUpstream1, FakeUpstream::AnswerA(kAnswer), 53);
  ASSERT_TRUE(upstream.ok());
  upstream.Hold();
  ServiceOptions options;
  options.ipv6 = false;
  options.upstreamWaitMS = 600'000;
  StartService("127.0.0.21", kUdpSlots, kTcpSlots, options);

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  sockaddr_storage ss;
  socklen_t len = kLoopback.ToSockaddr(port, &ss);
  ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  auto sendQuery = [fd](int i) {
    auto q = BuildQuery(static_cast<uint16_t>(i), "hole" + std::to_string(i) + ".test", kTypeA);
    ::send(fd, q.data(), q.size(), 0);
  };
  for (int i = 0; i < static_cast<int>(kUdpSlots); ++i) {
    sendQuery(i);
    if (i % 64 == 63) std::this_thread::sleep_for(2ms);  // paced, so no kernel buffer overflows
  }
  // Every slot is taken once the upstream holds every query.
  ASSERT_TRUE(
      Eventually([&] { return upstream.udpQueries() == static_cast<int>(kUdpSlots); }, 120'000))
      << "handlers waiting upstream: " << upstream.udpQueries();
  // The datagram beyond the slots is read and dropped.
  sendQuery(static_cast<int>(kUdpSlots));
  ASSERT_TRUE(Eventually([&] { return udpBytesWaiting(port) == 0; }, 30'000));

  // Meanwhile: 128 idle TCP connections take every TCP slot; the 129th takes the place of the
  // oldest, which only waits, and that one is closed at once.
  std::vector<int> held;
  // The accept loop takes connections in order, so the 129th finds every slot taken.
  for (size_t i = 0; i < kTcpSlots; ++i) held.push_back(connectTCP(port));
  int extra = connectTCP(port);
  uint8_t byte;
  EXPECT_EQ(::recv(held.front(), &byte, 1, 0), 0) << "the oldest idle connection gave way";
  EXPECT_EQ(::recv(extra, &byte, 1, MSG_DONTWAIT), -1) << "the 129th connection is served";
  ::close(extra);
  for (int h : held) ::close(h);

  upstream.Release();
  int answered = 0;
  std::vector<uint8_t> buf(512);
  pollfd p{fd, POLLIN, 0};
  while (answered < static_cast<int>(kUdpSlots) && ::poll(&p, 1, 60'000) > 0) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    Reply r{std::vector<uint8_t>(buf.begin(), buf.begin() + n)};
    EXPECT_EQ(r.ips(), std::vector<IPAddr>{kAnswer});
    ++answered;
  }
  EXPECT_EQ(answered, static_cast<int>(kUdpSlots));
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "a reply to the datagram beyond the slots";
  ::close(fd);
  EXPECT_EQ(upstream.udpQueries(), static_cast<int>(kUdpSlots))
      << "the last datagram went upstream";
  EXPECT_EQ(LoggedRows(500).size(), 500u) << "one log row per answered query (page of 500)";
}

// Binds a socket on the DNS port as another program would: with or without SO_REUSEPORT, and as
// this user or, in a child process, as another one. Returns the bind's errno, 0 when bound.
int bindAsAnotherProgram(int type, const IPAddr& address, uint16_t port, bool reusePort,
                         bool otherUser) {
  auto attempt = [&] {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    if (reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss;
    socklen_t len = address.ToSockaddr(port, &ss);
    const int result = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
    ::close(fd);
    return result;
  };
  if (!otherUser) return attempt();
  const pid_t child = ::fork();
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(255);
    ::_exit(attempt());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// The DNS port is shared only by this process's own UDP sockets (one per receive loop). Another
// DNS server gets the bind error whatever it sets: without SO_REUSEPORT, over TCP, and over UDP
// with SO_REUSEPORT as another user. (A socket of this same user may join the UDP group; that user
// can already stop or rewrite this process, and a second Brelvane is kept out by the
// single-instance lock.)
TEST_F(DnsServiceTest, NoOtherProgramSharesTheDnsPort) {
  ServiceOptions options;
  options.ipv6 = false;
  options.udpLoops = 4;
  StartService("127.0.0.21", kUdpSlots, kTcpSlots, options);
  ASSERT_TRUE(EngineTestPeer(*engine).Listening());
  const struct {
    const char* what;
    int type;
    bool reusePort;
    bool otherUser;
  } others[] = {
      {"udp", SOCK_DGRAM, false, false},
      {"tcp", SOCK_STREAM, false, false},
      {"tcp with SO_REUSEPORT", SOCK_STREAM, true, false},
      {"udp with SO_REUSEPORT as another user", SOCK_DGRAM, true, true},
  };
  for (const auto& other : others) {
    for (const IPAddr& address : {kLoopback, IPAddr::V4(0, 0, 0, 0)}) {
      EXPECT_EQ(bindAsAnotherProgram(other.type, address, port, other.reusePort, other.otherUser),
                EADDRINUSE)
          << other.what << " on " << address.String();
    }
  }
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(askUDP(port, "use-application-dns.net", kTypeA).rcode(), kRcodeNameError) << i;
  }
}

// A number from /proc/self/status ("Threads:", or a size such as "VmRSS:" in kB).
long procStatus(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// However the datagrams of many source ports fall on the loops, the handler threads of all the
// loops together never outnumber the UDP slots; once a burst is over its threads end and their
// memory goes back.
TEST_F(DnsServiceTest, HandlerThreadsStayWithinTheSlotsAndGoAfterABurst) {
  FakeUpstream hole(kUpstream1, FakeUpstream::Silent(), 53);
  ASSERT_TRUE(hole.ok());
  ServiceOptions options;
  options.ipv6 = false;
  options.udpLoops = 8;
  options.workerIdleMS = 1000;
  StartService("127.0.0.21", kUdpSlots, kTcpSlots, options);
  // Whatever a forwarded query starts once (one worker, the encrypted client) is there already.
  EXPECT_EQ(askUDP(port, "warm.test", kTypeA).rcode(), kRcodeServerFailure);
  const long fixedThreads = procStatus("Threads:");
  [[maybe_unused]] const long residentBefore = procStatus("VmRSS:");

  std::atomic<bool> flooding{true};
  std::atomic<long> mostThreads{0};
  std::jthread sampler([&] {
    while (flooding.load()) {
      mostThreads.store(std::max(mostThreads.load(), procStatus("Threads:")));
      std::this_thread::sleep_for(1ms);
    }
  });
  sockaddr_storage ss;
  socklen_t len = kLoopback.ToSockaddr(port, &ss);
  // Every 200 ms, 8 new source ports send 64 queries each: the slots stay full while the datagrams
  // land on different loops from one moment to the next. For 6 s, and on until slots given back
  // were taken again (which takes longer where starting the threads is slow, as under a
  // sanitizer on a busy machine).
  int sent = 0;
  const auto begun = std::chrono::steady_clock::now();
  auto flood = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (now > begun + 60s) return false;
    return now < begun + 6s || hole.udpQueries() <= static_cast<int>(kUdpSlots);
  };
  for (; flood(); std::this_thread::sleep_for(200ms)) {
    for (int source = 0; source < 8; ++source) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      for (int i = 0; i < 64; ++i, ++sent) {
        auto q =
            BuildQuery(static_cast<uint16_t>(sent), 'f' + std::to_string(sent) + ".test", kTypeA);
        ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
      }
      ::close(fd);
    }
  }
  EXPECT_GT(hole.udpQueries(), static_cast<int>(kUdpSlots)) << "the slots were in use";
  EXPECT_LE(mostThreads.load(), fixedThreads + 1 + static_cast<long>(kUdpSlots))
      << "fixed threads " << fixedThreads << " (and the sampler)";
  flooding.store(false);
  sampler.join();

  // The workers end after their idle second, once the datagrams still queued are answered; their
  // stacks go with them.
  EXPECT_TRUE(Eventually([&] { return procStatus("Threads:") < fixedThreads; }, 60'000))
      << procStatus("Threads:") << " threads, " << fixedThreads << " before";
#ifndef BV_SANITIZED_BUILD
  EXPECT_LE(procStatus("VmRSS:"), residentBefore + 5 * 1024)
      << "kB resident before: " << residentBefore;
#endif
}

TEST_F(DnsServiceTest, BindErrorIsShownAndMaintenanceStillRuns) {
  auto taken = ListenUDP(kLoopback, port);
  ASSERT_TRUE(taken.ok());
  StartService("127.0.0.21");
  Status status = engine->Status();
  EXPECT_FALSE(status.Listening);
  ASSERT_TRUE(status.BindError.has_value());
  EXPECT_EQ(*status.BindError, explainBindError(port, Fail(ErrorKind::Busy, "in use")));
  EXPECT_NE(status.BindError->find("choose another port with BRELVANE_PORT"), std::string::npos);
  // The maintenance loop waits on the clock between passes.
  EXPECT_TRUE(Eventually([&] { return clock.Sleepers() > 0; }));
  // The UDP port is still only the other program's: nothing of ours stayed bound on TCP either.
  EXPECT_TRUE(ListenTCP(kLoopback, port).ok());
}

// A process that came through the port-53 launcher opens its sockets at its start and hands them
// to the service, which serves them and binds nothing itself (its own bind would find the port
// taken); a bind that failed then is what the status explains.
TEST_F(DnsServiceTest, SocketsOpenedAtTheStartAreServedAndTheirBindErrorShown) {
  SocketPlan plan;
  plan.v4 = kLoopback;
  plan.ipv6 = false;
  ServiceOptions options = {.ipv6 = false};
  options.sockets = std::make_shared<ServiceSockets>(OpenDnsSockets(port, plan));
  ASSERT_TRUE(options.sockets->bound.ok()) << options.sockets->bound.error();
  StartService("127.0.0.21", kUdpSlots, kTcpSlots, options);
  ASSERT_TRUE(EngineTestPeer(*engine).Listening()) << engine->Status().BindError.value_or("");
  InstallList("Ads list", {{"ads.test", false}});
  const std::vector<IPAddr> null{IPAddr::V4(0, 0, 0, 0)};
  EXPECT_EQ(askUDP(port, "ads.test", kTypeA).ips(), null);
  EXPECT_EQ(askTCP(port, "ads.test", kTypeA).ips(), null);
  StopService();

  options.sockets = std::make_shared<ServiceSockets>();
  options.sockets->bound = Fail(ErrorKind::Denied, "Permission denied");
  StartService("127.0.0.21", kUdpSlots, kTcpSlots, options);
  EXPECT_FALSE(EngineTestPeer(*engine).Listening());
  EXPECT_EQ(engine->Status().BindError.value_or(""),
            "This system would not let Brelvane use port " + std::to_string(port) +
                ": Permission denied");
}

// Sends `count` queries for distinct names below `suffix` from one socket, a window of them at a
// time, as a device flooding the resolver with random names does; the number answered.
int floodUDP(uint16_t port, const std::string& prefix, int count, const std::string& suffix) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage to;
  const socklen_t len = kLoopback.ToSockaddr(port, &to);
  constexpr int kWindow = 64;
  int answered = 0;
  uint8_t reply[512];
  for (int sent = 0; sent < count;) {
    const int burst = std::min(kWindow, count - sent);
    for (int i = 0; i < burst; ++i, ++sent) {
      const std::vector<uint8_t> q =
          BuildQuery(static_cast<uint16_t>(sent), prefix + std::to_string(sent) + suffix, kTypeA);
      ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
    }
    for (int got = 0; got < burst; ++got) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) break;  // a dropped datagram: the window moves on
      if (::recv(fd, reply, sizeof reply, 0) > 0) ++answered;
    }
  }
  ::close(fd);
  return answered;
}

// A device that floods the resolver with made-up names fills the history far faster than age
// prunes it. The maintenance pass gives the store the history's share of the disk (here a small
// one), and the log writer holds the flood to it as it stores, deleting the oldest queries: the
// newest stay, nothing is dropped and the counts follow the rows; the next pass finds it held.
TEST_F(DnsServiceTest, AFloodOfNamesIsHeldToTheHistorysSizeBound) {
  diskBytes = int64_t{20} << 20;  // a bound of 1 MB
  const int64_t bound = HistoryBytesBound(diskBytes);
  StartService("127.0.0.21");
  InstallList("Flood list", {{"flood.test", true}});
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() > 0; }));  // the first pass is done

  const int64_t start = clock.NowMS();
  int answered = floodUDP(port, "old", 6'000, ".flood.test");
  clock.Advance(1000);  // not yet the next pass
  answered += floodUDP(port, "new", 6'000, ".flood.test");
  ASSERT_GT(answered, 10'000);
  Store& store = StoreOf(*engine);
  Result<Database> db = Database::Open(dataDir + "/brelvane.db");
  ASSERT_TRUE(db.ok()) << db.error();
  auto number = [&](const std::string& sql) {
    Result<std::vector<int64_t>> n = QueryRows<int64_t>(
        *db, [](const Statement& row) { return row.Int64(0); }, sql);
    return n.ok() && !n->empty() ? n->front() : -1;
  };
  // Under ThreadSanitizer on a busy machine the writer stores only a few hundred rows a second.
  ASSERT_TRUE(Eventually(
      [&] {
        return number("SELECT COUNT(*) FROM queries WHERE domain = 'new5999.flood.test'") == 1;
      },
      120'000))
      << "the newest name is stored";
  EXPECT_EQ(store.DroppedLogEntries(), 0u);
  EXPECT_LE(store.UsedBytes().value_or(INT64_MAX), bound + bound / 4);
  EXPECT_EQ(number("SELECT COUNT(*) FROM queries WHERE ts = " + std::to_string(start)), 0)
      << "the older wave went first";
  const int64_t kept = number("SELECT COUNT(*) FROM queries");
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, answered / 2);
  // One statement, so one snapshot: the writer may still be trimming between two statements.
  EXPECT_EQ(number("SELECT (SELECT SUM(count) FROM query_client_hours) - "
                   "(SELECT COUNT(*) FROM queries)"),
            0)
      << "the running counts follow the rows";

  const int passes = clock.Entered();
  clock.Advance(kMaintenanceWaitMS);
  ASSERT_TRUE(Eventually([&] { return clock.Entered() > passes && clock.Sleepers() > 0; }, 60'000));
  EXPECT_LE(store.UsedBytes().value_or(INT64_MAX), bound);
  EXPECT_EQ(number("SELECT COUNT(*) FROM queries WHERE domain = 'new5999.flood.test'"), 1);
  EXPECT_EQ(number("SELECT SUM(count) FROM query_client_hours"),
            number("SELECT COUNT(*) FROM queries"));
}

// What the receive loop answers itself must be exactly what Handle answers; everything else is
// left for a worker untouched: no reply bytes, no alert, no log row.
TEST_F(DnsServiceTest, QuickAnswersOnlyWhatNeedsNoWaiting) {
  Open(port);
  AddStoredList("Scams", "security", "evil.scam.test");
  AddStoredList("Ads", "ads", "||ads.test^");
  EngineTestPeer(*engine).filter().SetRules(
      {{"shop.test", RuleKind::Block}, {"ok.ads.test", RuleKind::Allow}});
  struct Case {
    const char* what;
    std::vector<uint8_t> message;
    IPAddr client;
    QuickAnswer expected;
  } cases[] = {
      {"list block", BuildQuery(1, "ads.test", kTypeA), kLoopback, QuickAnswer::Reply},
      {"rule block", BuildQuery(2, "x.shop.test", kTypeA), kLoopback, QuickAnswer::Reply},
      {"fixed name", BuildQuery(3, "use-application-dns.net", kTypeA), kLoopback,
       QuickAnswer::Reply},
      {"security block", BuildQuery(4, "evil.scam.test", kTypeA), kLoopback, QuickAnswer::Later},
      {"forwarded", BuildQuery(5, "site.test", kTypeA), kLoopback, QuickAnswer::Later},
      {"allowed", BuildQuery(6, "ok.ads.test", kTypeA), kLoopback, QuickAnswer::Later},
      {"local name", BuildQuery(7, "printer", kTypeA), kLoopback, QuickAnswer::Later},
      {"outside client", BuildQuery(8, "ads.test", kTypeA), IPAddr::V4(8, 8, 8, 8),
       QuickAnswer::NoReply},
      {"short", std::vector<uint8_t>(11, 0), kLoopback, QuickAnswer::NoReply},
      {"two questions", twoQuestions(), kLoopback, QuickAnswer::Reply},
  };
  EngineDecisionHost host(*engine);
  for (const Case& c : cases) {
    std::vector<uint8_t> quick, full;
    LaterAnswer later;
    EXPECT_EQ(HandleAtOnce(host, c.message, c.client, quick, later), c.expected) << c.what;
    EXPECT_EQ(static_cast<bool>(later), c.expected == QuickAnswer::Later) << c.what;
    if (c.expected == QuickAnswer::Reply) {
      EXPECT_TRUE(Handle(host, c.message, c.client, false, full)) << c.what;
      EXPECT_EQ(quick, full) << c.what;
    } else {
      EXPECT_TRUE(quick.empty()) << c.what;
    }
  }
  auto alerts = StoreOf(*engine).Alerts();
  ASSERT_TRUE(alerts.ok());
  EXPECT_TRUE(alerts->empty()) << "the security block is left to the worker";
  // Each quick answer and its Handle twin are logged; the two questions' format error is not.
  auto rows = LoggedRows(6);
  ASSERT_EQ(rows.size(), 6u);
  for (const LogRow& row : rows) EXPECT_NE(row.Domain, "evil.scam.test");
}

TEST_F(DnsServiceTest, SecurityBlockOverUdpAlertsOnceAndIsAnsweredLikeAnyBlock) {
  FakeUpstream up1(kUpstream1, FakeUpstream::AnswerA(kAnswer), 53);
  ASSERT_TRUE(up1.ok());
  StartService("127.0.0.21");
  AddStoredList("Scams", "security", "evil.scam.test");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(askUDP(port, "evil.scam.test", kTypeA).ips(),
              std::vector<IPAddr>{IPAddr::V4(0, 0, 0, 0)});
  }
  auto rows = LoggedRows(2);
  ASSERT_EQ(rows.size(), 2u);
  for (const LogRow& row : rows) {
    EXPECT_EQ(row.Action, 1);
    EXPECT_EQ(row.Source, "Scams");
  }
  auto alerts = StoreOf(*engine).Alerts();
  ASSERT_TRUE(alerts.ok());
  ASSERT_EQ(alerts->size(), 1u);
  EXPECT_EQ((*alerts)[0].Title, "Brelvane stopped a known scam or malware site: evil.scam.test");
}

// The day's key is kept only once the alert is stored: a store that failed once must not silence
// the name for the rest of the day.
TEST_F(DnsServiceTest, SecurityAlertWhoseStoreFailedIsRaisedByTheNextBlock) {
  Open(port);
  AddStoredList("Scams", "security", "phish.scam.test");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(JoinPath(dataDir, "brelvane.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  auto exec = [db](const char* sql) {
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  };
  exec(
      "CREATE TRIGGER refuse_alerts BEFORE INSERT ON alerts "
      "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");

  const std::vector<uint8_t> query = BuildQuery(1, "phish.scam.test", kTypeA);
  std::vector<uint8_t> reply;
  EngineDecisionHost host(*engine);
  EXPECT_TRUE(Handle(host, query, kLoopback, false, reply));
  EXPECT_EQ(AnswerIPs(reply), std::vector<IPAddr>{IPAddr::V4(0, 0, 0, 0)});
  EXPECT_TRUE(StoreOf(*engine).Alerts()->empty());

  exec("DROP TRIGGER refuse_alerts");
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(Handle(host, query, kLoopback, false, reply));
  auto alerts = StoreOf(*engine).Alerts();
  ASSERT_TRUE(alerts.ok());
  EXPECT_EQ(alerts->size(), 1u);
  engine.reset();
  sqlite3_close(db);
}

// Messages that are not one standard query: two questions get exactly the header-only format
// error (the query's ID and RD bit, QR and RA set, code 1, no sections) on both transports, and
// the connection stays open; a response gets nothing, and its connection is closed.
TEST_F(DnsServiceTest, FormatErrorBytesAndNoReplyToAResponse) {
  StartService("127.0.0.21");
  std::vector<uint8_t> withRD = twoQuestions();  // ID 9, RD set
  std::vector<uint8_t> withoutRD = twoQuestions();
  withoutRD[0] = 0xAB;
  withoutRD[1] = 0xCD;
  withoutRD[2] = 0x06;  // AA and TC set, RD clear
  const std::vector<uint8_t> withRDReply = {0x00, 0x09, 0x81, 0x81, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> withoutRDReply = {0xAB, 0xCD, 0x80, 0x81, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(exchangeUDP(kLoopback, port, withRD).bytes, withRDReply);
  EXPECT_EQ(exchangeUDP(kLoopback, port, withoutRD).bytes, withoutRDReply);
  int fd = connectTCP(port);
  EXPECT_EQ(exchangeFrame(fd, withRD).bytes, withRDReply);
  EXPECT_EQ(exchangeFrame(fd, withoutRD).bytes, withoutRDReply) << "the connection stays open";

  std::vector<uint8_t> response = BuildQuery(7, "ads.test", kTypeA);
  response[2] |= 0x80;
  EXPECT_TRUE(exchangeFrame(fd, response).bytes.empty());
  uint8_t byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "closed without a reply";
  ::close(fd);
  std::vector<uint8_t> reply;
  EngineDecisionHost host(*engine);
  LaterAnswer later;
  EXPECT_EQ(HandleAtOnce(host, response, kLoopback, reply, later), QuickAnswer::NoReply);
  EXPECT_FALSE(Handle(host, response, kLoopback, false, reply));
  EXPECT_TRUE(LoggedRows(0).empty()) << "none of them is logged";
}

// The root's empty name counts as local: it goes to the router and is logged as ".".
TEST_F(DnsServiceTest, RootQueryGoesToTheRouterAndIsLoggedAsADot) {
  FakeUpstream router(kRouter, FakeUpstream::AnswerA(kRouterAnswer), 53);
  ASSERT_TRUE(router.ok());
  StartService("127.0.0.21");
  EXPECT_EQ(askUDP(port, "", /*NS*/ 2).rcode(), kRcodeNoError);
  EXPECT_EQ(router.udpQueries(), 1);
  auto rows = LoggedRows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Domain, ".");
  EXPECT_EQ(rows[0].Action, 2);
}

// Bound to the wildcard addresses of both families: IPv6 clients are served over UDP and TCP, and
// a reply leaves from the very address its query was sent to (the clients are connected sockets,
// which take nothing from another address).
TEST_F(DnsServiceTest, WildcardListenersServeIPv6AndReplyFromTheQueriedAddress) {
  const IPAddr v6Loopback = *IPAddr::Parse("::1");
  ServiceOptions options;
  options.ipv6 = true;
  StartService("127.0.0.21", kUdpSlots, kTcpSlots, options, /*v4=*/IPAddr::V4(0, 0, 0, 0));
  ASSERT_TRUE(EngineTestPeer(*engine).Listening());
  // The IPv6 listeners are bound after the service reports that it listens.
  ASSERT_TRUE(Eventually([&] {
    int fd = connectTCP(port, v6Loopback);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }));
  for (const IPAddr& server : {kLoopback, IPAddr::V4(127, 0, 0, 9), v6Loopback}) {
    EXPECT_EQ(askUDP(port, "use-application-dns.net", kTypeA, 3000, server).rcode(),
              kRcodeNameError)
        << server.String();
    EXPECT_EQ(askTCP(port, "use-application-dns.net", kTypeA, server).rcode(), kRcodeNameError)
        << server.String();
  }
  auto rows = LoggedRows(6);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].Client, "::1");
}

// Encrypted lookups come first when they are on: their reply is used only when it answers the
// query, and the attempt may take 1.8 s per upstream before plain forwarding starts. The
// upstreams are public resolvers' addresses, so these cases run only where nothing can leave the
// machine.
class EncryptedFirstTest : public DnsServiceTest {
 protected:
  void SetUp() override {
    DnsServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!onlyLoopback()) GTEST_SKIP() << "plain forwarding here would reach a public resolver";
    ca = std::make_unique<fakes::TestCA>(std::vector<std::string>{"1.1.1.1", "9.9.9.9"},
                                         std::vector<std::string>{});
    server = std::make_unique<fakes::FakeDohServer>(*ca);
    dohRoute = {server->Address(), ca->CaFile()};
    Open(port);
    ASSERT_TRUE(StoreOf(*engine).SetSetting("upstreams", "1.1.1.1,9.9.9.9").ok());
    Open(port);
    ASSERT_TRUE(engine->EncryptedEnabled());
  }

  // Handle's reply to a query for `name`, and how long it took.
  std::pair<Reply, std::chrono::milliseconds> ask(const std::string& name) {
    const std::vector<uint8_t> query = BuildQuery(0x4242, name, kTypeA);
    Reply r;
    auto started = std::chrono::steady_clock::now();
    EngineDecisionHost host(*engine);
    EXPECT_TRUE(Handle(host, query, kLoopback, false, r.bytes));
    return {r, std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)};
  }

  std::unique_ptr<fakes::TestCA> ca;
  std::unique_ptr<fakes::FakeDohServer> server;
};

TEST_F(EncryptedFirstTest, AReplyToTheQueryIsUsedAndOneForAnotherIsNot) {
  // The echo of the query with one A record: a reply that answers it.
  server->SetHandler([](const fakes::DohRequest& request) {
    fakes::DohReply reply = fakes::EchoReply(request);
    reply.body[7] = 1;  // ANCOUNT
    const uint8_t answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4, 192, 0, 2, 80};
    reply.body.insert(reply.body.end(), std::begin(answer), std::end(answer));
    return reply;
  });
  auto [answered, took] = ask("site.test");
  EXPECT_EQ(answered.ips(), std::vector<IPAddr>{kAnswer});
  EXPECT_EQ(answered.firstTTL(), 60u) << "capped like any forwarded answer";
  EXPECT_EQ(server->Requests(), 1);

  // A reply with the query's ID for another name: plain forwarding goes on, and finds nothing.
  server->SetHandler([](const fakes::DohRequest&) {
    fakes::DohReply reply;
    reply.body = BuildQuery(0x4242, "other.test", kTypeA);
    reply.body[2] |= 0x80;
    return reply;
  });
  auto [refused, _] = ask("site.test");
  EXPECT_EQ(refused.rcode(), kRcodeServerFailure);
  auto rows = LoggedRows(2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Source, kNoUpstreamAnswer);
  EXPECT_FALSE(rows[1].Source.has_value());
}

TEST_F(EncryptedFirstTest, TheAttemptHasAllowedTimePerUpstream) {
  server->SetHandler([](const fakes::DohRequest& request) {
    fakes::DohReply reply = fakes::EchoReply(request);
    reply.delayMS = 5000;
    return reply;
  });
  auto [failed, took] = ask("slow.test");
  EXPECT_EQ(failed.rcode(), kRcodeServerFailure);
  EXPECT_EQ(server->Requests(), 2) << "each upstream had its turn";
  EXPECT_GE(took, std::chrono::milliseconds(3400));
  EXPECT_LT(took, std::chrono::milliseconds(5000)) << "given up by the 3.6 s budget";
}

TEST(IsLocalNameTest, Table) {
  struct Case {
    const char* name;
    bool local;
  } cases[] = {
      {"", true},
      {"printer", true},
      {"nas.lan", true},
      {"router.home.arpa", true},
      {"x.b.e.f.ip6.arpa", true},
      {"x.c.e.f.ip6.arpa", false},
      {"20.1.168.192.in-addr.arpa", true},
      {"5.10.in-addr.arpa", true},
      {"10.in-addr.arpa", true},
      {"1.0.16.172.in-addr.arpa", true},
      {"x.254.169.in-addr.arpa", true},
      {"1.010.in-addr.arpa", true},
      {"192.in-addr.arpa", false},
      {"1.0.32.172.in-addr.arpa", false},
      {"8.8.8.8.in-addr.arpa", false},
      {"1.256.in-addr.arpa", false},
      {"example.com", false},
      {"local.example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocalName(c.name), c.local) << c.name;
}

}  // namespace
}  // namespace brelvane::testing
