// ParseList over a list of about 100 MB and 3 million lines in the forms real lists use: hosts
// lines, bare names and "||name^" rules, with comments and CRLF line ends mixed in.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <random>
#include <string>

#include "core/lists/lists.h"

namespace brelvane {
namespace {

std::string randomName(std::mt19937_64& rng) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789-";
  static constexpr const char* kTops[] = {"com", "net", "org", "io", "co.uk", "example"};
  std::string name;
  int labels = 2 + static_cast<int>(rng() % 2);
  for (int l = 0; l < labels; ++l) {
    int len = 4 + static_cast<int>(rng() % 9);
    for (int i = 0; i < len; ++i) name += kLetters[rng() % 26 + (i > 0 ? rng() % 11 : 0)];
    name += '.';
  }
  name += kTops[rng() % 6];
  return name;
}

double threadCPUSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// About 100 MB, about 33 bytes a line.
const std::string& sampleList() {
  static const std::string text = [] {
    std::mt19937_64 rng(42);
    std::string t;
    t.reserve(105'000'000);
    t += "# Title: benchmark list\n! Expires: 1 day\n";
    while (t.size() < 100'000'000) {
      switch (rng() % 10) {
        case 0: t += "||" + randomName(rng) + "^\n"; break;
        case 1: t += randomName(rng) + "\r\n"; break;
        case 2: t += "# " + randomName(rng) + "\n"; break;
        case 3: t += randomName(rng) + "\n"; break;
        default: t += "0.0.0.0 " + randomName(rng) + "\n"; break;
      }
    }
    return t;
  }();
  return text;
}

void BM_ParseList(benchmark::State& state) {
  const std::string& text = sampleList();
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  size_t names = 0;
  double cpuSeconds = 0;
  for (auto _ : state) {
    std::string copy = text;  // ParseList owns its text; the copy is not timed
    const double cpuStart = threadCPUSeconds();
    auto start = std::chrono::steady_clock::now();
    ParsedList list = ParseList(std::move(copy));
    auto end = std::chrono::steady_clock::now();
    cpuSeconds += threadCPUSeconds() - cpuStart;
    names = list.size();
    benchmark::DoNotOptimize(list.Domains().data());
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["names"] = static_cast<double>(names);
  // The parse's own CPU time, a steadier figure than the wall clock on a busy machine.
  state.counters["cpu_MB/s"] =
      static_cast<double>(state.iterations() * text.size()) / 1e6 / cpuSeconds;
}
BENCHMARK(BM_ParseList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReplaceInvalidUTF8Valid(benchmark::State& state) {
  const std::string& text = sampleList();
  for (auto _ : state) {
    std::string copy = text;
    auto start = std::chrono::steady_clock::now();
    std::string out = ReplaceInvalidUTF8(std::move(copy));
    auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(out.data());
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReplaceInvalidUTF8Valid)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace brelvane

BENCHMARK_MAIN();
