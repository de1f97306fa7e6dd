#include "core/services/dns/dns_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/dns/wire.h"
#include "tests/fakes/accept_queue.h"

namespace brelvane {
namespace {

using namespace std::chrono_literals;

const IPAddr kLoopback = IPAddr::V4(127, 0, 0, 1);

// A handler that answers every parseable query with a reply of `size` bytes (or an error reply).
DnsHandler echoHandler(size_t size = 0) {
  return [size](std::span<const uint8_t> message, const IPAddr&, bool, std::vector<uint8_t>& out) {
    Question q;
    if (!ParseQuery(message, q)) return false;
    ErrorReply(message, &q, kRcodeNoError, out);
    if (out.size() < size) out.resize(size, 0);
    return true;
  };
}

int udpClient() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

int tcpClient(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss;
  socklen_t len = kLoopback.ToSockaddr(port, &ss);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::vector<uint8_t> udpExchange(int fd, uint16_t port, const std::vector<uint8_t>& query) {
  sockaddr_storage ss;
  socklen_t len = kLoopback.ToSockaddr(port, &ss);
  ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  std::vector<uint8_t> buf(70000);
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

std::vector<uint8_t> frame(const std::vector<uint8_t>& message) {
  std::vector<uint8_t> out(2 + message.size());
  out[0] = static_cast<uint8_t>(message.size() >> 8);
  out[1] = static_cast<uint8_t>(message.size());
  std::copy(message.begin(), message.end(), out.begin() + 2);
  return out;
}

// Reads one framed reply; empty when the connection closed or timed out.
std::vector<uint8_t> readFrame(int fd) {
  uint8_t prefix[2];
  if (::recv(fd, prefix, 2, MSG_WAITALL) != 2) return {};
  std::vector<uint8_t> body(prefix[0] << 8 | prefix[1]);
  if (::recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size()))
    return {};
  return body;
}

// True once the receive loop has dealt with every datagram sent to the socket so far: nothing is
// waiting in the socket, and the loop (the process's only reader of datagrams) is blocked in its
// read again, which it enters only after handling what it read before.
bool loopIsIdle(const SocketListener& socket) {
  int waiting = 0;
  if (::ioctl(socket.fd(), SIOCINQ, &waiting) != 0 || waiting != 0) return false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream syscall(task.path() / "syscall");
    long number = -1;
    if (syscall >> number && number == SYS_recvmmsg) return true;
  }
  return false;
}

// Waits (bounded) until the condition holds.
template <class F>
bool eventually(F&& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool closedByPeer(int fd) {
  uint8_t byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

struct Server {
  std::unique_ptr<SocketListener> udp, tcp;
  SlotPool udpSlots{kUdpSlots}, tcpSlots{kTcpSlots};
  DnsHandler handler;
  QuickHandler quick;
  std::thread udpThread, tcpThread;

  explicit Server(DnsHandler h, size_t udpCap = kUdpSlots, size_t tcpCap = kTcpSlots,
                  int idleMS = kTcpIdleMS, QuickHandler q = {})
      : udpSlots(udpCap), tcpSlots(tcpCap), handler(std::move(h)), quick(std::move(q)) {
    udp = std::move(*ListenUDP(kLoopback, 0));
    tcp = std::move(*ListenTCP(kLoopback, 0));
    udpThread = std::thread([this] { udpLoop(*udp, udpSlots, handler, quick); });
    tcpThread = std::thread([this, idleMS] { tcpLoop(*tcp, tcpSlots, handler, idleMS); });
  }
  ~Server() {
    udp->Close();
    tcp->Close();
    udpThread.join();
    tcpThread.join();
  }
};

TEST(DnsTransportTest, UdpAnswersAndTruncatesOversizedReplies) {
  Server server(echoHandler(1200));
  int fd = udpClient();
  auto query = BuildQuery(0x1234, "example.test", kTypeA);
  auto reply = udpExchange(fd, server.udp->Port(), query);
  ASSERT_GE(reply.size(), 12u);
  EXPECT_EQ(reply[0], 0x12);
  EXPECT_TRUE(reply[2] & 0x02) << "a 1200-byte reply to a query without EDNS is truncated";
  EXPECT_EQ(reply.size(), query.size());  // header and question only

  // The same query advertising 4096 bytes over EDNS gets the whole reply.
  std::vector<uint8_t> edns = query;
  edns[11] = 1;  // ARCOUNT
  const uint8_t opt[] = {0, 0, 41, 0x10, 0x00, 0, 0, 0, 0, 0, 0};
  edns.insert(edns.end(), std::begin(opt), std::end(opt));
  reply = udpExchange(fd, server.udp->Port(), edns);
  EXPECT_EQ(reply.size(), 1200u);
  EXPECT_FALSE(reply[2] & 0x02);
  ::close(fd);
}

TEST(DnsTransportTest, ReplyLimitTable) {
  auto query = BuildQuery(1, "a.test", kTypeA);
  EXPECT_EQ(udpReplyLimit(query), 512u);
  auto withOpt = [&](uint16_t size) {
    std::vector<uint8_t> q = query;
    q[11] = 1;
    const uint8_t opt[] = {
        0, 0, 41, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 0, 0, 0, 0, 0, 0};
    q.insert(q.end(), std::begin(opt), std::end(opt));
    return q;
  };
  EXPECT_EQ(udpReplyLimit(withOpt(100)), 512u);
  EXPECT_EQ(udpReplyLimit(withOpt(1232)), 1232u);
  EXPECT_EQ(udpReplyLimit(withOpt(65535)), 65507u);
}

TEST(DnsTransportTest, TcpPipelinedQueriesAreAnsweredInOrder) {
  Server server(echoHandler());
  int fd = tcpClient(server.tcp->Port());
  auto first = frame(BuildQuery(1, "one.test", kTypeA));
  auto second = frame(BuildQuery(2, "two.test", kTypeA));
  first.insert(first.end(), second.begin(), second.end());
  ASSERT_EQ(::send(fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
  auto r1 = readFrame(fd);
  auto r2 = readFrame(fd);
  ASSERT_GE(r1.size(), 12u);
  ASSERT_GE(r2.size(), 12u);
  EXPECT_EQ(r1[1], 1);
  EXPECT_EQ(r2[1], 2);

  // A zero-length frame gets no reply and ends the conversation.
  const uint8_t empty[] = {0, 0};
  ::send(fd, empty, 2, 0);
  EXPECT_TRUE(closedByPeer(fd));
  ::close(fd);
}

TEST(DnsTransportTest, TcpIdleClientIsDisconnected) {
  Server server(echoHandler(), kUdpSlots, kTcpSlots, /*idleMS=*/300);
  int fd = tcpClient(server.tcp->Port());
  auto start = std::chrono::steady_clock::now();
  // A byte at a time does not stretch the deadline.
  auto query = frame(BuildQuery(3, "slow.test", kTypeA));
  for (size_t i = 0; i < 3; ++i) {
    ::send(fd, &query[i], 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(closedByPeer(fd));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, 2s);
  ::close(fd);
}

TEST(DnsTransportTest, SlotsShedWorkInsteadOfQueueing) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> entered{0};
  DnsHandler blocking = [&, gate](std::span<const uint8_t> message, const IPAddr&, bool,
                                  std::vector<uint8_t>& out) {
    entered.fetch_add(1);
    gate.wait();
    Question q;
    if (!ParseQuery(message, q)) return false;
    ErrorReply(message, &q, kRcodeNoError, out);
    return true;
  };
  Server server(blocking, /*udpCap=*/4, /*tcpCap=*/2);

  int udp = udpClient();
  sockaddr_storage ss;
  socklen_t len = kLoopback.ToSockaddr(server.udp->Port(), &ss);
  for (uint16_t id = 0; id < 5; ++id) {
    auto q = BuildQuery(id, "held.test", kTypeA);
    ::sendto(udp, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  ASSERT_TRUE(eventually([&] { return entered.load() == 4 && loopIsIdle(*server.udp); }));
  EXPECT_EQ(entered.load(), 4) << "the fifth datagram is dropped";

  int c1 = tcpClient(server.tcp->Port());
  int c2 = tcpClient(server.tcp->Port());
  auto q = frame(BuildQuery(9, "held.test", kTypeA));
  ::send(c1, q.data(), q.size(), 0);
  ::send(c2, q.data(), q.size(), 0);
  ASSERT_TRUE(eventually([&] { return entered.load() == 6; }));
  int c3 = tcpClient(server.tcp->Port());
  EXPECT_TRUE(closedByPeer(c3)) << "the third connection is closed at once";

  release.set_value();
  int answered = 0;
  std::vector<uint8_t> buf(512);
  while (::recv(udp, buf.data(), buf.size(), 0) > 0) ++answered;
  EXPECT_EQ(answered, 4);
  EXPECT_FALSE(readFrame(c1).empty());
  for (int fd : {udp, c1, c2, c3}) ::close(fd);
}

// One client holds a few hundred TCP connections: some idle after an answer, the rest never finish
// a message. When the slots run out the oldest waiting one gives way, so another client's queries
// are answered all the same.
TEST(DnsTransportTest, TcpSlowClientsDoNotLockOthersOut) {
  Server server(echoHandler());
  std::vector<int> held;
  const auto query = frame(BuildQuery(7, "held.test", kTypeA));
  for (int i = 0; i < 300; ++i) {
    const int fd = tcpClient(server.tcp->Port());
    held.push_back(fd);
    if (i < 100) {
      ::send(fd, query.data(), query.size(), MSG_NOSIGNAL);
      EXPECT_FALSE(readFrame(fd).empty()) << "held connection " << i;
    } else {
      ::send(fd, query.data(), 1, MSG_NOSIGNAL);  // the first byte of the length only
    }
  }
  ASSERT_TRUE(fakes::WaitUntilAccepted(server.tcp->fd()));
  for (uint16_t id = 0; id < 5; ++id) {
    const int fd = tcpClient(server.tcp->Port());
    const auto q = frame(BuildQuery(id, "wanted.test", kTypeA));
    ::send(fd, q.data(), q.size(), MSG_NOSIGNAL);
    const auto reply = readFrame(fd);
    ASSERT_GE(reply.size(), 12u) << "query " << id;
    EXPECT_EQ(reply[1], id);
    ::close(fd);
  }
  for (int fd : held) ::close(fd);
}

// The loop answers what the quick handler answers itself, under a slot like any handler, and hands
// the rest to a worker.
TEST(DnsTransportTest, QuickAnswersHoldASlotAndLaterGoesToAWorker) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> workerCalls{0};
  DnsHandler slow = [&, gate](std::span<const uint8_t> message, const IPAddr&, bool,
                              std::vector<uint8_t>& out) {
    workerCalls.fetch_add(1);
    gate.wait();
    Question q;
    if (!ParseQuery(message, q)) return false;
    ErrorReply(message, &q, kRcodeServerFailure, out);
    return true;
  };
  QuickHandler quick = [](std::span<const uint8_t> message, const IPAddr&,
                          std::vector<uint8_t>& out, LaterAnswer&) {
    Question q;
    if (!ParseQuery(message, q)) return QuickAnswer::NoReply;
    if (q.Name != "fast.test") return QuickAnswer::Later;
    ErrorReply(message, &q, kRcodeNoError, out);
    out.resize(1200, 0);  // more than a client without EDNS takes
    return QuickAnswer::Reply;
  };
  Server server(slow, /*udpCap=*/1, kTcpSlots, kTcpIdleMS, quick);
  const uint16_t port = server.udp->Port();

  int fd = udpClient();
  auto fast = BuildQuery(1, "fast.test", kTypeA);
  auto answered = udpExchange(fd, port, fast);
  ASSERT_GE(answered.size(), 12u);
  EXPECT_EQ(answered[3] & 0x0F, kRcodeNoError);
  EXPECT_TRUE(answered[2] & 0x02) << "a quick reply is truncated like any other";
  EXPECT_EQ(answered.size(), fast.size());

  // The one slot held by a worker: a quick query is dropped too.
  sockaddr_storage ss;
  socklen_t len = kLoopback.ToSockaddr(port, &ss);
  auto held = BuildQuery(2, "held.test", kTypeA);
  ::sendto(fd, held.data(), held.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  ASSERT_TRUE(eventually([&] { return workerCalls.load() == 1; }));
  ::sendto(fd, fast.data(), fast.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  ASSERT_TRUE(eventually([&] { return loopIsIdle(*server.udp); }));
  release.set_value();
  std::vector<uint8_t> buf(512);
  ASSERT_GE(::recv(fd, buf.data(), buf.size(), 0), 12);
  EXPECT_EQ(buf[1], 2) << "only the held query is answered";
  EXPECT_EQ(buf[3] & 0x0F, kRcodeServerFailure);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "the quick query that found no slot was dropped";
  EXPECT_EQ(workerCalls.load(), 1);
  ::close(fd);
}

// A burst read in batches: every datagram gets its own reply, from the loop or from a worker
// (the rest of the work the loop handed over, or else the full handler).
TEST(DnsTransportTest, BurstOfQuickAndLaterQueriesIsAnsweredWhole) {
  constexpr uint8_t kRefused = 5;
  QuickHandler quick = [](std::span<const uint8_t> message, const IPAddr&,
                          std::vector<uint8_t>& out, LaterAnswer& later) {
    Question q;
    if (!ParseQuery(message, q)) return QuickAnswer::NoReply;
    if (message[1] % 6 == 0) {
      later = [q](std::span<const uint8_t> datagram, std::vector<uint8_t>& reply) {
        ErrorReply(datagram, &q, kRefused, reply);
        return true;
      };
    }
    if (message[1] % 3 == 0) return QuickAnswer::Later;
    ErrorReply(message, &q, kRcodeNameError, out);
    return QuickAnswer::Reply;
  };
  Server server(echoHandler(), kUdpSlots, kTcpSlots, kTcpIdleMS, quick);
  int fd = udpClient();
  int size = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_storage ss;
  socklen_t len = kLoopback.ToSockaddr(server.udp->Port(), &ss);
  constexpr int kQueries = 200;
  for (int id = 0; id < kQueries; ++id) {
    auto q = BuildQuery(static_cast<uint16_t>(id), "burst.test", kTypeA);
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  std::vector<bool> seen(kQueries, false);
  std::vector<uint8_t> buf(512);
  int replies = 0;
  while (replies < kQueries) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 12) break;
    const int id = buf[0] << 8 | buf[1];
    ASSERT_LT(id, kQueries);
    EXPECT_FALSE(seen[id]) << "one reply per query";
    seen[id] = true;
    const uint8_t expected = id % 6 == 0 ? kRefused : id % 3 == 0 ? kRcodeNoError : kRcodeNameError;
    EXPECT_EQ(buf[3] & 0x0F, expected) << id;
    ++replies;
  }
  EXPECT_EQ(replies, kQueries);
  ::close(fd);
}

// Binds a socket of this type on the address and port, as another program might, with or
// without SO_REUSEPORT; returns the bind's errno, 0 when it was bound. The socket is closed unless
// `keep` is given, which then holds it.
int bindOther(int type, const IPAddr& address, uint16_t port, bool reusePort, int* keep = nullptr) {
  int fd = ::socket(address.Is4() ? AF_INET : AF_INET6, type | SOCK_CLOEXEC, 0);
  int one = 1;
  if (reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_storage ss;
  socklen_t len = address.ToSockaddr(port, &ss);
  const int result = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
  if (keep != nullptr && result == 0) {
    *keep = fd;
  } else {
    ::close(fd);
  }
  return result;
}

// A group of UDP sockets shares one port, each with its own receive loop and one pool, and every
// query is answered whichever socket the kernel gives it to. Another server that binds the port
// without joining gets the bind error, on the group's address or the wildcard one; and a group
// never forms on a port another program holds, even one that would let it join.
TEST(DnsTransportTest, UdpGroupSharesThePortAndAnotherServerGetsTheBindError) {
  auto group = ListenUDPGroup(kLoopback, 0, 4);
  ASSERT_TRUE(group.ok()) << group.error();
  ASSERT_EQ(group->size(), 4u);
  const uint16_t port = (*group)[0]->Port();
  for (const auto& member : *group) EXPECT_EQ(member->Port(), port);
  auto tcp = ListenTCP(kLoopback, port);
  ASSERT_TRUE(tcp.ok()) << tcp.error();
  for (const IPAddr& address : {kLoopback, IPAddr::V4(0, 0, 0, 0)}) {
    EXPECT_EQ(bindOther(SOCK_DGRAM, address, port, false), EADDRINUSE) << address.String();
    EXPECT_EQ(bindOther(SOCK_STREAM, address, port, false), EADDRINUSE) << address.String();
    EXPECT_EQ(bindOther(SOCK_STREAM, address, port, true), EADDRINUSE) << address.String();
  }

  SlotPool slots(kUdpSlots);
  DnsHandler handler = echoHandler();
  std::vector<std::thread> loops;
  std::vector<std::atomic<int>> served(group->size());
  for (size_t i = 0; i < group->size(); ++i) {
    DnsHandler counting = [&, i](std::span<const uint8_t> message, const IPAddr& client, bool tcp,
                                 std::vector<uint8_t>& out) {
      served[i].fetch_add(1);
      return handler(message, client, tcp, out);
    };
    loops.emplace_back(
        [&, i, counting = std::move(counting)] { udpLoop(*(*group)[i], slots, counting); });
  }
  constexpr int kQueries = 64;
  int answered = 0;
  for (int id = 0; id < kQueries; ++id) {
    int fd = udpClient();  // a new source port each time
    auto reply = udpExchange(fd, port, BuildQuery(static_cast<uint16_t>(id), "x.test", kTypeA));
    answered += reply.size() >= 12 && (reply[0] << 8 | reply[1]) == id;
    ::close(fd);
  }
  EXPECT_EQ(answered, kQueries);
  EXPECT_GT(std::count_if(served.begin(), served.end(), [](auto& n) { return n.load() > 0; }), 1)
      << "the queries of 64 source ports are spread over the sockets";
  for (auto& member : *group) member->Close();
  for (auto& loop : loops) loop.join();

  int holder = -1;
  ASSERT_EQ(bindOther(SOCK_DGRAM, kLoopback, 0, true, &holder), 0);
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&ss), &len);
  const uint16_t held = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  auto refused = ListenUDPGroup(kLoopback, held, 2);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.kind(), ErrorKind::Busy);
  ::close(holder);
}

TEST(DnsTransportTest, BindErrorsAreExplained) {
  auto first = ListenUDP(kLoopback, 0);
  ASSERT_TRUE(first.ok());
  auto second = ListenUDP(kLoopback, (*first)->Port());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.kind(), ErrorKind::Busy);
  EXPECT_EQ(explainBindError(53, second.failure(), HostOS::MacOS),
            "Another program is already using port 53. Close it (Internet Sharing and other DNS "
            "tools are the usual cause), then restart Brelvane.");
  EXPECT_EQ(explainBindError(5553, second.failure(), HostOS::Linux),
            "Another program is already using port 5553. Close it if it is yours (another DNS "
            "server such as dnsmasq, or another user’s Brelvane, is the usual cause), or choose "
            "another port with BRELVANE_PORT (for example BRELVANE_PORT=5554), then restart "
            "Brelvane.");
  EXPECT_EQ(explainBindError(53, Fail(ErrorKind::Denied, "permission denied")),
            "This system would not let Brelvane use port 53: permission denied");
  EXPECT_EQ(explainBindError(5353, Fail(ErrorKind::Io, "invalid argument")),
            "Could not start the DNS server on port 5353: invalid argument");
}

}  // namespace
}  // namespace brelvane
