// Where the computer stands on its network and what it is called: its LAN IPv4 address, the
// default gateway, the neighbour table (address to hardware address, and which neighbours are
// IPv6 routers) and the model name; plus three pure helpers used on the DNS path and by the
// device list (normalizeMAC, CanonicalIP, ReverseName).
//
// The information comes from a NetInfoSource. On macOS it runs the system tools (route, arp,
// ndp, system_profiler) through a Runner and parses their output; elsewhere it reads the kernel's
// own tables (/proc/net/route, /proc/net/arp, the netlink neighbour table) and hands the
// neighbours to the same parser in the tools' form, so both follow one set of rules. Missing
// information is simply absent: nothing here reports an error.
//
// The parsers and the shared helpers are in netinfo.cc, each platform's source in netinfo_macos.cc
// and netinfo_linux.cc (both built everywhere, so either can be tested on any machine).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/netaddr.h"
#include "core/system/runner.h"

namespace brelvane {

// Address to canonical MAC text ("00:1b:63:84:45:e6"); several addresses may share a MAC.
using NeighborTable = std::unordered_map<IPAddr, std::string, IPAddrHash>;

struct Neighbors {
  NeighborTable Table;
  std::set<std::string> Routers;  // MAC texts of neighbours that announce themselves as routers
};

inline constexpr const char* kDefaultModelName = "computer";

// --- Pure helpers ---

// Six lower-case two-digit hex groups joined by ":"; nullopt for anything else, for group and
// multicast addresses and for the all-zero address. ":" and "-" may be mixed.
std::optional<std::string> normalizeMAC(std::string_view text);
// IPv4 (not IPv4-mapped) only: "20.1.168.192.in-addr.arpa" for 192.168.1.20.
std::optional<std::string> ReverseName(const IPAddr& address);
// An IPv4-mapped address (with or without zone) becomes its IPv4 address; others are unchanged.
IPAddr CanonicalIP(const IPAddr& address);

// --- Parsers of tool output (never fail; unreadable lines are skipped) ---

// The trimmed rest of the first trimmed line of "route -n get default" starting "interface:".
std::optional<std::string> parseRouteInterface(std::string_view routeOutput);
// The first "gateway:" line decides: its address, or nothing when it is not an address.
std::optional<IPAddr> parseGatewayUnix(std::string_view routeOutput);
// The first IPv4 address (IPv4-mapped ones unmapped) that is not link-local, loopback or
// unspecified.
std::optional<IPAddr> firstLanIPv4(const std::vector<IPAddr>& interfaceAddresses);
// "arp -an" text: address to MAC; multicast and x.x.x.255 entries skipped.
NeighborTable parseARP(std::string_view arpText);
// The ARP table, completed by "ndp -an" lines whose MAC was not seen yet; routers flagged.
Neighbors parseNeighbors(std::string_view arpText, std::string_view ndpText);
// The trimmed machine name of "system_profiler SPHardwareDataType -json" when it holds 1 to 40
// bytes, else "computer".
std::string parseModelName(std::string_view profilerJson);

// --- The kernel's tables, in the tools' shapes ---

struct KernelRoute {
  std::string Interface;
  std::optional<IPAddr> Gateway;  // absent for a route without a next hop
};
// The default route of /proc/net/route (lowest metric, up); nullopt when there is none.
std::optional<KernelRoute> parseProcRoute(std::string_view text);
// The default route of /proc/net/ipv6_route (up, not a reject route); nullopt when none.
std::optional<KernelRoute> parseProcIPv6Route(std::string_view text);
// /proc/net/arp rewritten as "arp -an" lines.
std::string arpTextFromProc(std::string_view procArp);

struct KernelNeighbor {
  IPAddr Address;
  std::vector<uint8_t> HardwareAddress;
  std::string Interface;
  bool Router = false;
  bool Permanent = false;
};
// Neighbours rewritten as "ndp -an" lines.
std::string ndpTextFromKernel(const std::vector<KernelNeighbor>& neighbors);

// The IP addresses (with a mask) of the named interface in the order the system lists them;
// nullopt when the interface table cannot be read or has no such interface.
std::optional<std::vector<IPAddr>> InterfaceAddresses(std::string_view name);

// --- Sources ---

class NetInfoSource {
 public:
  virtual ~NetInfoSource() = default;
  virtual std::optional<IPAddr> LanIP() = 0;
  virtual std::optional<IPAddr> Gateway() = 0;
  virtual Neighbors GetNeighbors() = 0;
  // Makes the system ask the user for local-network access (a no-op where there is no prompt).
  virtual void RequestLocalNetworkAccess() = 0;

  // The model name, read once per source: callers that arrive while it is read wait for it.
  const std::string& computerModel();

 protected:
  virtual std::string ReadModelName() = 0;

 private:
  std::once_flag modelOnce_;
  std::string model_;
};

// Where the local-network prompt's query goes (mDNS unless a test says otherwise).
struct LocalNetworkProbe {
  IPAddr Address = IPAddr::V4(224, 0, 0, 251);
  uint16_t Port = 5353;
};

// The macOS form: route, arp, ndp and system_profiler through the runner.
std::unique_ptr<NetInfoSource> NewToolNetInfo(Runner& runner, LocalNetworkProbe probe = {});
// The kernel form (Linux). procRoot is the folder holding net/route, net/ipv6_route and net/arp.
// The model name is always "computer"; the local-network prompt does nothing.
std::unique_ptr<NetInfoSource> NewKernelNetInfo(std::string procRoot = "/proc");
// The source of this platform.
std::unique_ptr<NetInfoSource> NewPlatformNetInfo(Runner& runner = SystemRunner());

// Sends one mDNS query for "_services._dns-sd._udp.local" (PTR) to the probe's address from an
// ephemeral port; every error is ignored.
void SendLocalNetworkProbe(const LocalNetworkProbe& probe);

}  // namespace brelvane
