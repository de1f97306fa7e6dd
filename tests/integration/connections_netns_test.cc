// The monitor over the Linux socket-table source, end to end, with traffic to an address that is
// not loopback. A child process moves into a network namespace of its own (nothing there reaches
// any other machine), gives its loopback interface the extra address 10.200.0.1, talks to itself
// over it and runs monitor passes; the parent checks what the passes reported.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/services/connections/conn_source_linux.h"
#include "core/services/connections/connections.h"

namespace brelvane {
namespace {

constexpr int kSkipped = 77;
constexpr const char* kAddress = "10.200.0.1";
constexpr size_t kUp = 10'000;
constexpr size_t kDown = 3'000;

bool writeFile(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// A network namespace of our own: directly when we may, else inside a user namespace.
bool enterOwnNetwork() {
  if (::unshare(CLONE_NEWNET) == 0) return true;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  writeFile("/proc/self/setgroups", "deny");
  return writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

bool configureLoopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ifreq alias{};
  std::strcpy(alias.ifr_name, "lo:1");
  auto* address = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  address->sin_family = AF_INET;
  ::inet_pton(AF_INET, kAddress, &address->sin_addr);
  ok = ok && ::ioctl(fd, SIOCSIFADDR, &alias) == 0;
  ::close(fd);
  return ok;
}

class RecordingSink : public ConnectionSink {
 public:
  std::ostringstream out;
  std::optional<std::string> HostForIP(const IPAddr& address) override {
    if (address.String() == kAddress) return "peer.example";
    return std::nullopt;
  }
  void NoteAppSeen(const std::string& app, const std::optional<std::string>& host) override {
    out << "seen " << app << " " << host.value_or("-") << "\n";
  }
  Result<void> RecordConnections(const std::vector<ConnDelta>& deltas, int64_t) override {
    for (const ConnDelta& d : deltas) {
      out << "delta " << d.App << " " << d.IsSystem << " " << d.Proto << " " << d.IP << " "
          << d.Incoming << " " << d.Host.value_or("-") << " " << d.BytesIn << " " << d.BytesOut
          << "\n";
    }
    return Ok();
  }
  void SetOpenPorts(std::vector<OpenPort> ports) override {
    for (const OpenPort& p : ports) out << "port " << p.App << " " << p.Port << "\n";
  }
  bool IsPaused() override { return false; }
  bool IsBlocked(const std::string& name) override { return name == "peer.example"; }
  void SetStillConnected(std::vector<StillConnected> apps) override {
    for (const StillConnected& s : apps) out << "still " << s.App << " " << s.Host << "\n";
  }
};

void moveBytes(int from, int to, size_t count) {
  std::string bytes(count, 'x');
  size_t sent = 0;
  size_t got = 0;
  while (got < count) {
    if (sent < count) {
      const ssize_t n =
          ::send(from, bytes.data() + sent, count - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    const ssize_t n = ::recv(to, bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (n > 0) got += static_cast<size_t>(n);
  }
}

// Runs in the child; prints what the monitor reported, or exits kSkipped.
int runInOwnNetwork(int report) {
  if (!enterOwnNetwork() || !configureLoopback()) return kSkipped;

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, kAddress, &address.sin_addr);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 4) != 0) {
    return 2;
  }
  socklen_t length = sizeof(address);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 3;
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (server < 0) return 4;

  auto source = NewLinuxConnectionSource();
  RecordingSink sink;
  ManualClock clock;
  ConnectionMonitor monitor(*source, sink, clock);
  sink.out << "pass\n";
  if (!monitor.Pass()) return 5;
  moveBytes(client, server, kUp);
  moveBytes(server, client, kDown);
  sink.out << "pass\n";
  if (!monitor.Pass()) return 6;

  sink.out << "listening " << ntohs(address.sin_port) << "\n";
  const std::string text = sink.out.str();
  if (::write(report, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 7;
  return 0;
}

TEST(ConnectionMonitorLinux, RecordsTrafficToAnAddressOffLoopback) {
  int pipes[2];
  ASSERT_EQ(::pipe2(pipes, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipes[0]);
    ::_exit(runInOwnNetwork(pipes[1]));
  }
  ::close(pipes[1]);

  std::string report;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{pipes[0], POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = ::read(pipes[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    report.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipes[0]);
  // The pipe closes a moment before the child can be waited for.
  int status = 0;
  pid_t waited = 0;
  while ((waited = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (waited == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child did not finish";
  }
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkipped) GTEST_SKIP() << "no network namespace of our own here";
  ASSERT_EQ(WEXITSTATUS(status), 0) << report;

  // The report's passes, each a list of lines (the order of sockets within a pass is the
  // kernel's).
  std::vector<std::vector<std::string>> passes;
  std::string listening;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line == "pass") {
      passes.emplace_back();
    } else if (line.starts_with("listening ")) {
      listening = line.substr(10);
    } else if (!passes.empty()) {
      passes.back().push_back(line);
    }
  }
  ASSERT_EQ(passes.size(), 2u) << report;
  const auto has = [](const std::vector<std::string>& pass, const std::string& line) {
    return std::find(pass.begin(), pass.end(), line) != pass.end();
  };
  // The monitoring process is the program itself here: its own sockets carry the application's
  // name rather than its executable's.
  const std::string app = kOwnApplicationName;
  const std::string up = std::to_string(kUp);
  const std::string down = std::to_string(kDown);

  // First pass: both ends once with 0 bytes (the accepted end incoming), nobody noted as seen.
  EXPECT_TRUE(has(passes[0], "delta " + app + " 0 TCP 10.200.0.1 0 peer.example 0 0")) << report;
  EXPECT_TRUE(has(passes[0], "delta " + app + " 0 TCP 10.200.0.1 1 peer.example 0 0")) << report;
  EXPECT_TRUE(has(passes[0], "port " + app + " " + listening)) << report;
  EXPECT_TRUE(has(passes[0], "still " + app + " peer.example")) << report;
  EXPECT_EQ(std::count_if(passes[0].begin(), passes[0].end(),
                          [](const std::string& l) { return l.starts_with("seen "); }),
            0)
      << report;

  // Second pass: the bytes each end moved; the test program is no system application.
  EXPECT_TRUE(
      has(passes[1], "delta " + app + " 0 TCP 10.200.0.1 0 peer.example " + down + " " + up))
      << report;
  EXPECT_TRUE(
      has(passes[1], "delta " + app + " 0 TCP 10.200.0.1 1 peer.example " + up + " " + down))
      << report;
  EXPECT_TRUE(has(passes[1], "seen " + app + " peer.example")) << report;
}

}  // namespace
}  // namespace brelvane
