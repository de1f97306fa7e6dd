/*
 * Reads socket owners from the kernel's socket table over a netlink sock_diag socket, and decides
 * from them whether one user alone serves a loopback UDP port. ReadUdpSocketOwners dumps every UDP
 * socket of both families through ask, which builds one request, collects an OwnedSocket per
 * answer message and maps kernel errors to results. OnlyUserServesLoopbackPort only filters such a
 * list, and TcpSocketOwner looks up one exact connection. Off Linux both readers fail as
 * Unsupported.
 */
#include "core/system/socket_owner.h"

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/base/netlink_linux.h"
#endif

#include <cerrno>
#include <cstring>

#include "core/base/system_error.h"
#include "core/base/unique_fd.h"

namespace brelvane {

bool OnlyUserServesLoopbackPort(const std::vector<OwnedSocket>& udp, uint16_t port, uint32_t uid) {
  const IPAddr loopback = IPAddr::V4(127, 0, 0, 1);
  bool any = false;
  for (const OwnedSocket& socket : udp) {
    if (socket.Local.Port != port) continue;
    const IPAddr local = socket.Local.Address.Unmap();
    // Unmap turns an IPv4-mapped IPv6 bind into plain IPv4; an unspecified IPv6 bind reaches IPv4
    // unless it is IPv6-only.
    const bool reachesIPv4 = local.Is4() || (local.IsUnspecified() && !socket.V6Only);
    if (!reachesIPv4 || !(local == loopback || local.IsUnspecified())) continue;
    if (socket.Uid != uid) return false;
    any = true;
  }
  return any;
}

#if defined(__linux__)

namespace {

constexpr size_t kReceiveBytes = 32 * 1024;

// Copies 4 bytes for IPv4 or 16 for IPv6; an IPv4 address fills only the first word, and the
// others keep the zeroes of the zero-initialised request.
void putAddress(const IPAddr& address, __be32 words[4]) {
  std::memcpy(words, address.bytes(), address.size());
}

// Whether an IPv6 socket's message says it takes IPv6 only (its INET_DIAG_SKV6ONLY attribute).
// An IPv6 socket without the attribute counts as taking IPv4 too.
bool v6Only(const nlmsghdr* header) {
  const auto* attribute = reinterpret_cast<const rtattr*>(
      static_cast<const char*>(NLMSG_DATA(header)) + NLMSG_ALIGN(sizeof(inet_diag_msg)));
  // The attributes follow the fixed inet_diag_msg; this is the byte count left for them.
  int remaining = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
  for (; RTA_OK(attribute, remaining); attribute = RTA_NEXT(attribute, remaining)) {
    if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1) {
      return *static_cast<const uint8_t*>(RTA_DATA(attribute)) != 0;
    }
  }
  return false;
}

// Sends one request and appends each socket of the answer; NotFound when the kernel has none.
Result<void> ask(const inet_diag_req_v2& request, bool dump, std::vector<OwnedSocket>& out) {
  const UniqueFd link = OpenNetlink(NETLINK_SOCK_DIAG);
  if (link.get() < 0) return SystemError("socket table");
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  // One struct carries both header and request, so its size is the whole message length.
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  message.header.nlmsg_seq = 1;
  message.request = request;
  if (!SendToKernel(link.get(), &message, sizeof message)) {
    return SystemError("socket table request");
  }
  std::vector<char> buffer(kReceiveBytes);
  return ReceiveNetlink(
      link.get(), buffer, "socket table",
      [&](const nlmsghdr* header) -> std::optional<Result<void>> {
        // A dump ends with NLMSG_DONE; an error message with code 0 is the kernel's
        // acknowledgement.
        if (header->nlmsg_type == NLMSG_DONE) return Ok();
        if (header->nlmsg_type == NLMSG_ERROR) {
          const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
          if (error->error == 0) return Ok();
          // -ENOENT becomes NotFound so a missing connection differs from a failed read.
          if (error->error == -ENOENT) return Fail(ErrorKind::NotFound, "no such socket");
          errno = -error->error;
          return SystemError("socket table");
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          // nullopt keeps reading: other message types and messages too short to hold
          // inet_diag_msg are skipped.
          return std::nullopt;
        }
        inet_diag_msg msg;
        std::memcpy(&msg, NLMSG_DATA(header), sizeof msg);
        // A socket without an inode is an orphan: its program closed it (a connection that is
        // ending or in TIME_WAIT), and the kernel names root as its owner. It is nobody's.
        if (msg.idiag_inode == 0) return dump ? std::nullopt : std::optional<Result<void>>(Ok());
        out.push_back(OwnedSocket{{IPAddr::FromFamilyBytes(msg.idiag_family, msg.id.idiag_src),
                                   ntohs(msg.id.idiag_sport)},
                                  {IPAddr::FromFamilyBytes(msg.idiag_family, msg.id.idiag_dst),
                                   ntohs(msg.id.idiag_dport)},
                                  msg.idiag_uid,
                                  v6Only(header)});
        // A single lookup stops at its first socket.
        if (!dump) return Ok();
        return std::nullopt;
      });
}

}  // namespace

Result<std::vector<OwnedSocket>> ReadUdpSocketOwners() {
  std::vector<OwnedSocket> sockets;
  // The first failing family returns its error, and sockets already gathered are dropped.
  for (uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
    inet_diag_req_v2 request{};
    request.sdiag_family = family;
    request.sdiag_protocol = IPPROTO_UDP;
    // Every state bit set, so sockets in any state are listed.
    request.idiag_states = ~0u;
    BV_RETURN_IF_ERROR(ask(request, true, sockets));
  }
  return sockets;
}

Result<uint32_t> TcpSocketOwner(const SocketEnd& self, const SocketEnd& peer) {
  const IPAddr own = self.Address.Unmap();
  const IPAddr other = peer.Address.Unmap();
  // Both ends must be one family after unmapping; anything else is refused as Invalid.
  if (own.Is4() != other.Is4() || !(own.Is4() || own.Is6())) {
    return Fail(ErrorKind::Invalid, "the two ends are of different families");
  }
  inet_diag_req_v2 request{};
  request.sdiag_family = own.Is4() ? AF_INET : AF_INET6;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  request.id.idiag_sport = htons(self.Port);
  request.id.idiag_dport = htons(peer.Port);
  putAddress(own, request.id.idiag_src);
  putAddress(other, request.id.idiag_dst);
  // Without a cookie the kernel matches the connection by its addresses and ports.
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::vector<OwnedSocket> found;
  BV_RETURN_IF_ERROR(ask(request, false, found));
  if (found.empty()) return Fail(ErrorKind::NotFound, "no such socket");
  return found.front().Uid;
}

#else

Result<std::vector<OwnedSocket>> ReadUdpSocketOwners() {
  return Fail(ErrorKind::Unsupported, "no socket table here");
}

Result<uint32_t> TcpSocketOwner(const SocketEnd&, const SocketEnd&) {
  return Fail(ErrorKind::Unsupported, "no socket table here");
}

#endif

}  // namespace brelvane
