// The codec on the path of every query: rates of ParseQuery, the reply builders, ReplyMatches and
// CapTTLs on one core, and the allocations they make when the caller reuses its Question and
// reply buffer (the DNS handler's way of calling them).
//
//   wire_bench [iterations]     (default 5000000)

// The counting operator new below is paired with free() on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/dns/wire.h"

namespace {

std::atomic<long> allocations{0};

}  // namespace

void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace {

using brelvane::Question;

template <class F>
void measure(const char* what, long iterations, F&& body) {
  long before = allocations.load();
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < iterations; ++i) body(i);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long made = allocations.load() - before;
  std::printf("%-34s %8.1f M/s   %.3f allocations per call\n", what,
              static_cast<double>(iterations) / seconds / 1e6,
              static_cast<double>(made) / static_cast<double>(iterations));
}

// A typical forwarded reply: CNAME, two A records and an OPT record.
std::vector<uint8_t> typicalReply(const std::vector<uint8_t>& query) {
  std::vector<uint8_t> r(query);
  r[2] = 0x81;
  r[3] = 0x80;
  r[7] = 3;
  r[11] = 1;
  const uint8_t answers[] = {
      0xC0, 0x0C, 0,   5,   0,    1,    0,    0,    0x0E, 0x10, 0, 12,   4, 'e', 'd',  'g',  'e',
      3,    'c',  'd', 'n', 0xC0, 0x1A, 0xC0, 0x2D, 0,    1,    0, 1,    0, 0,   1,    0x2C, 0,
      4,    93,   184, 216, 34,   0xC0, 0x2D, 0,    1,    0,    1, 0,    0, 1,   0x2C, 0,    4,
      93,   184,  216, 35,  0,    0,    41,   0x10, 0,    0,    0, 0x80, 0, 0,   0};
  r.insert(r.end(), std::begin(answers), std::end(answers));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  long iterations = argc > 1 ? std::atol(argv[1]) : 5000000;
  if (iterations <= 0) iterations = 5000000;

  std::vector<uint8_t> query = brelvane::BuildQuery(0x2A2A, "Tracking.Ads.Example-Network.com", 1);
  std::vector<uint8_t> reply = typicalReply(query);
  Question question;
  std::vector<uint8_t> out;
  brelvane::ParseQuery(query, question);
  brelvane::BlockedReply(query, question, out);  // warm the reused storage
  std::vector<brelvane::IPAddr> addresses;
  brelvane::AnswerIPs(reply, addresses);

  long sink = 0;
  measure("ParseQuery (reused Question)", iterations,
          [&](long) { sink += brelvane::ParseQuery(query, question); });
  measure("BlockedReply (reused buffer)", iterations, [&](long) {
    brelvane::BlockedReply(query, question, out);
    sink += static_cast<long>(out.size());
  });
  measure("PageReply (reused buffer)", iterations, [&](long) {
    brelvane::PageReply(query, question, brelvane::IPAddr::V4(192, 168, 1, 2), out);
    sink += static_cast<long>(out.size());
  });
  measure("ReplyMatches", iterations,
          [&](long) { sink += brelvane::ReplyMatches(query, question, reply); });
  measure("CapTTLs", iterations, [&](long i) {
    brelvane::CapTTLs(reply, static_cast<uint32_t>(60 + (i & 1)));
    sink += reply[40];
  });
  measure("AnswerIPs (reused list)", iterations, [&](long) {
    brelvane::AnswerIPs(reply, addresses);
    sink += static_cast<long>(addresses.size());
  });
  measure("BlockedReply (new buffer)", iterations,
          [&](long) { sink += static_cast<long>(brelvane::BlockedReply(query, question).size()); });
  std::printf("(checksum %ld)\n", sink);
  return 0;
}
