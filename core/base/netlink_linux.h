// The few steps every netlink reader takes (Linux only): a socket whose receives give up, a
// request sent to the kernel, and the test that a received message lies whole in the buffer.
#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstddef>

#include "core/base/unique_fd.h"

namespace brelvane {

// A netlink socket of `protocol` (NETLINK_ROUTE, NETLINK_SOCK_DIAG, ...). The kernel answers at
// once; the two-second receive limit only guards against an answer that never ends. Holds -1,
// with errno set, when the socket could not be made.
inline UniqueFd OpenNetlink(int protocol) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol));
  timeval limit{2, 0};
  if (fd.get() >= 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Sends one request to the kernel; false, with errno set, when it could not.
inline bool SendToKernel(int fd, const void* request, size_t size) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, request, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0;
}

// NLMSG_OK without its comparison of the unsigned length with an int, which clang reports.
inline bool WholeNetlinkMessage(const nlmsghdr* header, int remaining) {
  return remaining >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
         header->nlmsg_len <= static_cast<unsigned>(remaining);
}

}  // namespace brelvane
