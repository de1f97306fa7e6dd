#include "core/services/server.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "core/base/guarded.h"
#include "core/base/log.h"
#include "core/engine/engine.h"
#include "core/services/blockpage/engine_blockpage.h"
#include "core/services/connections/connections_engine.h"
#include "core/services/dns/decide.h"
#include "core/services/dns/engine_decision.h"
#include "core/services/maintenance.h"

namespace brelvane {
namespace {

// The sockets, slots and handler of the service. They live as long as the process: the loops
// outlive Run, as the DNS sockets are never closed while the application runs.
struct Service {
  DnsHandler handler;
  QuickHandler quick;
  std::unique_ptr<SlotPool> udpSlots;
  std::unique_ptr<SlotPool> tcpSlots;
  std::vector<std::unique_ptr<SocketListener>> listeners;
  std::vector<std::thread> loops;

  std::unique_ptr<EngineBlockPageHost> pageHost;
  std::unique_ptr<EngineDecisionHost> decisionHost;

  // Starts the listener's loop: a receive loop on a UDP socket, an accept loop on a TCP listener.
  void start(std::unique_ptr<SocketListener> listener) {
    SocketListener& l = *listener;
    listeners.push_back(std::move(listener));
    if (l.udp()) {
      loops.emplace_back([this, &l] { udpLoop(l, *udpSlots, handler, quick); });
    } else {
      loops.emplace_back([this, &l] { tcpLoop(l, *tcpSlots, handler); });
    }
  }

  void startPage(std::unique_ptr<SocketListener> listener) {
    SocketListener& l = *listener;
    listeners.push_back(std::move(listener));
    loops.emplace_back([this, &l] { ServeBlockPage(*pageHost, l); });
  }

  void stop() {
    for (auto& l : listeners) l->Close();
    for (auto& t : loops) t.join();
    udpSlots.reset();  // waits for the handlers still answering
    tcpSlots.reset();
  }
};

// Services whose sockets stay open for the rest of the process: never destroyed, so the
// detached loops serving them outlive every static destructor.
Guarded<std::vector<std::unique_ptr<Service>>>& keptServices() {
  static auto* kept = new Guarded<std::vector<std::unique_ptr<Service>>>;
  return *kept;
}

// Opens the block page's listeners and starts serving them; without the IPv4 listener there is
// no block page for this run and blocked names get the null addresses.
void startBlockPage(Engine& engine, Service& service, const ServiceOptions& options) {
  const uint16_t port = engine.PagePort();
  auto v4 = ListenTCP(options.v4, port);
  if (!v4.ok()) {
    Logf("no blocked page, port %u is unavailable: %s", static_cast<unsigned>(port),
         v4.error().c_str());
    return;
  }
  service.pageHost = std::make_unique<EngineBlockPageHost>(engine);
  service.startPage(std::move(*v4));
  if (options.ipv6) {
    if (auto v6 = ListenTCP(options.v6, port); v6.ok()) service.startPage(std::move(*v6));
  }
  engine.SetPageRunning(true);
}

// One UDP socket and receive loop per core, up to a few, sharing the family's port: a loop answers
// blocked names itself, so the loops are where the work of a flood of them is done, and each
// reads a socket of its own rather than all waiting on one socket's queue. Who else may share the
// port: see ListenUDPGroup.
size_t udpLoopCount(const ServiceOptions& options) {
  if (options.udpLoops != 0) return options.udpLoops;
  const size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, kMaxUdpLoops);
}

Result<void> bindFailure(uint16_t port, const Error& error) {
  return Fail(error.kind, explainBindError(port, error));
}

using Listeners = std::vector<std::unique_ptr<SocketListener>>;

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
// passed over, the loopback address is required. The any-address or loopback, which carries this
// computer's own queries, gets udpLoops UDP sockets, the others one each.
Result<Listeners> listenV4(bool udp, size_t udpLoops, const ServiceOptions& options, uint16_t port,
                           const std::function<std::vector<IPAddr>()>& ownAddresses) {
  auto any = listenOn(udp, options.v4, port, udpLoops);
  if (any.ok()) return any;
  if (any.kind() != ErrorKind::Busy || !options.v4.IsUnspecified()) return any.failure();
  auto local = listenOn(udp, IPAddr::V4(127, 0, 0, 1), port, udpLoops);
  if (!local.ok()) return any.failure();
  Listeners listeners = std::move(*local);
  size_t addresses = 1;
  for (const IPAddr& own : ownAddresses()) {
    const IPAddr address = own.Unmap();
    if (!address.Is4() || address.IsLoopback() || address.IsUnspecified()) continue;
    auto bound = listenOn(udp, address, port, 1);
    if (!bound.ok()) continue;
    for (auto& l : *bound) listeners.push_back(std::move(l));
    ++addresses;
  }
  Logf("port %u is taken on another address; listening on %zu addresses instead",
       static_cast<unsigned>(port), addresses);
  return listeners;
}

}  // namespace

