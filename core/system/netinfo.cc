#include "core/system/netinfo.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/base/files.h"
#include "core/base/text.h"
#include "core/dns/wire.h"

#if defined(__linux__)
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/time.h>
#endif

namespace brelvane {

namespace {

constexpr const char* kRoute = "/sbin/route";
constexpr const char* kArp = "/usr/sbin/arp";
constexpr const char* kNdp = "/usr/sbin/ndp";
constexpr const char* kSystemProfiler = "/usr/sbin/system_profiler";
constexpr size_t kMaxModelBytes = 40;

// Fields at runs of white space.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) i++;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) i++;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::string_view trimParens(std::string_view field) {
  while (!field.empty() && (field.front() == '(' || field.front() == ')')) field.remove_prefix(1);
  while (!field.empty() && (field.back() == '(' || field.back() == ')')) field.remove_suffix(1);
  return field;
}

constexpr char kHexDigits[] = "0123456789abcdef";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The rest of the first trimmed line that begins with the key, trimmed; nullopt without one.
std::optional<std::string_view> firstKeyedLine(std::string_view text, std::string_view key) {
  for (std::string_view line : SplitLines(text)) {
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.starts_with(key)) return TrimSpace(trimmed.substr(key.size()));
  }
  return std::nullopt;
}

// Hex text of a fixed number of bytes, in the order written; false on any other text.
bool parseHexBytes(std::string_view text, uint8_t* out, size_t count) {
  if (text.size() != count * 2) return false;
  for (size_t i = 0; i < count; i++) {
    int hi = hexDigit(text[2 * i]);
    int lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = uint8_t(hi * 16 + lo);
  }
  return true;
}

// A hex number of at most 8 digits.
std::optional<uint32_t> parseHex32(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    int d = hexDigit(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + uint32_t(d);
  }
  return value;
}

std::string macText(const std::vector<uint8_t>& bytes) {
  // ndp's own short form ("0:11:22:..."), which normalizeMAC turns into the canonical one.
  std::string text;
  char part[4];
  for (size_t i = 0; i < bytes.size(); i++) {
    std::snprintf(part, sizeof part, "%x", bytes[i]);
    if (i > 0) text += ":";
    text += part;
  }
  return text;
}

}  // namespace

// --- Pure helpers ---

std::optional<std::string> normalizeMAC(std::string_view text) {
  size_t separators = 0;
  std::vector<std::string_view> groups;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); i++) {
    if (i < text.size() && text[i] != ':' && text[i] != '-') continue;
    if (i < text.size()) separators++;
    if (i > start) groups.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  if (groups.size() != 6 || separators != 5) return std::nullopt;
  std::string mac;
  uint8_t first = 0;
  bool allZero = true;
  for (size_t g = 0; g < groups.size(); g++) {
    std::string_view group = groups[g];
    if (group.size() > 2) return std::nullopt;
    int value = 0;
    for (char c : group) {
      int d = hexDigit(c);
      if (d < 0) return std::nullopt;
      value = value * 16 + d;
    }
    if (g == 0) first = uint8_t(value);
    if (value != 0) allZero = false;
    if (g > 0) mac += ':';
    mac += kHexDigits[value >> 4];
    mac += kHexDigits[value & 0xf];
  }
  if ((first & 1) != 0 || allZero) return std::nullopt;
  return mac;
}

std::optional<std::string> ReverseName(const IPAddr& address) {
  if (!address.Is4()) return std::nullopt;
  std::array<uint8_t, 4> b = address.v4();
  return std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + "." +
         std::to_string(b[0]) + ".in-addr.arpa";
}

IPAddr CanonicalIP(const IPAddr& address) {
  if (!address.Is4In6()) return address;
  std::array<uint8_t, 16> b = address.v16();
  return IPAddr::V4(b[12], b[13], b[14], b[15]);
}

// --- Parsers ---

std::optional<std::string> parseRouteInterface(std::string_view routeOutput) {
  std::optional<std::string_view> name = firstKeyedLine(routeOutput, "interface:");
  if (!name || name->empty()) return std::nullopt;
  return std::string(*name);
}

std::optional<IPAddr> parseGatewayUnix(std::string_view routeOutput) {
  std::optional<std::string_view> text = firstKeyedLine(routeOutput, "gateway:");
  if (!text) return std::nullopt;
  return IPAddr::Parse(*text);
}

std::optional<IPAddr> firstLanIPv4(const std::vector<IPAddr>& interfaceAddresses) {
  for (const IPAddr& address : interfaceAddresses) {
    IPAddr a = address.Unmap();
    if (!a.Is4() || a.IsLinkLocalUnicast() || a.IsLoopback() || a.IsUnspecified()) continue;
    return a;
  }
  return std::nullopt;
}

