// CPU time of one connection-monitor pass over 2,000 sockets (goal: under 20 ms).
//   1. the tool's output for 2,000 sockets of 200 processes, parsed, tracked, named and handed
//      to a sink that keeps what it gets (a steady pass: counters moved, path cache warm);
//   2. on Linux, the kernel socket-table source with 2,000 real loopback sockets of this process
//      (1,000 connections), read and passed the same way.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/services/connections/connections.h"
#include "core/services/connections/nettop_macos.h"

#ifdef __linux__
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/services/connections/conn_source_linux.h"
#endif

namespace {

using namespace brelvane;

// The tool-output test spreads kSockets over kProcesses, 10 sockets each; the kernel test opens
// kSockets descriptors as kSockets / 2 loopback connections.
constexpr int kSockets = 2000;
constexpr int kProcesses = 200;
// Timed passes per test; an untimed pass before them primes the monitor.
constexpr int kRounds = 50;

struct Figures {
  std::vector<double> samples;
  void Add(double ms) { samples.push_back(ms); }
  // Sorts the samples and takes the upper middle one: of 50 samples, index 25. Returns 0 when
  // there are none.
  double Median() {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[samples.size() / 2];
  }
  double Worst() { return samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end()); }
};

// CPU time of the calling thread only, so other threads and time spent waiting do not count.
double cpuMS() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Builds the tool's text for one round: a header, then per process a line naming pid 1000 + p
// followed by its 10 socket lines. Every third socket is IPv6, and the byte counters grow with
// round so each pass sees moved counters (round 2, socket 7: 2007 in, 1007 out).
std::string nettopText(int round) {
  std::string text = ",interface,state,bytes_in,bytes_out,\n";
  for (int p = 0; p < kProcesses; ++p) {
    text += "Process Helper, " + std::to_string(p) + "." + std::to_string(1000 + p) + ",,,,,\n";
    for (int s = 0; s < kSockets / kProcesses; ++s) {
      const int n = p * (kSockets / kProcesses) + s;
      const bool v6 = n % 3 == 0;
      std::string name = v6 ? "tcp6 2001:db8::5." + std::to_string(40000 + n) +
                                  "<->2001:db8:1::" + std::to_string(n % 500 + 1) + ".443"
                            : "tcp4 192.168.1.5:" + std::to_string(40000 + n) + "<->203.0." +
                                  std::to_string(n % 200) + "." + std::to_string(n % 250 + 1) +
                                  ":443";
      // Every 50th socket is a listener, overriding the address chosen above, so socket 0 listens
      // although 0 % 3 puts it among the IPv6 ones.
      if (n % 50 == 0) name = "tcp4 *:" + std::to_string(8000 + n) + "<->*:*";
      const char* state = n % 50 == 0 ? "Listen" : "Established";
      text += name + ",en0," + state + "," + std::to_string(1000 * round + n) + "," +
              std::to_string(500 * round + n) + ",\n";
    }
  }
  return text;
}

class TextSource : public ConnectionSource {
 public:
  std::string text;
  // Parses whatever text was set last, so each pass sees the round the loop prepared.
  Result<ConnSnapshot> Read() override { return ParseNettop(text); }
  // The pids match the process lines of nettopText, and the paths repeat across 40 app bundles.
  ProcessPathTable ProcessPaths() override {
    ProcessPathTable table;
    for (int p = 0; p < kProcesses; ++p) {
      table[1000 + p] = "/Applications/App " + std::to_string(p % 40) +
                        ".app/Contents/MacOS/Process Helper " + std::to_string(p);
    }
    return table;
  }
};

class KeepingSink : public ConnectionSink {
 public:
  size_t deltas = 0;
  size_t seen = 0;
  // Names only addresses whose fourth byte is odd, so roughly half the lookups find no name.
  std::optional<std::string> HostForIP(const IPAddr& address) override {
    if (address.bytes()[3] % 2 == 0) return std::nullopt;
    return "host" + std::to_string(address.bytes()[3]) + ".example.com";
  }
  void NoteAppSeen(const std::string&, const std::optional<std::string>&) override { ++seen; }
  Result<void> RecordConnections(const std::vector<ConnDelta>& list, int64_t) override {
    deltas += list.size();
    return Ok();
  }
  void SetOpenPorts(std::vector<OpenPort>) override {}
  bool IsPaused() override { return false; }
  // Names whose length is a multiple of 7 count as blocked, so the blocked path is exercised too.
  bool IsBlocked(const std::string& name) override { return name.size() % 7 == 0; }
  void SetStillConnected(std::vector<StillConnected>) override {}
};

void benchToolOutput() {
  TextSource source;
  KeepingSink sink;
  ManualClock clock;
  ConnectionMonitor monitor(source, sink, clock);
  source.text = nettopText(0);
  monitor.Pass();  // primes the tracker and the path cache

  Figures figures;
  for (int round = 1; round <= kRounds; ++round) {
    source.text = nettopText(round);
    const double start = cpuMS();
    monitor.Pass();
    figures.Add(cpuMS() - start);
  }
  // deltas includes the priming pass, hence the division by kRounds + 1.
  std::printf("tool output, %d sockets: median %.2f ms CPU per pass (worst %.2f ms), %zu deltas\n",
              kSockets, figures.Median(), figures.Worst(), sink.deltas / (kRounds + 1));
}

#ifdef __linux__
void benchKernelSource() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Each connection takes two descriptors here, so 2,000 sockets can exceed a lower soft limit;
  // the raised value never passes the hard limit.
  if (limit.rlim_cur < 4096) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  // The port stays 0, so the kernel picks one; getsockname reads it back for connect.
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  listen(listener, 1024);
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  std::vector<int> fds;
  for (int i = 0; i < kSockets / 2; ++i) {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 ||
        connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      std::printf("kernel source: stopped at %d connections\n", i);
      if (client >= 0) close(client);
      break;
    }
    // Accepting each connection right away keeps the listen backlog from filling; a failed accept
    // leaves just the client end open.
    const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    fds.push_back(client);
    if (accepted >= 0) fds.push_back(accepted);
  }

  auto source = NewLinuxConnectionSource();
  KeepingSink sink;
  ManualClock clock;
  ConnectionMonitor monitor(*source, sink, clock);
  // Primes the monitor so the timed passes see only known sockets.
  monitor.Pass();
  // A separate table read, only to count rows for the printout.
  auto rows = KernelSocketTable().Read();
  const size_t rowCount = rows.ok() ? rows->size() : 0;

  Figures warm;
  for (int round = 0; round < kRounds; ++round) {
    const double start = cpuMS();
    monitor.Pass();
    warm.Add(cpuMS() - start);
  }
  std::printf("kernel source, %zu owned socket rows: median %.2f ms CPU per pass (worst %.2f ms)\n",
              rowCount, warm.Median(), warm.Worst());

  // Every socket new: owners looked up in every process's open files.
  Figures cold;
  for (int round = 0; round < kRounds; ++round) {
    const double start = cpuMS();
    // A new table each round remembers no owners, so each socket's owner is searched for again.
    KernelSocketTable table;
    (void)table.Read();
    cold.Add(cpuMS() - start);
  }
  std::printf(
      "kernel source, first reading (every owner looked for): median %.2f ms CPU "
      "(worst %.2f ms)\n",
      cold.Median(), cold.Worst());
  for (int fd : fds) close(fd);
  close(listener);
}
#endif

}  // namespace

int main() {
  benchToolOutput();
#ifdef __linux__
  benchKernelSource();
#endif
  return 0;
}
