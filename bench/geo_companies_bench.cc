// Lookup costs of the country and company tables. Goals: Country and LookupCompany under 200 ns.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/tables/companies.h"
#include "core/tables/geo.h"

namespace brelvane {
namespace {

std::vector<IPAddr> publicAddresses(size_t count) {
  std::mt19937_64 random(42);
  std::vector<IPAddr> out;
  while (out.size() < count) {
    uint64_t bits = random();
    if (out.size() % 2 == 0) {
      out.push_back(IPAddr::V4(static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                               static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)));
    } else {
      std::array<uint8_t, 16> bytes{};
      bytes[0] = 0x20 | static_cast<uint8_t>(bits & 0x0f);  // 2000::/4, where the ranges are
      for (int i = 1; i < 16; ++i) bytes[i] = static_cast<uint8_t>(bits >> (4 * i));
      out.push_back(IPAddr::V6(bytes));
    }
  }
  return out;
}

void BM_Country(benchmark::State& state) {
  const auto addresses = publicAddresses(4096);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Country(addresses[i++ & 4095]));
  }
}
BENCHMARK(BM_Country);

// Names as the query log holds them: listed domains at several depths, and names with no company.
const std::vector<std::string> kNames = {
    "www.google-analytics.com", "stats.g.doubleclick.net", "connect.facebook.net",
    "app-measurement.com",      "api.example.org",         "a.b.c.d.example.com",
    "cdn.jsdelivr.net",         "www.apple.com",           "mail.yahoo.co.jp",
    "static.hotjar.com",        "printer.local",           "ocsp.digicert.com",
};

void BM_LookupCompany(benchmark::State& state) {
  LookupCompany("warm.up");  // decode the table outside the timed loop
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(LookupCompany(kNames[i++ % kNames.size()]));
  }
}
BENCHMARK(BM_LookupCompany);

void BM_CompanyMatches(benchmark::State& state) {
  LookupCompany("warm.up");
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CompanyMatches(kNames[i++ % kNames.size()], "google"));
  }
}
BENCHMARK(BM_CompanyMatches);

void BM_BaseDomain(benchmark::State& state) {
  BaseDomain("warm.up");
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(BaseDomain(kNames[i++ % kNames.size()]));
  }
}
BENCHMARK(BM_BaseDomain);

// What the first company lookup pays once.
void BM_DecodeCompanyTable(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(CompanyTable::Decode(BuiltinCompanyJSON()));
  }
}
BENCHMARK(BM_DecodeCompanyTable)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelvane

BENCHMARK_MAIN();
