// The listening sockets of the DNS service and of the block page, opened in the order the service
// needs them: the DNS port's IPv4 sockets (UDP, then TCP; when another program holds the port on
// one IPv4 address, such as a resolver's stub listener on 127.0.0.53, the loopback address and
// this computer's own IPv4 addresses instead of all), then its IPv6 sockets when it can, and the
// block page's listeners. The service opens them itself as it starts, unless the program opened
// them at its start while it still held the right to bind low ports (app/port53_start.h), which
// it gives up before it loads any module.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/netaddr.h"
#include "core/base/result.h"
#include "core/net/socket_listener.h"

namespace brelvane {

using Listeners = std::vector<std::unique_ptr<SocketListener>>;

// Where the sockets are bound and how many UDP sockets share each address's port.
struct SocketPlan {
  IPAddr v4;
  IPAddr v6;
  bool ipv6 = true;
  size_t udpLoops = 1;
  // This computer's own addresses, bound one by one when the IPv4 any-address cannot be had.
  std::function<std::vector<IPAddr>()> ownAddresses;
};

struct ServiceSockets {
  // The system's error of the IPv4 bind that failed (UDP or TCP); then there are no sockets.
  Result<void> bound = Ok();
  // The own addresses that could not be bound when the any-address was taken, one text each
  // ("192.168.1.5 (UDP): Address already in use"): the service listens without them, and devices
  // that ask those addresses reach whoever holds them. Empty when everything was bound.
  std::vector<std::string> unbound;
  Listeners udp4, tcp4, udp6, tcp6;
  // The block page's listeners, IPv4 first. pageError: its IPv4 listener failed (no block page).
  Listeners page;
  std::optional<Error> pageError;
};

// The DNS port's sockets. A failed IPv4 bind is the result's error (the UDP sockets are closed
// when TCP fails); IPv6 sockets that cannot be bound are left out.
ServiceSockets OpenDnsSockets(uint16_t port, const SocketPlan& plan);

// What the status says while the service listens without some of its own addresses; nullopt
// when every address was bound.
std::optional<std::string> UnboundAddressesText(uint16_t port, const ServiceSockets& sockets);

// Adds the block page's listeners on `port` to sockets whose DNS binds worked.
void OpenPageSockets(ServiceSockets& sockets, uint16_t port, const SocketPlan& plan);

}  // namespace brelvane
