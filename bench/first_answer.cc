// Measures start-up to the first blocked answer: sends an A query for <name> to <address>:<port>
// every 2 ms until a reply arrives whose answer is 0.0.0.0 or 127.0.0.1 (a blocked name), then
// prints the milliseconds since <start-epoch-ms>. Gives up after 60 s.
// usage: first_answer <address> <port> <name> <start-epoch-ms>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/base/clock.h"
#include "core/base/netaddr.h"
#include "core/dns/wire.h"

using namespace brelvane;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: first_answer <address> <port> <name> <start-epoch-ms>\n");
    return 2;
  }
  auto address = IPAddr::Parse(argv[1]);
  if (!address) return 2;
  uint16_t port = static_cast<uint16_t>(std::atoi(argv[2]));
  long long start = std::atoll(argv[4]);
  int fd = ::socket(address->Is4() ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
  sockaddr_storage ss;
  socklen_t len = address->ToSockaddr(port, &ss);
  ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  const IPAddr zero = IPAddr::V4(0, 0, 0, 0), page = IPAddr::V4(127, 0, 0, 1);
  std::vector<uint8_t> buf(4096);
  for (uint16_t id = 1; NowMS() - start < 60'000; ++id) {
    auto query = BuildQuery(id, argv[3], kTypeA);
    ::send(fd, query.data(), query.size(), 0);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2) > 0) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n > 0) {
        for (const IPAddr& ip : AnswerIPs(std::span<const uint8_t>(buf.data(), n))) {
          if (ip == zero || ip == page) {
            std::printf("%lld\n", NowMS() - start);
            return 0;
          }
        }
      }
    }
  }
  std::printf("timeout\n");
  return 1;
}
