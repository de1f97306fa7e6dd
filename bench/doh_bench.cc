// 1,000 concurrent encrypted lookups against the local DNS-over-HTTPS server, in a few rounds:
// how many connections the server saw, how many lookups failed, and how long a burst took.
// The 1,000 calling threads are made once and released together each round, as the DNS
// service's handler threads would be.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/upstream/doh.h"
#include "tests/fakes/fake_doh_server.h"

int main(int argc, char** argv) {
  using namespace brelvane;
  using Clock = std::chrono::steady_clock;
  // The number of concurrent lookups may be given as the first argument; values below 1, including
  // non-numbers that atoi turns into 0, become 1.
  const int kLookups = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  constexpr int kRounds = 5;

  fakes::TestCA ca({"1.1.1.1"}, {});
  fakes::FakeDohServer server(ca);
  ManualClock clock;
  Doh doh(DohOptions{&clock, {server.Address(), ca.CaFile()}});
  const std::vector<IPAddr> upstreams = {*IPAddr::Parse("1.1.1.1")};

  std::atomic<int> errors{0};
  std::vector<double> latencies(kLookups);
  // Counts every worker plus the main thread; each round crosses it twice, once to start all
  // lookups together and once when all have finished.
  std::barrier sync(kLookups + 1);
  std::vector<std::thread> threads;
  threads.reserve(kLookups);
  for (int i = 0; i < kLookups; ++i) {
    threads.emplace_back([&, i] {
      // The first two bytes carry i, so each thread's query differs and a reply must repeat them
      // to count as correct.
      const std::vector<uint8_t> query = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i),
                                          0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                          1, 'x', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
      for (int round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();
        auto start = Clock::now();
        // Each lookup's deadline is kDohRequestMS after its own start.
        auto reply = doh.Query({}, start + std::chrono::milliseconds(kDohRequestMS), query, upstreams);
        latencies[i] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!reply || (*reply)[0] != query[0] || (*reply)[1] != query[1]) ++errors;
        sync.arrive_and_wait();
      }
    });
  }
  int totalErrors = 0;
  for (int round = 1; round <= kRounds; ++round) {
    // Reset before the start barrier, while no worker is counting yet.
    errors = 0;
    sync.arrive_and_wait();
    auto start = Clock::now();
    sync.arrive_and_wait();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Read after the second barrier, when every worker has written its latency for this round.
    std::vector<double> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    // With 1,000 lookups, p50 is the 501st smallest latency and p99 the 991st.
    std::printf(
        "round %d: %d concurrent lookups in %.1f ms (%.0f/s), errors %d, latency p50 %.1f ms "
        "p99 %.1f ms, server connections so far %d\n",
        round, kLookups, ms, kLookups / ms * 1000, errors.load(), sorted[kLookups / 2],
        sorted[kLookups * 99 / 100], server.Connections());
    totalErrors += errors.load();
  }
  for (auto& t : threads) t.join();
  std::printf("total: %d lookups, %d errors, %d connection(s), %d requests at the server\n",
              kLookups * kRounds, totalErrors, server.Connections(), server.Requests());
  // Succeeds only when no lookup failed and the server saw a single connection, so every lookup of
  // every round shared it.
  return totalErrors == 0 && server.Connections() == 1 ? 0 : 1;
}
