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

  // A peer that is gone is not found.
  const int brief = connectTo(port);
  const int briefAccepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(brief);
  ::close(briefAccepted);
  EXPECT_EQ(TcpSocketOwner({IPAddr::V4(127, 0, 0, 1), 1}, {IPAddr::V4(127, 0, 0, 1), port}).kind(),
            ErrorKind::NotFound);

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

}  // namespace
}  // namespace brelvane