NeighborTable parseARP(std::string_view arpText) {
  NeighborTable table;
  for (std::string_view line : SplitLines(arpText)) {
    std::optional<IPAddr> address;
    std::optional<std::string> mac;
    for (std::string_view raw : fieldsOf(line)) {
      std::string_view field = trimParens(raw);
      if (!address) address = IPAddr::Parse(field);
      if (!mac) mac = normalizeMAC(field);
    }
    if (!address || !mac) continue;
    if (address->IsMulticast()) continue;
    if (address->Is4() && address->v4()[3] == 255) continue;
    table[*address] = *mac;
  }
  return table;
}

Neighbors parseNeighbors(std::string_view arpText, std::string_view ndpText) {
  Neighbors result;
  result.Table = parseARP(arpText);
  std::set<std::string> seen;
  for (const auto& [address, mac] : result.Table) seen.insert(mac);
  for (std::string_view line : SplitLines(ndpText)) {
    std::vector<std::string_view> fields = fieldsOf(line);
    if (fields.size() < 2) continue;
    std::string_view host = fields[0].substr(0, fields[0].find('%'));
    std::optional<IPAddr> address = IPAddr::Parse(host);
    if (!address) continue;
    std::optional<std::string> mac = normalizeMAC(fields[1]);
    if (!mac) continue;
    if (line.find("permanent") != std::string_view::npos) continue;
    if (address->IsMulticast()) continue;
    // A router whose MAC came from the ARP table is still flagged.
    if (fields.size() >= 6 && fields[5].find('R') != std::string_view::npos) {
      result.Routers.insert(*mac);
    }
    if (!seen.insert(*mac).second) continue;
    result.Table[*address] = *mac;
  }
  return result;
}

std::string parseModelName(std::string_view profilerJson) {
  using json = nlohmann::json;
  json doc = json::parse(profilerJson, nullptr, false);
  if (!doc.is_object()) return kDefaultModelName;
  auto hardware = doc.find("SPHardwareDataType");
  if (hardware == doc.end() || !hardware->is_array() || hardware->empty()) return kDefaultModelName;
  const json& first = (*hardware)[0];
  if (!first.is_object()) return kDefaultModelName;
  auto name = first.find("machine_name");
  if (name == first.end() || !name->is_string()) return kDefaultModelName;
  std::string_view trimmed = TrimSpace(name->get_ref<const std::string&>());
  if (trimmed.empty() || trimmed.size() > kMaxModelBytes) return kDefaultModelName;
  return std::string(trimmed);
}

// --- Kernel tables ---

std::optional<KernelRoute> parseProcRoute(std::string_view text) {
  constexpr uint32_t kRouteUp = 0x1;
  std::optional<KernelRoute> best;
  uint32_t bestMetric = 0;
  std::vector<std::string_view> lines = SplitLines(text);
  for (size_t i = 1; i < lines.size(); i++) {  // the first line names the columns
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    std::vector<std::string_view> f = fieldsOf(lines[i]);
    if (f.size() < 8) continue;
    std::optional<uint32_t> destination = parseHex32(f[1]);
    std::optional<uint32_t> gateway = parseHex32(f[2]);
    std::optional<uint32_t> flags = parseHex32(f[3]);
    std::optional<uint32_t> mask = parseHex32(f[7]);
    char* end = nullptr;
    std::string metricText(f[6]);
    unsigned long metric = std::strtoul(metricText.c_str(), &end, 10);
    if (!destination || !gateway || !flags || !mask || end == metricText.c_str() || *end != 0) {
      continue;
    }
    if (*destination != 0 || *mask != 0 || (*flags & kRouteUp) == 0) continue;
    if (best && metric >= bestMetric) continue;
    KernelRoute route{std::string(f[0]), std::nullopt};
    if (*gateway != 0) {
      // The kernel prints the address as a number in host byte order.
      std::array<uint8_t, 4> bytes;
      std::memcpy(bytes.data(), &*gateway, 4);
      route.Gateway = IPAddr::V4(bytes);
    }
    best = route;
    bestMetric = uint32_t(metric);
  }
  return best;
}