void Run(std::stop_token stop, Engine& engine, ServiceOptions options) {
  // The connection monitor runs whatever happens to the DNS sockets. Run returns only when the
  // application quits; the monitor then stops with it.
  std::jthread monitor;
  if (options.connectionMonitor) {
    monitor = std::jthread([&engine](std::stop_token s) { RunConnections(engine, s); });
  }
  const uint16_t port = engine.Port();
  const size_t udpLoops = udpLoopCount(options);
  const auto ownAddresses =
      options.ownAddresses ? options.ownAddresses : engine.platform().ownAddresses;
  auto udp4 = listenV4(true, udpLoops, options, port, ownAddresses);
  if (!udp4.ok()) {
    engine.SetListening(bindFailure(port, udp4.failure()));
    maintenance(stop, engine);
    return;
  }
  auto tcp4 = listenV4(false, udpLoops, options, port, ownAddresses);
  if (!tcp4.ok()) {
    udp4->clear();  // the UDP sockets are closed when TCP fails
    engine.SetListening(bindFailure(port, tcp4.failure()));
    maintenance(stop, engine);
    return;
  }
  engine.SetListening(Ok());

  auto service = std::make_unique<Service>();
  if (engine.PagePort() != 0) startBlockPage(engine, *service, options);
  service->udpSlots = std::make_unique<SlotPool>(options.udpSlots, options.workerIdleMS);
  service->tcpSlots = std::make_unique<SlotPool>(options.tcpSlots, options.workerIdleMS);
  service->decisionHost = std::make_unique<EngineDecisionHost>(engine);
  DecisionHost& host = *service->decisionHost;
  const int waitMS = options.upstreamWaitMS;
  service->handler = [&host, waitMS](std::span<const uint8_t> message, const IPAddr& client,
                                     bool tcp, std::vector<uint8_t>& reply) {
    return Handle(host, message, client, tcp, reply, waitMS);
  };
  service->quick = [&host, waitMS](std::span<const uint8_t> message, const IPAddr& client,
                                   std::vector<uint8_t>& reply, LaterAnswer& later) {
    return HandleAtOnce(host, message, client, reply, later, waitMS);
  };
  for (auto& udp : *udp4) service->start(std::move(udp));
  for (auto& tcp : *tcp4) service->start(std::move(tcp));
  if (options.ipv6) {
    if (auto udp6 = ListenUDPGroup(options.v6, port, udpLoops); udp6.ok()) {
      for (auto& udp : *udp6) service->start(std::move(udp));
    }
    if (auto tcp6 = ListenTCP(options.v6, port); tcp6.ok()) service->start(std::move(*tcp6));
  }
  maintenance(stop, engine);
  if (options.closeOnStop) {
    service->stop();
    return;
  }
  for (auto& t : service->loops) t.detach();
  Locked(keptServices())->push_back(std::move(service));
}

}  // namespace brelvane
