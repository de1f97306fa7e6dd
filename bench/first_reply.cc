// Measures start-up to the interface's first reply: waits for the address line in <log-file>, then
// calls "status" through it as the page does (a session, then a signed call) every 5 ms until one
// is answered, and prints the milliseconds since <start-epoch-ms>. Gives up after 10 s.
// usage: first_reply <log-file> <start-epoch-ms>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/base/clock.h"
#include "core/base/files.h"
#include "tests/fakes/page_client.h"

using namespace brelvane;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: first_reply <log-file> <start-epoch-ms>\n");
    return 2;
  }
  const long long start = std::atoll(argv[2]);
  std::optional<fakes::InterfaceAddress> address;
  while (NowMS() - start < 10'000) {
    if (!address) {
      if (auto text = ReadWholeFile(argv[1])) address = fakes::FindInterfaceAddress(*text);
    }
    if (address) {
      auto reply = fakes::PageClient(*address).Call("status");
      if (reply.ok() && reply->contains("reply")) {
        std::printf("%lld\n", NowMS() - start);
        return 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("timeout\n");
  return 1;
}
