// The Linux source of network information: the kernel's tables under /proc and a netlink dump
// of the IPv6 neighbours, turned into the tools' text forms and read by the shared parsers
// (netinfo.cc).
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/base/files.h"
#include "core/system/netinfo.h"

#if defined(__linux__)
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/time.h>

#include "core/base/netlink_linux.h"
#endif

namespace brelvane {

namespace {

#if defined(__linux__)
// The IPv6 neighbour table through a netlink dump (it has no /proc form). Bounded: the socket
// gives up after two seconds without data.
std::vector<KernelNeighbor> netlinkNeighbors6() {
  std::vector<KernelNeighbor> neighbors;
  // When no netlink socket opens, the empty list leaves GetNeighbors with the IPv4 ARP entries
  // only.
  const UniqueFd fd = OpenNetlink(NETLINK_ROUTE);
  if (fd.get() < 0) return neighbors;
  // One dump request for every IPv6 neighbour: a netlink header followed by an ndmsg. The zeroed
  // body leaves the interface index at 0, which asks for all interfaces.
  struct {
    nlmsghdr header;
    ndmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETNEIGH;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ndm_family = AF_INET6;
  if (!SendToKernel(fd.get(), &request, sizeof request)) return neighbors;
  // Aligned so the nlmsghdr casts below are aligned. A dump can arrive over several recv calls,
  // each holding several messages.
  alignas(nlmsghdr) char buffer[32768];
  bool done = false;
  while (!done) {
    // An error or the socket's timeout ends the dump early; whatever was gathered so far is still
    // returned.
    ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    size_t received = size_t(n);
    // Walks the messages in one datagram and stops once less than a header remains.
    for (size_t offset = 0; offset + sizeof(nlmsghdr) <= received;) {
      nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buffer + offset);
      // A length shorter than a header or running past the received bytes ends this datagram's
      // walk, so nothing is read outside the buffer.
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > received - offset) break;
      // Advanced before the type checks so that each continue below moves on to the next message.
      offset += NLMSG_ALIGN(h->nlmsg_len);
      // NLMSG_DONE ends the dump; an error message also ends it, returning what was already
      // collected.
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      // Skips other message types and any message too short to hold an ndmsg.
      if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) continue;
      const ndmsg* nd = static_cast<const ndmsg*>(NLMSG_DATA(h));
      if (nd->ndm_family != AF_INET6) continue;
      // Entries with no state, or that are incomplete, failed or NOARP, are skipped; only the
      // remaining states reach the table.
      if (nd->ndm_state == NUD_NONE ||
          (nd->ndm_state & (NUD_INCOMPLETE | NUD_FAILED | NUD_NOARP)) != 0) {
        continue;
      }
      KernelNeighbor neighbor;
      // The kernel's router flag is carried through the ndp text so that parseNeighbors can put
      // this MAC in Routers.
      neighbor.Router = (nd->ndm_flags & NTF_ROUTER) != 0;
      neighbor.Permanent = (nd->ndm_state & NUD_PERMANENT) != 0;
      char name[IF_NAMESIZE] = {};
      // If the interface has gone, the name stays empty and the entry is dropped below.
      if (if_indextoname(unsigned(nd->ndm_ifindex), name) != nullptr) neighbor.Interface = name;
      // The attribute bytes after the ndmsg; RTA_NEXT lowers attrLen as it walks, and RTA_OK stops
      // at the end or at a malformed attribute.
      int attrLen = int(h->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
      for (rtattr* a = reinterpret_cast<rtattr*>(const_cast<ndmsg*>(nd) + 1); RTA_OK(a, attrLen);
           a = RTA_NEXT(a, attrLen)) {
        const uint8_t* data = static_cast<const uint8_t*>(RTA_DATA(a));
        size_t size = RTA_PAYLOAD(a);
        // Only a 16-byte destination is taken; with any other size, Address stays invalid and the
        // entry is dropped.
        if (a->rta_type == NDA_DST && size == 16) {
          std::array<uint8_t, 16> bytes;
          std::memcpy(bytes.data(), data, 16);
          neighbor.Address = IPAddr::V6(bytes);
        } else if (a->rta_type == NDA_LLADDR) {
          // Copied at whatever length the kernel gives.
          neighbor.HardwareAddress.assign(data, data + size);
        }
      }
      // An entry needs both an address and an interface name; a missing hardware address alone
      // does not drop it.
      if (neighbor.Address.valid() && !neighbor.Interface.empty()) neighbors.push_back(neighbor);
    }
  }
  return neighbors;
}
#else
// Without netlink the kernel source still builds and serves the ARP table alone.
std::vector<KernelNeighbor> netlinkNeighbors6() {
  return {};
}
#endif

class KernelNetInfo : public NetInfoSource {
 public:
  explicit KernelNetInfo(std::string procRoot) : procRoot_(std::move(procRoot)) {}

  // The IPv4 default route names the interface, and the IPv6 default route is used only when there
  // is none. The answer is still that interface's first LAN IPv4, for example the first
  // non-link-local IPv4 address of "eth0".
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
    // Only the IPv4 table is read, with no IPv6 fallback; a default route without a next hop gives
    // nullopt.
    std::optional<KernelRoute> route =
        parseProcRoute(ReadWholeFile(procRoot_ + "/net/route").value_or(""));
    if (!route) return std::nullopt;
    return route->Gateway;
  }

  Neighbors GetNeighbors() override {
    // Both tables are rewritten as tool text, so the same rules apply on both platforms; for
    // example, an ndp line whose MAC already came from ARP adds nothing.
    return parseNeighbors(arpTextFromProc(ReadWholeFile(procRoot_ + "/net/arp").value_or("")),
                          ndpTextFromKernel(netlinkNeighbors6()));
  }

  // There is no local-network prompt on this platform.
  void RequestLocalNetworkAccess() override {}

 protected:
  // Fixed, and computerModel caches it after the first call anyway.
  std::string ReadModelName() override { return kDefaultModelName; }

 private:
  // Prefix of every table path, so tests can point it at a folder of prepared files.
  std::string procRoot_;
};

}  // namespace

std::unique_ptr<NetInfoSource> NewKernelNetInfo(std::string procRoot) {
  return std::make_unique<KernelNetInfo>(std::move(procRoot));
}

}  // namespace brelvane
