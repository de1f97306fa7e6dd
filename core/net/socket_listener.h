// Bound listening sockets: a UDP socket or TCP listener that its loops read until Close() wakes
// them. A socket's port is its own: nothing else, of this program or another, can be bound beside
// it (no SO_REUSEPORT), so several receive loops share one UDP socket rather than a group of
// sockets. UDP sockets get a large receive buffer and report the address each datagram came to,
// so replies leave from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/base/netaddr.h"
#include "core/base/result.h"

namespace brelvane {

// A bound socket that its loops read until Close() wakes them.
class SocketListener {
 public:
  SocketListener(int fd, bool udp) : fd_(fd), udp_(udp) {}
  ~SocketListener();
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  int fd() const { return fd_; }
  bool udp() const { return udp_; }
  bool closed() const { return closed_.load(); }
  uint16_t Port() const;  // the bound port (useful after binding port 0)
  // Ends the loop reading this socket; the descriptor is released when the SocketListener goes.
  void Close();

 private:
  int fd_;
  bool udp_;
  std::atomic<bool> closed_{false};
};

// Binds a UDP socket or a TCP listener on `address` (the any-address of a family binds all of
// them; IPv6 sockets take IPv6 traffic only) and `port`. The error is the system's error text, of
// kind Busy when the port is taken, Denied when the system refuses it, else Io.
Result<std::unique_ptr<SocketListener>> ListenUDP(const IPAddr& address, uint16_t port);
Result<std::unique_ptr<SocketListener>> ListenTCP(const IPAddr& address, uint16_t port);

}  // namespace brelvane
