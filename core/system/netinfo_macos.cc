// The macOS source of network information: the routing, ARP and NDP tools and the system
// profiler run through the runner, their output read by the shared parsers (netinfo.cc), and the
// probe that makes macOS ask for local-network access.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/dns/wire.h"
#include "core/system/netinfo.h"

namespace brelvane {

namespace {

// Absolute paths, so the caller's PATH cannot choose which tool runs.
constexpr const char* kRoute = "/sbin/route";
constexpr const char* kArp = "/usr/sbin/arp";
constexpr const char* kNdp = "/usr/sbin/ndp";
constexpr const char* kSystemProfiler = "/usr/sbin/system_profiler";

class ToolNetInfo : public NetInfoSource {
 public:
  ToolNetInfo(Runner& runner, LocalNetworkProbe probe) : runner_(runner), probe_(probe) {}

  // Runs "route -n get default", takes its interface line, then returns the first LAN IPv4 of that
  // interface. A failed run or a missing interface line gives nullopt.
  std::optional<IPAddr> LanIP() override {
    CommandText route = CommandOutput(runner_, kRoute, {"-n", "get", "default"});
    if (!route.Ok) return std::nullopt;
    std::optional<std::string> interface = parseRouteInterface(route.Out);
    if (!interface) return std::nullopt;
    std::optional<std::vector<IPAddr>> addresses = InterfaceAddresses(*interface);
    if (!addresses) return std::nullopt;
    return firstLanIPv4(*addresses);
  }

  std::optional<IPAddr> Gateway() override {
    // Runs route again, separately from LanIP, so each call starts its own process.
    CommandText route = CommandOutput(runner_, kRoute, {"-n", "get", "default"});
    if (!route.Ok) return std::nullopt;
    return parseGatewayUnix(route.Out);
  }

  Neighbors GetNeighbors() override {
    // The output is used whatever the exit status, so a tool that fails still yields the lines it
    // printed, or an empty table.
    std::string arp = RunIgnoringStatus(runner_, kArp, {"-an"});
    std::string ndp = RunIgnoringStatus(runner_, kNdp, {"-an"});
    return parseNeighbors(arp, ndp);
  }

  void RequestLocalNetworkAccess() override { SendLocalNetworkProbe(probe_); }

 protected:
  std::string ReadModelName() override {
    CommandText out = CommandOutput(runner_, kSystemProfiler, {"SPHardwareDataType", "-json"});
    // A failed run gives the default name; parseModelName itself falls back on unreadable JSON or
    // a name that is too long.
    if (!out.Ok) return kDefaultModelName;
    return parseModelName(out.Out);
  }

 private:
  Runner& runner_;
  LocalNetworkProbe probe_;
};

}  // namespace

void SendLocalNetworkProbe(const LocalNetworkProbe& probe) {
  // A socket for this one probe; it is closed at the end on every path after it opens.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // The zeroed address with port 0 binds any local address to an ephemeral port.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_storage to{};
  // A length of 0 means the probe address could not become a socket address; then nothing is sent.
  socklen_t toLen = probe.Address.ToSockaddr(probe.Port, &to);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 && toLen != 0) {
    // The query ID is 0, as mDNS queries use; the reply is never read, since sending is what
    // prompts the system.
    std::vector<uint8_t> query = BuildQuery(0, "_services._dns-sd._udp.local", 12);
    (void)sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), toLen);
  }
  close(fd);
}

std::unique_ptr<NetInfoSource> NewToolNetInfo(Runner& runner, LocalNetworkProbe probe) {
  return std::make_unique<ToolNetInfo>(runner, probe);
}

}  // namespace brelvane
