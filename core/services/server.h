// The DNS service of the application: binds the DNS port (IPv4 first; IPv6 when it can; when
// another program holds the port on one IPv4 address, such as a resolver's stub listener on
// 127.0.0.53, the loopback address and this computer's own IPv4 addresses instead of all),
// reports the outcome to the engine, starts the block page and the receive loops, and then runs
// the maintenance loop until stopped. A failed IPv4 bind is final for the run: the status shows
// the explained error while the maintenance loop keeps running.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <vector>

#include "core/base/netaddr.h"
#include "core/services/dns/dns_transport.h"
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
};

// Returns when stop is requested. The DNS sockets and their loops live until the process ends.
void Run(std::stop_token stop, Engine& engine, ServiceOptions options = {});

}  // namespace brelvane
