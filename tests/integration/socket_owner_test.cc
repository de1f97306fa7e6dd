// Who holds a socket, read from the kernel's own table: this process's sockets are its user's, a
// socket of a process that changed to another user is that user's, and the lookup of the peer of
// an accepted connection names the program on the other end.
#include "core/system/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/fakes/root_only.h"

namespace brelvane {
namespace {

constexpr uint32_t kNobody = 65534;

// A TCP listener on 127.0.0.1 at a free port.
int listenLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? fd : -1;
}

// The owner of the peer's socket of an accepted connection, as the block page asks.
Result<uint32_t> peerOwner(int accepted) {
  sockaddr_in peer{}, self{};
  socklen_t length = sizeof peer;
  ::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &length);
  length = sizeof self;
  ::getsockname(accepted, reinterpret_cast<sockaddr*>(&self), &length);
  auto end = [](const sockaddr_in& a) {
    return SocketEnd{*IPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&a), sizeof a),
                     ntohs(a.sin_port)};
  };
  return TcpSocketOwner(end(peer), end(self));
}

TEST(SocketOwnerTest, TheKernelNamesThePeersUser) {
  uint16_t port = 0;
  const int listener = listenLoopback(port);
  const int own = connectTo(port);
  ASSERT_GE(own, 0);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  Result<uint32_t> owner = peerOwner(accepted);
  ASSERT_TRUE(owner.ok()) << owner.error();
  EXPECT_EQ(*owner, ::geteuid());
  ::close(own);
  ::close(accepted);

  // A peer that is gone is not found: the kernel keeps its closed socket a while (ending, then
  // in TIME_WAIT) and names root as its owner, but no program holds it.
  const int brief = connectTo(port);
  ASSERT_GE(brief, 0);
  const int briefAccepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(briefAccepted, 0);
  sockaddr_in briefEnd{};
  socklen_t briefLength = sizeof briefEnd;
  ::getsockname(brief, reinterpret_cast<sockaddr*>(&briefEnd), &briefLength);
  const SocketEnd gone{IPAddr::V4(127, 0, 0, 1), ntohs(briefEnd.sin_port)};
  const SocketEnd page{IPAddr::V4(127, 0, 0, 1), port};
  ASSERT_TRUE(TcpSocketOwner(gone, page).ok());  // still open
  ::close(brief);
  Result<uint32_t> ending = TcpSocketOwner(gone, page);
  EXPECT_EQ(ending.kind(), ErrorKind::NotFound) << (ending.ok() ? *ending : 0);
  ::close(briefAccepted);
  Result<uint32_t> waiting = TcpSocketOwner(gone, page);
  EXPECT_EQ(waiting.kind(), ErrorKind::NotFound) << (waiting.ok() ? *waiting : 0);

  // A process of another user.
  if (::geteuid() == 0) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody))
        _exit(1);
      const int fd = connectTo(port);
      char byte = 0;
      (void)::read(ready[0], &byte, 1);  // holds the connection until the parent has looked
      _exit(fd >= 0 ? 0 : 1);
    }
    const int other = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(other, 0);
    Result<uint32_t> otherOwner = peerOwner(other);
    (void)::write(ready[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(otherOwner.ok()) << otherOwner.error();
    EXPECT_EQ(*otherOwner, kNobody);
    ::close(other);
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ::close(listener);
}

TEST(SocketOwnerTest, UdpSocketsCarryTheirOwners) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const uint16_t port = ntohs(address.sin_port);

  Result<std::vector<OwnedSocket>> sockets = ReadUdpSocketOwners();
  ASSERT_TRUE(sockets.ok()) << sockets.error();
  EXPECT_TRUE(OnlyUserServesLoopbackPort(*sockets, port, ::geteuid()));
  EXPECT_FALSE(OnlyUserServesLoopbackPort(*sockets, port, ::geteuid() + 1));
  ::close(fd);
}

// An IPv6 UDP socket on the wildcard, with a port of its own.
int bindIPv6Wildcard(bool v6Only, uint16_t& port) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int only = v6Only ? 1 : 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin6_port);
  return fd;
}

// IPv6 sockets are read with whether they take IPv4 too: the wildcard that does serves
// 127.0.0.1, the IPv6-only one never does, so another user's IPv6-only socket on the port does not
// take it from its owner.
TEST(SocketOwnerTest, IPv6SocketsCountOnlyWhenIPv4ReachesThem) {
  uint16_t dual = 0, only = 0;
  const int dualFd = bindIPv6Wildcard(false, dual);
  const int onlyFd = bindIPv6Wildcard(true, only);
  Result<std::vector<OwnedSocket>> sockets = ReadUdpSocketOwners();
  ASSERT_TRUE(sockets.ok()) << sockets.error();
  EXPECT_TRUE(OnlyUserServesLoopbackPort(*sockets, dual, ::geteuid()));
  EXPECT_FALSE(OnlyUserServesLoopbackPort(*sockets, dual, ::geteuid() + 1));
  EXPECT_FALSE(OnlyUserServesLoopbackPort(*sockets, only, ::geteuid()));
  ::close(dualFd);
  ::close(onlyFd);

  if (::geteuid() != 0) GTEST_SKIP() << "a socket of another user needs root";
  // Another user holds [::]:port IPv6-only; this user holds 127.0.0.1:port.
  uint16_t port = 0;
  int ready[2], held[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(held), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody))
      _exit(1);
    uint16_t taken = 0;
    const int fd = bindIPv6Wildcard(true, taken);
    (void)!::write(held[1], &taken, sizeof taken);
    char byte = 0;
    (void)!::read(ready[0], &byte, 1);  // holds the socket until the parent has looked
    _exit(fd >= 0 ? 0 : 1);
  }
  ASSERT_EQ(::read(held[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  int own = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(own, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  sockets = ReadUdpSocketOwners();
  (void)!::write(ready[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(sockets.ok()) << sockets.error();
  bool seen = false;
  for (const OwnedSocket& socket : *sockets) {
    seen |= socket.Local.Port == port && socket.Uid == kNobody && socket.V6Only;
  }
  EXPECT_TRUE(seen) << "the other user's IPv6-only socket was not read";
  EXPECT_TRUE(OnlyUserServesLoopbackPort(*sockets, port, ::geteuid()));
  ::close(own);
  for (int fd : {ready[0], ready[1], held[0], held[1]}) ::close(fd);
}

}  // namespace
}  // namespace brelvane
