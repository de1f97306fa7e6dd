#include "core/services/server.h"

#include <algorithm>
#include <memory>
#include <string>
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
  // The TCP connections of every listener, which share tcpSlots and give way to each other.
  WaitingConnections tcpWaiting;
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
      loops.emplace_back(
          [this, &l] { tcpLoop(l, *tcpSlots, handler, kTcpIdleMS, kTcpWriteMS, &tcpWaiting); });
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

// Starts serving the block page's listeners; without the IPv4 listener there is no block page
// for this run and blocked names get the null addresses.
void startBlockPage(Engine& engine, Service& service, ServiceSockets& sockets) {
  if (sockets.pageError || sockets.page.empty()) {
    const std::string why = sockets.pageError ? sockets.pageError->message : "not opened";
    Logf("no blocked page, port %u is unavailable: %s", static_cast<unsigned>(engine.PagePort()),
         why.c_str());
    return;
  }
  service.pageHost = std::make_unique<EngineBlockPageHost>(engine);
  for (auto& listener : sockets.page) service.startPage(std::move(listener));
  engine.SetPageRunning(true);
}

Result<void> bindFailure(uint16_t port, const Error& error) {
  return Fail(error.kind, explainBindError(port, error));
}

}  // namespace

SocketPlan ServiceSocketPlan(const ServiceOptions& options,
                             std::function<std::vector<IPAddr>()> ownAddresses) {
  SocketPlan plan;
  plan.v4 = options.v4;
  plan.v6 = options.v6;
  plan.ipv6 = options.ipv6;
  // One UDP socket and receive loop per core, up to a few, sharing the family's port: a loop
  // answers blocked names itself, so the loops are where the work of a flood of them is done, and
  // each reads a socket of its own rather than all waiting on one socket's queue. Who else may
  // share the port: see ListenUDPGroup.
  plan.udpLoops = options.udpLoops != 0
                      ? options.udpLoops
                      : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxUdpLoops);
  plan.ownAddresses = options.ownAddresses ? options.ownAddresses : std::move(ownAddresses);
  return plan;
}

void Run(std::stop_token stop, Engine& engine, ServiceOptions options) {
  // The connection monitor runs whatever happens to the DNS sockets. Run returns only when the
  // application quits; the monitor then stops with it.
  std::jthread monitor;
  if (options.connectionMonitor) {
    monitor = std::jthread([&engine](std::stop_token s) { RunConnections(engine, s); });
  }
  std::jthread settingsWatch;
  if (options.dnsSettingsWatch) {
    settingsWatch =
        std::jthread([&engine](std::stop_token s) { engine.protection().WatchSettings(s); });
  }
  const uint16_t port = engine.Port();
  std::shared_ptr<ServiceSockets> sockets = std::move(options.sockets);
  if (!sockets) {
    const SocketPlan plan = ServiceSocketPlan(options, engine.platform().ownAddresses);
    sockets = std::make_shared<ServiceSockets>(OpenDnsSockets(port, plan));
    if (engine.PagePort() != 0) OpenPageSockets(*sockets, engine.PagePort(), plan);
  }
  if (!sockets->bound.ok()) {
    engine.SetListening(bindFailure(port, sockets->bound.failure()));
    maintenance(stop, engine);
    return;
  }
  std::optional<std::string> missing = UnboundAddressesText(port, *sockets);
  if (missing) LogLine(*missing);
  engine.SetListening(Ok(), std::move(missing));

  auto service = std::make_unique<Service>();
  if (engine.PagePort() != 0) startBlockPage(engine, *service, *sockets);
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
  for (Listeners* group : {&sockets->udp4, &sockets->tcp4, &sockets->udp6, &sockets->tcp6}) {
    for (auto& listener : *group) service->start(std::move(listener));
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
