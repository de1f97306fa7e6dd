/*
 * Accepts connections on one listener, closes those whose peer address cannot be read or lies
 * outside the local network, and passes the rest to serve, which then owns the descriptor.
 */
#include "core/net/accept_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace brelvane {

void PauseAfterSocketError(int errnum) {
  if (errnum != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(kSocketErrorPauseMS));
}

void AcceptLoop(SocketListener& listener,
                const std::function<void(int fd, const IPAddr& client)>& serve) {
  while (true) {
    sockaddr_storage from;
    socklen_t fromLen = sizeof from;
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&from), &fromLen, SOCK_CLOEXEC);
    // This is checked after accept returns, because Close wakes a blocked accept. A connection
    // that arrived in that race is closed rather than served.
    if (listener.closed()) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      PauseAfterSocketError(errno);
      continue;
    }
    auto client = IPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&from), fromLen);
    if (!client || !IsLanClient(*client)) {
      ::close(fd);
      continue;
    }
    serve(fd, *client);
  }
}

}  // namespace brelvane
