/*
 * Sends one DNS query to plain resolvers over UDP or TCP and returns the first reply that answers
 * it. forward walks the resolvers in order and calls forwardUDP or forwardTCP for each. Each
 * attempt opens a fresh non-blocking, close-on-exec socket through openSocket, and UniqueFd closes
 * it on every return. UDP reads datagrams until one matches or the wait ends. TCP sends one
 * length-prefixed frame and reads one framed reply, which forward then checks with ReplyMatches.
 */
#include "core/upstream/upstream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/unique_fd.h"
#include "core/net/socket_io.h"

namespace brelvane {
namespace {

// The family follows the resolver's address: AF_INET for IPv4, AF_INET6 otherwise. Non-blocking
// matters because every wait below goes through waitReady against a deadline instead of blocking
// in a call.
int openSocket(const Resolver& resolver, int type) {
  int family = resolver.ip.Is4() ? AF_INET : AF_INET6;
  return ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

}  // namespace

std::optional<std::vector<uint8_t>> forward(std::span<const uint8_t> message,
                                            const Question& question,
                                            std::span<const Resolver> resolvers, bool tcp,
                                            int udpWaitMS) {
  for (const Resolver& resolver : resolvers) {
    std::optional<std::vector<uint8_t>> reply =
        tcp ? forwardTCP(message, resolver) : forwardUDP(message, resolver, question, udpWaitMS);
    // forwardTCP returns any framed reply unchecked, so the match is tested here. A resolver that
    // fails or answers something else just moves the loop on to the next one.
    if (reply && ReplyMatches(message, question, *reply)) return reply;
  }
  // An empty resolver list, or no matching reply from any resolver, gives nothing.
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> forwardUDP(std::span<const uint8_t> message,
                                               const Resolver& resolver, const Question& question,
                                               int waitMS) {
  if (!resolver.ip.valid()) return std::nullopt;
  const UniqueFd s(openSocket(resolver, SOCK_DGRAM));
  if (s.get() < 0) return std::nullopt;
  sockaddr_storage to;
  socklen_t toLen = resolver.ip.ToSockaddr(resolver.port, &to);
  // Connecting the UDP socket makes the kernel accept datagrams only from this resolver and report
  // ICMP errors on later calls, which the error branch below relies on.
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), toLen) != 0) return std::nullopt;
  // A short send counts as failure, because a datagram is sent whole or not at all.
  if (::send(s.get(), message.data(), message.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(message.size())) {
    return std::nullopt;
  }
  // The wait is measured from the send. With waitMS 1800 and a send at steady 10 000, every poll
  // shares the deadline 11 800, so replies that don't match never extend it.
  const int64_t deadline = steadyMS() + waitMS;
  std::vector<uint8_t> buffer;
  while (waitReady(s.get(), POLLIN, deadline)) {
    // The next datagram's whole length, read without taking it: each of up to a thousand
    // handlers then holds a buffer the size of its reply rather than of the largest datagram.
    ssize_t size = ::recv(s.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC);
    // A peeked length of 0 is an empty datagram. The buffer is emptied and the zero-length recv
    // still consumes the datagram, so the loop cannot spin on it.
    if (size >= 0) {
      buffer.resize(static_cast<size_t>(size));
      size = ::recv(s.get(), buffer.data(), buffer.size(), 0);
    }
    if (size < 0) {
      // A spurious wake-up or an interrupted call goes back to waiting against the same deadline.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return std::nullopt;  // for example a port-unreachable report from the resolver
    }
    buffer.resize(static_cast<size_t>(size));
    // A datagram that answers another query is dropped and reading goes on, so a stray reply does
    // not end the exchange.
    if (ReplyMatches(message, question, buffer)) return buffer;
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> forwardTCP(std::span<const uint8_t> message,
                                               const Resolver& resolver) {
  // The two-byte length prefix holds at most 65 535, so a longer message cannot be framed.
  if (!resolver.ip.valid() || message.size() > 65'535) return std::nullopt;
  const UniqueFd s(openSocket(resolver, SOCK_STREAM));
  if (s.get() < 0) return std::nullopt;
  sockaddr_storage to;
  socklen_t toLen = resolver.ip.ToSockaddr(resolver.port, &to);
  // A non-blocking connect normally fails with EINPROGRESS. The socket turns writable when the
  // handshake ends, and SO_ERROR tells whether it succeeded. An immediate success skips the wait.
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), toLen) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    if (!waitReady(s.get(), POLLOUT, steadyMS() + kTcpConnectMS)) return std::nullopt;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      return std::nullopt;
    }
  }
  // The write and the whole reply share one 4000 ms deadline that starts after the connect.
  const int64_t deadline = steadyMS() + kTcpExchangeMS;
  std::vector<uint8_t> frame(2 + message.size());
  // Big-endian length: a 300-byte message gives the prefix bytes 0x01 0x2C.
  frame[0] = static_cast<uint8_t>(message.size() >> 8);
  frame[1] = static_cast<uint8_t>(message.size());
  std::memcpy(frame.data() + 2, message.data(), message.size());
  if (!writeFull(s.get(), frame.data(), frame.size(), deadline)) return std::nullopt;
  uint8_t prefix[2];
  if (!readFull(s.get(), prefix, 2, deadline)) return std::nullopt;
  // The reply's size comes from the prefix, 0 to 65 535. A zero prefix gives an empty reply,
  // returned without a further read.
  std::vector<uint8_t> reply(static_cast<size_t>(prefix[0] << 8 | prefix[1]));
  if (!reply.empty() && !readFull(s.get(), reply.data(), reply.size(), deadline)) {
    return std::nullopt;
  }
  return reply;
}

}  // namespace brelvane
