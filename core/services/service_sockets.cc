#include "core/services/service_sockets.h"

#include "core/base/log.h"

namespace brelvane {
namespace {

// The sockets of one transport on one address: a group of `udpSockets` for UDP, one TCP listener.
Result<Listeners> listenOn(bool udp, const IPAddr& address, uint16_t port, size_t udpSockets) {
  if (udp) return ListenUDPGroup(address, port, udpSockets);
  auto tcp = ListenTCP(address, port);
  if (!tcp.ok()) return tcp.failure();
  Listeners one;
  one.push_back(std::move(*tcp));
  return one;
}

// The IPv4 sockets of one transport: on the any-address when it can be had. When another
// program holds the port on one address (a resolver's stub on 127.0.0.53), the loopback address
// and each of this computer's own IPv4 addresses instead; an own address that cannot be bound is
// passed over and named in `unbound` (another user may hold it), the loopback address is
// required. The any-address or loopback, which carries this computer's own queries, gets udpLoops
// UDP sockets, the others one each.
Result<Listeners> listenV4(bool udp, uint16_t port, const SocketPlan& plan,
                           std::vector<std::string>& unbound) {
  auto any = listenOn(udp, plan.v4, port, plan.udpLoops);
  if (any.ok()) return any;
  if (any.kind() != ErrorKind::Busy || !plan.v4.IsUnspecified()) return any.failure();
  auto local = listenOn(udp, IPAddr::V4(127, 0, 0, 1), port, plan.udpLoops);
  if (!local.ok()) return any.failure();
  Listeners listeners = std::move(*local);
  size_t addresses = 1;
  const std::vector<IPAddr> own = plan.ownAddresses ? plan.ownAddresses() : std::vector<IPAddr>();
  for (const IPAddr& each : own) {
    const IPAddr address = each.Unmap();
    if (!address.Is4() || address.IsLoopback() || address.IsUnspecified()) continue;
    auto bound = listenOn(udp, address, port, 1);
    if (!bound.ok()) {
      unbound.push_back(address.String() + (udp ? " (UDP): " : " (TCP): ") + bound.error());
      continue;
    }
    for (auto& l : *bound) listeners.push_back(std::move(l));
    ++addresses;
  }
  Logf("port %u is taken on another address; listening on %zu addresses instead",
       static_cast<unsigned>(port), addresses);
  return listeners;
}

}  // namespace

ServiceSockets OpenDnsSockets(uint16_t port, const SocketPlan& plan) {
  ServiceSockets sockets;
  auto udp4 = listenV4(true, port, plan, sockets.unbound);
  if (!udp4.ok()) {
    sockets.bound = udp4.failure();
    return sockets;
  }
  auto tcp4 = listenV4(false, port, plan, sockets.unbound);
  if (!tcp4.ok()) {
    sockets.bound = tcp4.failure();  // the UDP sockets close as udp4 goes
    sockets.unbound.clear();
    return sockets;
  }
  sockets.udp4 = std::move(*udp4);
  sockets.tcp4 = std::move(*tcp4);
  if (plan.ipv6) {
    if (auto udp6 = ListenUDPGroup(plan.v6, port, plan.udpLoops); udp6.ok()) {
      sockets.udp6 = std::move(*udp6);
    }
    if (auto tcp6 = ListenTCP(plan.v6, port); tcp6.ok()) sockets.tcp6.push_back(std::move(*tcp6));
  }
  return sockets;
}

std::optional<std::string> UnboundAddressesText(uint16_t port, const ServiceSockets& sockets) {
  if (sockets.unbound.empty()) return std::nullopt;
  std::string text = "Brelvane is listening on port " + std::to_string(port) +
                     ", but not on every address of this computer: ";
  for (size_t i = 0; i < sockets.unbound.size(); ++i) {
    if (i > 0) text += "; ";
    text += sockets.unbound[i];
  }
  return text;
}

void OpenPageSockets(ServiceSockets& sockets, uint16_t port, const SocketPlan& plan) {
  if (!sockets.bound.ok()) return;
  auto v4 = ListenTCP(plan.v4, port);
  if (!v4.ok()) {
    sockets.pageError = v4.failure();
    return;
  }
  sockets.page.push_back(std::move(*v4));
  if (plan.ipv6) {
    if (auto v6 = ListenTCP(plan.v6, port); v6.ok()) sockets.page.push_back(std::move(*v6));
  }
}

}  // namespace brelvane
