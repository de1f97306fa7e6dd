// Bound listening sockets: a UDP socket or TCP listener that its loop reads until Close() wakes
// it, and the group of UDP sockets that share one port so that each receive loop (one per core)
// reads a socket of its own. UDP sockets get a large receive buffer and report the address each
// datagram came to, so replies leave from it.
//
// Who can share the port: a group's first socket is bound alone, so any program that holds the
// port already, whatever its options, makes the bind fail; only then does the socket admit
// members (SO_REUSEPORT). Linux admits to the group only sockets of the same effective user, who
// can already stop, trace or rewrite this process, so no one gains anything by joining; a second
// Brelvane is kept out by the single-instance lock, and any other DNS server that binds the port
// without joining gets the bind error. TCP listeners are never shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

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

// Binds `count` UDP sockets (at least one) on `address` and `port` that share its datagrams, the
// kernel giving each datagram to one of them. With port 0 the group takes one free port. Fails
// like ListenUDP when the first socket cannot be bound; a later member that cannot be bound is
// left out.
Result<std::vector<std::unique_ptr<SocketListener>>> ListenUDPGroup(const IPAddr& address,
                                                                    uint16_t port, size_t count);

}  // namespace brelvane
