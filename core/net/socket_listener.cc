#include "core/net/socket_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/base/system_error.h"

namespace brelvane {
namespace {

constexpr int kUdpReceiveBufferBytes = 4 << 20;

// The system's text for errnum alone (the caller explains the port), with its kind.
Error socketError(int errnum) {
  return Fail(SystemErrorKind(errnum), SystemErrorText(errnum));
}

// How a UDP socket shares its port: not at all, as the first of a group (bound alone, so any
// other holder of the port is a bind error, and only then open to members), or as a member.
enum class Sharing { Alone, FirstOfGroup, Member };

Result<std::unique_ptr<SocketListener>> bindSocket(const IPAddr& address, uint16_t port, bool udp,
                                                   Sharing sharing = Sharing::Alone) {
  const int family = address.Is4() ? AF_INET : AF_INET6;
  const int type = (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC;
  int fd = ::socket(family, type, 0);
  auto fail = [&](int code) -> Result<std::unique_ptr<SocketListener>> {
    if (fd >= 0) ::close(fd);
    return socketError(code);
  };
  if (fd < 0) return fail(errno);
  int one = 1;
  if (!udp) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sharing == Sharing::Member &&
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return fail(errno);
  }
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (udp) {
    // Room for a burst of queries while every handler is busy; the forced form needs privileges.
    int bytes = kUdpReceiveBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    // Replies leave from the address the query came to (see sendReply).
    if (family == AF_INET) {
      ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    } else {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    }
  }
  sockaddr_storage ss;
  socklen_t len = address.ToSockaddr(port, &ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(errno);
  if (sharing == Sharing::FirstOfGroup &&
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return fail(errno);
  }
  if (!udp && ::listen(fd, 1024) != 0) return fail(errno);
  return std::make_unique<SocketListener>(fd, udp);
}

}  // namespace

SocketListener::~SocketListener() {
  Close();
  ::close(fd_);
}

void SocketListener::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

uint16_t SocketListener::Port() const {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

Result<std::unique_ptr<SocketListener>> ListenUDP(const IPAddr& address, uint16_t port) {
  return bindSocket(address, port, true);
}

Result<std::vector<std::unique_ptr<SocketListener>>> ListenUDPGroup(const IPAddr& address,
                                                                    uint16_t port, size_t count) {
  auto first = bindSocket(address, port, true, Sharing::FirstOfGroup);
  if (!first.ok()) return first.failure();
  const uint16_t bound = (*first)->Port();
  std::vector<std::unique_ptr<SocketListener>> group;
  group.push_back(std::move(*first));
  while (group.size() < count) {
    auto member = bindSocket(address, bound, true, Sharing::Member);
    if (!member.ok()) break;  // fewer loops, the same service
    group.push_back(std::move(*member));
  }
  return group;
}

Result<std::unique_ptr<SocketListener>> ListenTCP(const IPAddr& address, uint16_t port) {
  return bindSocket(address, port, false);
}

}  // namespace brelvane
