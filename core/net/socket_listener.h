// Bound listening sockets: a UDP socket or TCP listener that one loop reads until Close() wakes
// it, and the group of UDP sockets that share one port so each core can read its own. UDP sockets
// get a large receive buffer and report the address each datagram came to, so replies leave from
// it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/netaddr.h"
#include "core/base/result.h"

namespace brelvane {

// A bound socket that its loop reads until Close() wakes it.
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
// them; IPv6 sockets take IPv6 traffic only) and `port`. The error is the system's error text, and
// errnum (when given) receives its code.
Result<std::unique_ptr<SocketListener>> ListenUDP(const IPAddr& address, uint16_t port,
                                                  int* errnum = nullptr);
Result<std::unique_ptr<SocketListener>> ListenTCP(const IPAddr& address, uint16_t port,
                                                  int* errnum = nullptr);

// Binds `count` UDP sockets on the same address and port that share its datagrams, so each can
// have a receive loop of its own. The port must be free first: a group never joins a socket that
// another program holds. With port 0 the group takes one free port. Fails like ListenUDP when not
// even the first socket can be bound; a later member that cannot be bound is left out.
Result<std::vector<std::unique_ptr<SocketListener>>> ListenUDPGroup(const IPAddr& address,
                                                                    uint16_t port, size_t count,
                                                                    int* errnum = nullptr);

}  // namespace brelvane
