// Who holds a socket: the owner's user id as the kernel's socket table keeps it (sock_diag on
// Linux, readable by any user). Used where another user of the same computer must not pass for
// the user who runs Brelvane: the safety nets' probe and the block page's "this computer".
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/netaddr.h"
#include "core/base/result.h"

namespace brelvane {

// One end of a connection.
struct SocketEnd {
  IPAddr Address;
  uint16_t Port = 0;
};

// One socket of the table with its owner.
struct OwnedSocket {
  SocketEnd Local;
  SocketEnd Remote;
  uint32_t Uid = 0;
  // An IPv6 socket that takes IPv6 only (IPV6_V6ONLY): IPv4 datagrams never reach it.
  bool V6Only = false;
};

// Every UDP socket of both families. Unsupported where the system has no such table.
Result<std::vector<OwnedSocket>> ReadUdpSocketOwners();

// The owner of the TCP socket whose own end is `self` and whose peer is `peer` (IPv4-mapped
// addresses are looked up as IPv4). NotFound when there is none (it closed already);
// Unsupported where the system has no such table.
Result<uint32_t> TcpSocketOwner(const SocketEnd& self, const SocketEnd& peer);

// Whether a datagram to 127.0.0.1:port can reach only sockets of `uid`: at least one UDP socket
// holds the port on 127.0.0.1, the IPv4 wildcard or the IPv6 one that takes IPv4 too, and every
// such socket is uid's. Sockets that such a datagram never reaches (an IPv6-only wildcard, ::1,
// another address) do not count either way.
bool OnlyUserServesLoopbackPort(const std::vector<OwnedSocket>& udp, uint16_t port, uint32_t uid);

}  // namespace brelvane
