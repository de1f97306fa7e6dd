// The few steps every netlink reader takes (Linux only): a socket whose receives give up, a
// request sent to the kernel, the test that a received message lies whole in the buffer, and the
// loop that receives an answer message by message.
#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.h"
#include "core/base/system_error.h"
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

// Receives the kernel's answer into `buffer`, handing each whole message to `onMessage`, which
// returns nullopt to go on or the reading's result to stop there. A failed receive (the socket's
// limit included) or a closed socket fails, named after `what`.
template <class OnMessage>
Result<void> ReceiveNetlink(int fd, std::span<char> buffer, std::string_view what,
                            OnMessage&& onMessage) {
  while (true) {
    const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0) return SystemError(std::string(what) + " read");
    if (received == 0) return Fail(ErrorKind::Io, std::string(what) + " read: connection closed");
    int remaining = static_cast<int>(received);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
         WholeNetlinkMessage(header, remaining); header = NLMSG_NEXT(header, remaining)) {
      if (std::optional<Result<void>> done = onMessage(header)) return std::move(*done);
    }
  }
}

}  // namespace brelvane
