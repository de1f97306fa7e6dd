/*
 * Runs a loopback DNS server on one port for both UDP and TCP, each served by its own thread that
 * polls its socket and passes every query to the responder. The UDP thread can park queries in
 * held_ while holding_ is set, and Release answers them later from the calling thread. Both
 * threads check stopping_ between 100 ms polls; the destructor sets it and shuts the sockets down
 * before joining. AnswerA and Silent build responders, the first by echoing the query's question
 * and appending one A record.
 */
#include "tests/fakes/fake_upstream.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/dns/wire.h"

namespace brelvane::testing {
namespace {

// Loops because one recv may return fewer bytes than asked; false on error, on the receive timeout
// set by tcpLoop, or when the peer closes first (n == 0).
bool recvAll(int fd, uint8_t* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, data + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// UDP is bound first (fixedPort 0 lets the kernel choose), then TCP is bound on the port UDP got;
// when TCP cannot take it, both sockets are dropped and a new attempt starts. When no attempt of
// the 50 succeeds, port_ stays 0, which ok() reports.
FakeUpstream::FakeUpstream(IPAddr address, Responder responder, uint16_t fixedPort)
    : address_(std::move(address)), responder_(std::move(responder)) {
  const int family = address_.Is4() ? AF_INET : AF_INET6;
  // Find one port free for both transports.
  for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
    int u = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    socklen_t len = address_.ToSockaddr(fixedPort, &ss);
    if (::bind(u, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ::close(u);
      continue;
    }
    // Reads back the port actually bound, since with fixedPort 0 it is known only after bind.
    sockaddr_storage bound;
    socklen_t blen = sizeof bound;
    ::getsockname(u, reinterpret_cast<sockaddr*>(&bound), &blen);
    uint16_t port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    int t = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    len = address_.ToSockaddr(port, &ss);
    // SO_REUSEADDR above lets this bind succeed on a port still held by an earlier, closed
    // connection.
    if (::bind(t, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(t, 64) != 0) {
      ::close(u);
      ::close(t);
      continue;
    }
    // Room for a burst of a thousand queries, so the count of received queries is exact (the
    // forced size needs root, as the tests on port 53 have; elsewhere the default stays).
    int size = 4 << 20;
    ::setsockopt(u, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    udpFd_ = u;
    tcpFd_ = t;
    port_ = port;
  }
  udpThread_ = std::thread([this] { udpLoop(); });
  tcpThread_ = std::thread([this] { tcpLoop(); });
}

// stopping_ is set before the shutdowns so a loop that wakes from them leaves at its next check;
// the threads are joined before the sockets are closed so neither uses a closed descriptor.
FakeUpstream::~FakeUpstream() {
  stopping_ = true;
  ::shutdown(udpFd_, SHUT_RDWR);
  ::shutdown(tcpFd_, SHUT_RDWR);
  udpThread_.join();
  tcpThread_.join();
  ::close(udpFd_);
  ::close(tcpFd_);
}

void FakeUpstream::udpLoop() {
  // 65,535 bytes holds any UDP datagram.
  std::vector<uint8_t> buf(65'535);
  while (!stopping_) {
    pollfd p{udpFd_, POLLIN, 0};
    // The 100 ms timeout bounds how long the loop takes to notice stopping_.
    if (::poll(&p, 1, 100) <= 0) continue;
    sockaddr_storage from;
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(udpFd_, buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) continue;
    std::span<const uint8_t> query(buf.data(), static_cast<size_t>(n));
    {
      // The count and the holding_ test share one lock with Release, so each counted query is
      // either held and answered by Release or answered here, never both.
      std::lock_guard lock(heldMu_);
      udpQueries_.fetch_add(1);
      if (holding_) {
        held_.push_back({std::vector<uint8_t>(query.begin(), query.end()), from, fromLen});
        continue;
      }
    }
    answerUDP(query, from, fromLen);
  }
}

void FakeUpstream::answerUDP(std::span<const uint8_t> query, const sockaddr_storage& from,
                             socklen_t fromLen) {
  auto reply = responder_(query, false);
  if (reply) {
    ::sendto(udpFd_, reply->data(), reply->size(), 0, reinterpret_cast<const sockaddr*>(&from),
             fromLen);
  }
}

void FakeUpstream::Hold() {
  std::lock_guard lock(heldMu_);
  holding_ = true;
}

void FakeUpstream::Release() {
  std::vector<HeldQuery> held;
  {
    std::lock_guard lock(heldMu_);
    holding_ = false;
    // The held list is taken out under the lock and answered outside it, so the UDP thread is not
    // blocked while the responder runs.
    held.swap(held_);
  }
  for (const HeldQuery& h : held) answerUDP(h.query, h.from, h.fromLen);
}

void FakeUpstream::tcpLoop() {
  while (!stopping_) {
    pollfd p{tcpFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(tcpFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // TCP connections are served one at a time on this thread, so the 5 s receive timeout bounds
    // how long one stalled client can keep the others waiting.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t prefix[2];
    if (recvAll(fd, prefix, 2)) {
      // The two-byte prefix is the query length, high byte first: bytes 0x01 0x2c give a 300-byte
      // query.
      std::vector<uint8_t> query(static_cast<size_t>(prefix[0] << 8 | prefix[1]));
      if (recvAll(fd, query.data(), query.size())) {
        tcpQueries_.fetch_add(1);
        auto reply = responder_(query, true);
        if (reply) {
          // The reply gets the same two-byte length prefix; a 300-byte reply starts with 0x01
          // 0x2c.
          std::vector<uint8_t> frame{static_cast<uint8_t>(reply->size() >> 8),
                                     static_cast<uint8_t>(reply->size())};
          frame.insert(frame.end(), reply->begin(), reply->end());
          ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        } else {
          // Silence: hold the connection until the client gives up.
          uint8_t byte;
          ::recv(fd, &byte, 1, 0);
        }
      }
    }
    ::close(fd);
  }
}

FakeUpstream::Responder FakeUpstream::Silent() {
  return [](std::span<const uint8_t>, bool) -> std::optional<std::vector<uint8_t>> {
    return std::nullopt;
  };
}

FakeUpstream::Responder FakeUpstream::AnswerA(IPAddr answer, uint32_t ttl) {
  return
      [answer, ttl](std::span<const uint8_t> query, bool) -> std::optional<std::vector<uint8_t>> {
        Question q;
        if (!ParseQuery(query, q)) return std::nullopt;
        std::vector<uint8_t> out;
        wire_internal::replyHeader(query, kRcodeNoError, 1, 1, out);
        // Copies the question section, from the end of the header up to q.End, so the answer
        // repeats the question.
        out.insert(out.end(), query.begin() + kHeaderSize, query.begin() + q.End);
        const auto a = answer.Unmap().v4();
        // The TTL goes in high byte first: ttl 300 gives 0, 0, 1, 44.
        const uint8_t rr[] = {0xc0,
                              0x0c,
                              0,
                              1,
                              0,
                              1,
                              static_cast<uint8_t>(ttl >> 24),
                              static_cast<uint8_t>(ttl >> 16),
                              static_cast<uint8_t>(ttl >> 8),
                              static_cast<uint8_t>(ttl),
                              0,
                              4,
                              a[0],
                              a[1],
                              a[2],
                              a[3]};
        out.insert(out.end(), std::begin(rr), std::end(rr));
        return out;
      };
}

}  // namespace brelvane::testing
