// The block-list index at the size of real use: resident memory per name, build time, and the rate
// of Filter::Check for names the lists do not hold (the common case on the DNS path), on one
// thread and on several, with the allocations made while checking counted.
//
//   filter_bench [names] [checks]     (defaults: 1000000 names, 20000000 checks)

#include <time.h>
#include <unistd.h>

// The counting operator new below is paired with free() on purpose; gcc cannot see that once the
// replaced operators are inlined into the library's containers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/dns/filter.h"

namespace {

std::atomic<long> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace brelvane;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of this thread, so that time the machine gives to other work does not count.
double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

long residentBytes() {
  long total = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &total, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

std::string randomLabel(std::mt19937_64& random, size_t shortest, size_t longest) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789-";
  size_t length = shortest + random() % (longest - shortest + 1);
  std::string label(length, 'a');
  for (size_t i = 0; i < length; ++i)
    label[i] = letters[random() % (i == 0 || i + 1 == length ? 36 : 37)];
  return label;
}

// Names shaped like block-list entries: a host label or two under a registered name.
std::string listLikeName(std::mt19937_64& random) {
  static const char* const tlds[] = {"com", "net", "org",  "io",  "co.uk",
                                     "de",  "ru",  "info", "xyz", "app"};
  std::string name;
  if (random() % 3 != 0) name = randomLabel(random, 2, 10) + ".";
  if (random() % 4 == 0) name += randomLabel(random, 2, 8) + ".";
  return name + randomLabel(random, 4, 14) + "." + tlds[random() % 10];
}

// A four-label name no list holds: the lists use only the letters, digits and "-", and this ends
// in ".lan" which no generated name does.
std::string fourLabelMiss(std::mt19937_64& random) {
  return randomLabel(random, 3, 8) + "." + randomLabel(random, 3, 8) + "." +
         randomLabel(random, 5, 12) + ".lan";
}

// Names laid out one after another in one buffer, as the names of arriving queries sit in their
// packets, so that reading them costs the benchmark no cache misses of its own.
struct NameSet {
  std::string bytes;
  std::vector<std::string_view> names;
  explicit NameSet(const std::vector<std::string>& from) {
    for (const auto& n : from) bytes += n;
    size_t at = 0;
    for (const auto& n : from) {
      names.push_back(std::string_view(bytes).substr(at, n.size()));
      at += n.size();
    }
  }
};

struct Rate {
  double perSecond = 0;
  long allocated = 0;
  size_t blocked = 0;
};

// The best of three runs, in CPU time: the machine may be busy with other work.
Rate checkRate(const Filter& filter, const NameSet& set, size_t checks) {
  Rate best;
  for (int run = 0; run < 3; ++run) {
    size_t blocked = 0;
    const long before = allocations.load();
    const double start = threadSeconds();
    for (size_t i = 0, at = 0; i < checks; ++i) {
      if (filter.Check(set.names[at]).IsBlocked()) ++blocked;
      if (++at == set.names.size()) at = 0;
    }
    const double rate = double(checks) / (threadSeconds() - start);
    const long allocated = allocations.load() - before;
    if (rate > best.perSecond) best = Rate{rate, allocated, blocked};
  }
  return best;
}

void reportChecks(const char* what, const Filter& filter, const NameSet& set, size_t checks) {
  const Rate rate = checkRate(filter, set, checks);
  std::printf("%-50s %7.2f M/s  (%.0f ns each, %ld allocations, %zu blocked)\n", what,
              rate.perSecond / 1e6, 1e9 / rate.perSecond, rate.allocated, rate.blocked);
}

void reportThreads(const char* what, const Filter& filter, const NameSet& set, size_t checks,
                   unsigned threads) {
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    std::vector<std::thread> workers;
    const size_t each = checks / threads;
    const auto start = Clock::now();
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        size_t blocked = 0;
        for (size_t i = 0, at = (t * 7919) % set.names.size(); i < each; ++i) {
          blocked += filter.Check(set.names[at]).IsBlocked();
          if (++at == set.names.size()) at = 0;
        }
        if (blocked == size_t(-1)) std::puts("");  // keeps the loop from being optimised away
      });
    }
    for (auto& w : workers) w.join();
    best = std::max(best, double(each * threads) / secondsSince(start));
  }
  std::printf("%s, %u threads at once (wall clock): %*s %7.2f M/s in all\n", what, threads,
              int(26 - std::strlen(what)), "", best / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  const size_t checks = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000000;

  std::mt19937_64 random(20261214);
  std::vector<std::string> names;
  names.reserve(count);
  {
    std::unordered_map<std::string, bool> seen;
    seen.reserve(count);
    while (names.size() < count) {
      std::string name = listLikeName(random);
      if (seen.emplace(name, true).second) names.push_back(std::move(name));
    }
  }
  std::vector<ListDomain> items;
  items.reserve(count);
  size_t nameBytes = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    items.push_back({names[i], i % 10 == 0});  // one in ten a wildcard, as in adblock-style lists
    nameBytes += names[i].size();
  }
  std::vector<std::string> misses, hotMisses, hits;
  for (size_t i = 0; i < 1000000; ++i) misses.push_back(fourLabelMiss(random));
  hotMisses.assign(misses.begin(), misses.begin() + 1000);
  for (size_t i = 0; i < 1000; ++i) hits.push_back(names[(i * 7919) % names.size()]);

  std::printf("names: %zu distinct, %.1f bytes long on average\n", count,
              double(nameBytes) / count);

  const long residentBefore = residentBytes();
  const auto buildStart = Clock::now();
  const double buildCpuStart = threadSeconds();
  auto index = NewListIndex();
  auto added = index->Add("ads", items);
  const double buildSeconds = secondsSince(buildStart);
  const double buildCpuSeconds = threadSeconds() - buildCpuStart;
  const long residentAfter = residentBytes();
  if (!added.ok() || index->Len() != count) {
    std::fprintf(stderr, "index build failed: %s (%zu names)\n", added.error().c_str(),
                 index->Len());
    return 1;
  }
  std::printf("index build: %.3f s (%.3f s of CPU time)\n", buildSeconds, buildCpuSeconds);
  std::printf("index resident memory: %.1f MB, %.1f bytes per name\n",
              (residentAfter - residentBefore) / 1e6,
              double(residentAfter - residentBefore) / count);

  Filter filter(index);
  const NameSet hot(hotMisses), cold(misses), listed(hits);
  reportChecks("miss, 4 labels, 1,000 names over and over:", filter, hot, checks);
  reportChecks("miss, 4 labels, 1,000,000 different names:", filter, cold, checks);
  reportChecks("hit, list name \"ads\":", filter, listed, checks);

  RuleTable rules;
  for (int i = 0; i < 200; ++i)
    rules.emplace("rule" + std::to_string(i) + ".example", RuleKind::Block);
  filter.SetRules(rules);
  reportChecks("miss, 4 labels, 1,000 names, 200 user rules:", filter, hot, checks);
  reportChecks("miss, 4 labels, 1,000,000 names, 200 user rules:", filter, cold, checks);
  filter.SetRules({});

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned threads : {2u, 4u, cores})
    reportThreads("miss, 1,000 names", filter, hot, checks, threads);
  reportThreads("miss, 1,000,000 names", filter, cold, checks, cores);

  // The baseline the index is measured against: a node-based map from name to entry.
  {
    const long before = residentBytes();
    const auto start = Clock::now();
    std::unordered_map<std::string, uint32_t> map;
    for (size_t i = 0; i < names.size(); ++i) map.emplace(names[i], uint32_t(i & 0xFFFF));
    const double seconds = secondsSince(start);
    std::printf("for comparison, unordered_map<string, uint32_t>: %.3f s, %.1f bytes per name\n",
                seconds, double(residentBytes() - before) / count);
  }
  return 0;
}
