// A fast, dumb DNS resolver for load tests on loopback: every query gets one A record
// (192.0.2.1, TTL 300) copied onto its own question. One thread per core, SO_REUSEPORT.
// usage: fast_upstream <address> <port> [threads]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/base/netaddr.h"
#include "core/dns/wire.h"

namespace {

using namespace brelvane;

// Opens a UDP socket for the given address family and binds it to address:port. SO_REUSEPORT is
// set before bind, so every worker thread can bind its own socket to the same port and the kernel
// spreads incoming datagrams across them. A failed bind ends the whole process.
int bindReusePort(const IPAddr& address, uint16_t port) {
  int fd = ::socket(address.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // Asks for an 8 MiB receive buffer (8 << 20 bytes).
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_storage ss;
  socklen_t len = address.ToSockaddr(port, &ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  return fd;
}

// Answers datagrams on one socket forever. The buffers and the question are reused on every pass,
// so the loop does not allocate per query.
void serve(int fd) {
  std::vector<uint8_t> buf(4096);
  std::vector<uint8_t> out;
  Question q;
  while (true) {
    sockaddr_storage from;
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           &fromLen);
    // Errors and empty datagrams are skipped, and the loop waits for the next one.
    if (n <= 0) continue;
    std::span<const uint8_t> query(buf.data(), static_cast<size_t>(n));
    // A query that does not parse gets no reply at all.
    if (!ParseQuery(query, q)) continue;
    // The answer count is 1 only for A queries, matching the record appended below; other types
    // get a reply with no answers.
    wire_internal::replyHeader(query, kRcodeNoError, 1, q.Qtype == kTypeA ? 1 : 0, out);
    // Copies the question bytes verbatim, from the end of the header up to q.End.
    out.insert(out.end(), query.begin() + kHeaderSize, query.begin() + q.End);
    if (q.Qtype == kTypeA) {
      const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 1, 44, 0, 4, 192, 0, 2, 1};
      out.insert(out.end(), std::begin(rr), std::end(rr));
    }
    ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fast_upstream <address> <port> [threads]\n");
    return 2;
  }
  auto address = IPAddr::Parse(argv[1]);
  if (!address) {
    std::fprintf(stderr, "bad address\n");
    return 2;
  }
  uint16_t port = static_cast<uint16_t>(std::atoi(argv[2]));
  // An explicit 0 starts no workers, so main returns at once.
  unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3]))
                              : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) {
    int fd = bindReusePort(*address, port);
    workers.emplace_back(serve, fd);
  }
  // serve never returns, so these joins block until the process is killed.
  for (auto& w : workers) w.join();
}
