// The DNS service of the application: binds the DNS port (core/services/service_sockets.h; or
// takes the sockets the program opened at its start), reports the outcome to the engine, starts the
// block page and the receive loops, and then runs the maintenance loop until stopped. A failed IPv4
// bind is final for the run: the status shows the explained error while the maintenance loop keeps
// running.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "core/base/netaddr.h"
#include "core/services/dns/dns_transport.h"
#include "core/services/service_sockets.h"
#include "core/upstream/upstream.h"

namespace brelvane {

class Engine;

inline constexpr size_t kMaxUdpLoops = 8;

// Where and how the service listens; the defaults are the production values.
struct ServiceOptions {
  IPAddr v4 = IPAddr::V4(0, 0, 0, 0);
  IPAddr v6 = *IPAddr::Parse("::");
  bool ipv6 = true;
  size_t udpSlots = kUdpSlots;
  // UDP sockets, each with its receive loop, per family; 0: one per core, at most kMaxUdpLoops.
  size_t udpLoops = 0;
  size_t tcpSlots = kTcpSlots;
  // How long a handler thread may stay idle before it ends.
  int workerIdleMS = SlotPool::kWorkerIdleMS;
  // How long a handler waits for each plain DNS upstream's reply over UDP.
  int upstreamWaitMS = kUdpExchangeMS;
  // Tests only: close the sockets and end their loops when Run returns. The application keeps
  // them until the process ends.
  bool closeOnStop = false;
  // This computer's own addresses, bound one by one when the any-address cannot be had; empty:
  // the engine's platform seam.
  std::function<std::vector<IPAddr>()> ownAddresses;
  // Whether to run the per-application connection monitor beside the service.
  bool connectionMonitor = true;
  // Protection looks at the DNS settings again as soon as they change (Linux), besides the
  // minute's pass.
  bool dnsSettingsWatch = true;
  // The DNS port's and the block page's sockets when they were opened before the service started
  // (core/services/service_sockets.h, with ServiceSocketPlan); Run takes them. Null: Run opens
  // them itself.
  std::shared_ptr<ServiceSockets> sockets;
};

// Where and how Run binds its sockets with these options: one UDP socket per core, up to
// kMaxUdpLoops, unless options.udpLoops says; options.ownAddresses, else `ownAddresses`.
SocketPlan ServiceSocketPlan(const ServiceOptions& options,
                             std::function<std::vector<IPAddr>()> ownAddresses);

// Returns when stop is requested. The DNS sockets and their loops live until the process ends.
void Run(std::stop_token stop, Engine& engine, ServiceOptions options = {});

}  // namespace brelvane