std::optional<KernelRoute> parseProcIPv6Route(std::string_view text) {
  constexpr uint32_t kRouteUp = 0x1;
  constexpr uint32_t kRouteReject = 0x200;
  std::optional<KernelRoute> best;
  uint32_t bestMetric = 0;
  for (std::string_view line : SplitLines(text)) {
    // dest plen src splen nexthop metric refcnt use flags iface
    std::vector<std::string_view> f = fieldsOf(line);
    if (f.size() < 10) continue;
    std::array<uint8_t, 16> destination{}, nextHop{};
    std::optional<uint32_t> prefix = parseHex32(f[1]);
    std::optional<uint32_t> metric = parseHex32(f[5]);
    std::optional<uint32_t> flags = parseHex32(f[8]);
    if (!parseHexBytes(f[0], destination.data(), 16) || !parseHexBytes(f[4], nextHop.data(), 16) ||
        !prefix || !metric || !flags) {
      continue;
    }
    if (*prefix != 0 || destination != std::array<uint8_t, 16>{}) continue;
    if ((*flags & kRouteUp) == 0 || (*flags & kRouteReject) != 0 || f[9] == "lo") continue;
    if (best && *metric >= bestMetric) continue;
    KernelRoute route{std::string(f[9]), std::nullopt};
    if (nextHop != std::array<uint8_t, 16>{}) route.Gateway = IPAddr::V6(nextHop, f[9]);
    best = route;
    bestMetric = *metric;
  }
  return best;
}

std::string arpTextFromProc(std::string_view procArp) {
  constexpr uint32_t kComplete = 0x2;
  std::string text;
  std::vector<std::string_view> lines = SplitLines(procArp);
  for (size_t i = 1; i < lines.size(); i++) {  // the first line names the columns
    // IP address, HW type, Flags, HW address, Mask, Device
    std::vector<std::string_view> f = fieldsOf(lines[i]);
    if (f.size() < 6) continue;
    std::optional<uint32_t> flags = parseHex32(f[2]);
    if (!flags) continue;
    std::string hardware = (*flags & kComplete) != 0 ? std::string(f[3]) : "(incomplete)";
    text += "? (" + std::string(f[0]) + ") at " + hardware + " on " + std::string(f[5]) +
            " ifscope [ethernet]\n";
  }
  return text;
}

std::string ndpTextFromKernel(const std::vector<KernelNeighbor>& neighbors) {
  std::string text =
      "Neighbor                        Linklayer Address  Netif Expire    St Flgs Prbs\n";
  for (const KernelNeighbor& n : neighbors) {
    if (n.HardwareAddress.size() != 6) continue;
    text += n.Address.WithoutZone().String() + "%" + n.Interface + " " +
            macText(n.HardwareAddress) + " " + n.Interface + " " +
            (n.Permanent ? "permanent" : "23h59m59s") + " R " + (n.Router ? "R" : "") + "\n";
  }
  return text;
}

std::optional<std::vector<IPAddr>> InterfaceAddresses(std::string_view name) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  bool found = false;
  std::vector<IPAddr> addresses;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr || name != it->ifa_name) continue;
    found = true;
    if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr) continue;
    socklen_t len = it->ifa_addr->sa_family == AF_INET    ? sizeof(sockaddr_in)
                    : it->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                          : 0;
    if (len == 0) continue;
    if (std::optional<IPAddr> a = IPAddr::FromSockaddr(it->ifa_addr, len)) addresses.push_back(*a);
  }
  freeifaddrs(list);
  if (!found) return std::nullopt;
  return addresses;
}

void SendLocalNetworkProbe(const LocalNetworkProbe& probe) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_storage to{};
  socklen_t toLen = probe.Address.ToSockaddr(probe.Port, &to);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 && toLen != 0) {
    std::vector<uint8_t> query = BuildQuery(0, "_services._dns-sd._udp.local", 12);
    (void)sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), toLen);
  }
  close(fd);
}

// --- Sources ---

const std::string& NetInfoSource::computerModel() {
  std::call_once(modelOnce_, [this] { model_ = ReadModelName(); });
  return model_;
}

namespace {

class ToolNetInfo : public NetInfoSource {
 public:
  ToolNetInfo(Runner& runner, LocalNetworkProbe probe) : runner_(runner), probe_(probe) {}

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
    CommandText route = CommandOutput(runner_, kRoute, {"-n", "get", "default"});
    if (!route.Ok) return std::nullopt;
    return parseGatewayUnix(route.Out);
  }

  Neighbors GetNeighbors() override {
    std::string arp = RunIgnoringStatus(runner_, kArp, {"-an"});
    std::string ndp = RunIgnoringStatus(runner_, kNdp, {"-an"});
    return parseNeighbors(arp, ndp);
  }

  void RequestLocalNetworkAccess() override { SendLocalNetworkProbe(probe_); }

 protected:
  std::string ReadModelName() override {
    CommandText out = CommandOutput(runner_, kSystemProfiler, {"SPHardwareDataType", "-json"});
    if (!out.Ok) return kDefaultModelName;
    return parseModelName(out.Out);
  }

 private:
  Runner& runner_;
  LocalNetworkProbe probe_;
};

