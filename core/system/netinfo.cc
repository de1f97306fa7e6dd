/*
 * Reads network facts from tool output and kernel tables: the default route's interface and
 * gateway, the neighbor tables that map addresses to MAC addresses, the computer's model name and
 * an interface's addresses. The pure helpers normalize MAC text and map addresses. arpTextFromProc
 * and ndpTextFromKernel rewrite kernel neighbor data as arp and ndp text, so parseARP and
 * parseNeighbors serve both sources, while parseProcRoute and parseProcIPv6Route pick the default
 * route from the /proc tables. NetInfoSource reads the model name once per object, and
 * NewPlatformNetInfo picks the tool-based source on Apple platforms and the kernel-based one
 * elsewhere.
 */
#include "core/system/netinfo.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/base/text.h"

namespace brelvane {

namespace {

// A trimmed model name longer than this falls back to kDefaultModelName.
constexpr size_t kMaxModelBytes = 40;

// Fields at runs of white space.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  // Leading, trailing and repeated spaces yield no empty fields; e.g. "  a  b " gives {a, b}.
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
  // Exactly two digits per byte with no separators; e.g. 16 bytes need 32 characters.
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
  // At most 8 digits after an optional 0x, so the value always fits in 32 bits.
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
    // Each byte without a leading zero: 0x0a prints as "a", so 00:0a:... becomes "0:a:...".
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
  // Splits at ':' or '-', counting separators apart from groups, so a doubled or trailing
  // separator leaves six groups but six separators and is refused.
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
    // One or two hex digits per group, each written back as two lower-case digits; e.g.
    // "0:1B:2:3:4:5" becomes "00:1b:02:03:04:05".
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
  // Bit 0 of the first byte marks a group address (multicast or broadcast); those and the all-zero
  // address are refused.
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
  // An "interface:" line with nothing after it counts as no interface.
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
    // Mapped addresses are unmapped first; link-local, loopback, unspecified and IPv6 addresses
    // are passed over, so the first remaining IPv4 in list order wins.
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
    // Any IPv4 whose last byte is 255 is skipped, whatever the network's mask.
    if (address->Is4() && address->v4()[3] == 255) continue;
    // A later line for the same address replaces the earlier one.
    table[*address] = *mac;
  }
  return table;
}

Neighbors parseNeighbors(std::string_view arpText, std::string_view ndpText) {
  Neighbors result;
  result.Table = parseARP(arpText);
  std::set<std::string> seen;
  // MACs already known through ARP, so an IPv6 neighbor adds no second entry for the same device.
  for (const auto& [address, mac] : result.Table) seen.insert(mac);
  for (std::string_view line : SplitLines(ndpText)) {
    std::vector<std::string_view> fields = fieldsOf(line);
    if (fields.size() < 2) continue;
    // The zone suffix, as in "fe80::1%en0", is cut before the address is parsed.
    std::string_view host = fields[0].substr(0, fields[0].find('%'));
    std::optional<IPAddr> address = IPAddr::Parse(host);
    if (!address) continue;
    std::optional<std::string> mac = normalizeMAC(fields[1]);
    if (!mac) continue;
    // Entries marked permanent are dropped, including those ndpTextFromKernel writes for permanent
    // kernel neighbors.
    if (line.find("permanent") != std::string_view::npos) continue;
    if (address->IsMulticast()) continue;
    // A router whose MAC came from the ARP table is still flagged.
    if (fields.size() >= 6 && fields[5].find('R') != std::string_view::npos) {
      result.Routers.insert(*mac);
    }
    // Only the first address per MAC enters the table, ARP's ahead of ndp's.
    if (!seen.insert(*mac).second) continue;
    result.Table[*address] = *mac;
  }
  return result;
}

std::string parseModelName(std::string_view profilerJson) {
  using json = nlohmann::json;
  // Anything other than {"SPHardwareDataType":[{"machine_name":"..."},...]} gives
  // kDefaultModelName; a parse error comes back as a discarded value, not an exception.
  json doc = json::parse(profilerJson, nullptr, false);
  if (!doc.is_object()) return kDefaultModelName;
  auto hardware = doc.find("SPHardwareDataType");
  if (hardware == doc.end() || !hardware->is_array() || hardware->empty()) return kDefaultModelName;
  const json& first = (*hardware)[0];
  if (!first.is_object()) return kDefaultModelName;
  auto name = first.find("machine_name");
  if (name == first.end() || !name->is_string()) return kDefaultModelName;
  std::string_view trimmed = TrimSpace(name->get_ref<const std::string&>());
  // An empty name, or one over 40 bytes after trimming, also falls back.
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
    // Only a default route (destination and mask both 0) that is up counts.
    if (*destination != 0 || *mask != 0 || (*flags & kRouteUp) == 0) continue;
    // Lowest metric wins and on a tie the earlier line stays; e.g. metrics 600, 100, 100 keep the
    // second line.
    if (best && metric >= bestMetric) continue;
    KernelRoute route{std::string(f[0]), std::nullopt};
    if (*gateway != 0) {
      // The kernel prints the address as a number in host byte order.
      std::array<uint8_t, 4> bytes;
      // Copying the number's bytes as stored gives the address back: on a little-endian machine
      // "0101A8C0" parses to 0x0101A8C0, stored as C0 A8 01 01, that is 192.168.1.1.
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
    // Only ::/0 counts, the destination compared as all 16 bytes.
    if (*prefix != 0 || destination != std::array<uint8_t, 16>{}) continue;
    // Reject routes (0x200) and routes on lo carry no traffic out and are skipped.
    if ((*flags & kRouteUp) == 0 || (*flags & kRouteReject) != 0 || f[9] == "lo") continue;
    // This table's metric is hex, unlike the decimal column of the IPv4 table; lowest wins, the
    // earlier line on ties.
    if (best && *metric >= bestMetric) continue;
    KernelRoute route{std::string(f[9]), std::nullopt};
    // An all-zero next hop means on-link, so no gateway; otherwise the gateway keeps the interface
    // as its zone, which link-local next hops need.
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
    // Flag 0x2 marks a completed entry; the others get "(incomplete)", which parseARP cannot read
    // as a MAC and so drops.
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
    // Only 6-byte hardware addresses, since normalizeMAC needs six groups.
    if (n.HardwareAddress.size() != 6) continue;
    // Fields match what parseNeighbors reads: address%interface first, the MAC second, and a sixth
    // field "R" only for routers; the expiry text keeps the column count.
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
    // found notes that the name exists even without a usable address, so such an interface yields
    // an empty list rather than nullopt.
    if (it->ifa_name == nullptr || name != it->ifa_name) continue;
    found = true;
    if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr) continue;
    // Only IPv4 and IPv6 entries are read; entries of other families, such as link-layer ones, are
    // skipped.
    socklen_t len = it->ifa_addr->sa_family == AF_INET    ? sizeof(sockaddr_in)
                    : it->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                          : 0;
    if (len == 0) continue;
    if (std::optional<IPAddr> a = IPAddr::FromSockaddr(it->ifa_addr, len)) addresses.push_back(*a);
  }
  // Freed on every path after the loop; the addresses kept were already converted into IPAddr
  // values.
  freeifaddrs(list);
  if (!found) return std::nullopt;
  return addresses;
}

// --- Sources ---

const std::string& NetInfoSource::computerModel() {
  // call_once makes concurrent first calls read the model once; later calls return the same stored
  // string.
  std::call_once(modelOnce_, [this] { model_ = ReadModelName(); });
  return model_;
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