#if defined(__linux__)
// The IPv6 neighbour table through a netlink dump (it has no /proc form). Bounded: the socket
// gives up after two seconds without data.
std::vector<KernelNeighbor> netlinkNeighbors6() {
  std::vector<KernelNeighbor> neighbors;
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return neighbors;
  timeval timeout{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  struct {
    nlmsghdr header;
    ndmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETNEIGH;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ndm_family = AF_INET6;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    close(fd);
    return neighbors;
  }
  alignas(nlmsghdr) char buffer[32768];
  bool done = false;
  while (!done) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    size_t received = size_t(n);
    for (size_t offset = 0; offset + sizeof(nlmsghdr) <= received;) {
      nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buffer + offset);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > received - offset) break;
      offset += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) continue;
      const ndmsg* nd = static_cast<const ndmsg*>(NLMSG_DATA(h));
      if (nd->ndm_family != AF_INET6) continue;
      if (nd->ndm_state == NUD_NONE ||
          (nd->ndm_state & (NUD_INCOMPLETE | NUD_FAILED | NUD_NOARP)) != 0) {
        continue;
      }
      KernelNeighbor neighbor;
      neighbor.Router = (nd->ndm_flags & NTF_ROUTER) != 0;
      neighbor.Permanent = (nd->ndm_state & NUD_PERMANENT) != 0;
      char name[IF_NAMESIZE] = {};
      if (if_indextoname(unsigned(nd->ndm_ifindex), name) != nullptr) neighbor.Interface = name;
      int attrLen = int(h->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
      for (rtattr* a = reinterpret_cast<rtattr*>(const_cast<ndmsg*>(nd) + 1); RTA_OK(a, attrLen);
           a = RTA_NEXT(a, attrLen)) {
        const uint8_t* data = static_cast<const uint8_t*>(RTA_DATA(a));
        size_t size = RTA_PAYLOAD(a);
        if (a->rta_type == NDA_DST && size == 16) {
          std::array<uint8_t, 16> bytes;
          std::memcpy(bytes.data(), data, 16);
          neighbor.Address = IPAddr::V6(bytes);
        } else if (a->rta_type == NDA_LLADDR) {
          neighbor.HardwareAddress.assign(data, data + size);
        }
      }
      if (neighbor.Address.valid() && !neighbor.Interface.empty()) neighbors.push_back(neighbor);
    }
  }
  close(fd);
  return neighbors;
}
#else
std::vector<KernelNeighbor> netlinkNeighbors6() {
  return {};
}
#endif

class KernelNetInfo : public NetInfoSource {
 public:
  explicit KernelNetInfo(std::string procRoot) : procRoot_(std::move(procRoot)) {}

  std::optional<IPAddr> LanIP() override {
    std::optional<KernelRoute> route =
        parseProcRoute(ReadWholeFile(procRoot_ + "/net/route").value_or(""));
    if (!route)
      route = parseProcIPv6Route(ReadWholeFile(procRoot_ + "/net/ipv6_route").value_or(""));
    if (!route) return std::nullopt;
    std::optional<std::vector<IPAddr>> addresses = InterfaceAddresses(route->Interface);
    if (!addresses) return std::nullopt;
    return firstLanIPv4(*addresses);
  }

  // The IPv4 default gateway, as the routing tool reports it on the other platform.
  std::optional<IPAddr> Gateway() override {
    std::optional<KernelRoute> route =
        parseProcRoute(ReadWholeFile(procRoot_ + "/net/route").value_or(""));
    if (!route) return std::nullopt;
    return route->Gateway;
  }

  Neighbors GetNeighbors() override {
    return parseNeighbors(arpTextFromProc(ReadWholeFile(procRoot_ + "/net/arp").value_or("")),
                          ndpTextFromKernel(netlinkNeighbors6()));
  }

  void RequestLocalNetworkAccess() override {}

 protected:
  std::string ReadModelName() override { return kDefaultModelName; }

 private:
  std::string procRoot_;
};

}  // namespace

std::unique_ptr<NetInfoSource> NewToolNetInfo(Runner& runner, LocalNetworkProbe probe) {
  return std::make_unique<ToolNetInfo>(runner, probe);
}

std::unique_ptr<NetInfoSource> NewKernelNetInfo(std::string procRoot) {
  return std::make_unique<KernelNetInfo>(std::move(procRoot));
}

std::unique_ptr<NetInfoSource> NewPlatformNetInfo(Runner& runner) {
#if defined(__APPLE__)
  return NewToolNetInfo(runner);
#else
  (void)runner;
  return NewKernelNetInfo();
#endif
}

}  // namespace brelvane
