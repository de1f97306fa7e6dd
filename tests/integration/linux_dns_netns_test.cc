// The resolv.conf setup and the systemd-resolved drop-in on this machine's real paths, inside
// private mount and network namespaces: a child process puts an overlay over /etc (so nothing
// reaches the machine's own files; a bind mount over resolv.conf alone would make the rename
// fail), brings loopback up with one more address (without a non-loopback address getaddrinfo
// with AI_ADDRCONFIG never asks DNS), answers DNS on 127.0.0.1:53 itself, and checks that the
// system resolver asks it once protection is applied and that the file comes back byte for byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/system/dns_setup.h"
#include "core/system/linux_dns.h"
#include "core/system/resolv_conf.h"
#include "core/system/sysdns.h"
#include "tests/fakes/memory_settings.h"
#include "tests/fakes/scripted_runner.h"

namespace brelvane {
namespace {

constexpr int kSkipped = 77;
constexpr const char* kOriginal =
    "# written by the test\nsearch example.test\nnameserver 192.0.2.1\n"
    "options timeout:1 attempts:1\n";

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// Private mounts and network, with /etc under an overlay whose upper layer lives in memory.
bool enterPrivateEtc(const std::string& scratch) {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (mount("none", scratch.c_str(), "tmpfs", 0, nullptr) != 0) return false;
  mkdir((scratch + "/upper").c_str(), 0755);
  mkdir((scratch + "/work").c_str(), 0755);
  const std::string options =
      "lowerdir=/etc,upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
  return mount("overlay", "/etc", "overlay", 0, options.c_str()) == 0;
}

bool configureLoopback() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ifreq alias{};
  std::strcpy(alias.ifr_name, "lo:1");
  auto* address = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  address->sin_family = AF_INET;
  inet_pton(AF_INET, "10.200.0.2", &address->sin_addr);
  ok = ok && ioctl(fd, SIOCSIFADDR, &alias) == 0;
  close(fd);
  return ok;
}

// Answers every A question on 127.0.0.1:53 with 0.0.0.0 and remembers the names asked.
class TinyDnsServer {
 public:
  bool Start() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return false;
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  ~TinyDnsServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 17) continue;
      std::string name;
      size_t at = 12;
      while (at < size_t(n) && q[at] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(q) + at + 1, q[at]);
        at += q[at] + 1;
      }
      const size_t questionEnd = at + 5;
      if (questionEnd > size_t(n)) continue;
      {
        std::lock_guard lock(mu_);
        names_.push_back(name);
      }
      std::string reply(reinterpret_cast<char*>(q), questionEnd);
      reply[2] = char(0x81);
      reply[3] = char(0x80);
      reply[6] = 0;
      reply[7] = 1;  // one answer
      reply[8] = reply[9] = reply[10] = reply[11] = 0;
      reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x00\x00\x00\x00", 16);
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }

  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> names_;
};

std::string lookup(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return "(no answer)";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return text;
}

bool isMountPoint(const std::string& path) {
  std::istringstream mounts(readText("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == path) return true;
  }
  return false;
}

// The checks, in the child; every failure is one line of the result.
std::string runChecks(const std::string& scratch) {
  std::ostringstream failures;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) failures << what << "\n";
  };
  if (!enterPrivateEtc(scratch) || !configureLoopback()) _exit(kSkipped);

  unlink("/etc/resolv.conf");
  expect(writeText("/etc/resolv.conf", kOriginal), "resolv.conf could not be written");
  chmod("/etc/resolv.conf", 0644);
  TinyDnsServer server;
  expect(server.Start(), "the DNS server could not listen on 127.0.0.1:53");

  fakes::ScriptedRunner tools;  // a plain file needs no tool; any call is a fault
  SysDnsOptions options = NativeSysDnsOptions();
  // Only /etc is private here: root's kept bytes go to the scratch folder.
  options.linuxPaths.resolvConfKept = scratch + "/kept/resolv.conf.orig";
  SysDns dns(tools, SystemClock(), options);
  fakes::MemorySettings store;

  expect(dns.Support().Setup == ResolverSetup::ResolvConf, "not seen as a plain resolv.conf");
  Result<void> applied = dns.Apply(store, {}, false);
  expect(applied.ok(), "apply: " + (applied.ok() ? "" : applied.error()));
  expect(readText("/etc/resolv.conf") ==
             "# written by the test\nsearch example.test\nnameserver 127.0.0.1\n"
             "options timeout:1 attempts:1\n",
         "applied file: " + readText("/etc/resolv.conf"));
  const std::string answer = lookup("ads.blocked.example");
  expect(answer == "0.0.0.0", "getaddrinfo answered " + answer);
  bool asked = false;
  for (const std::string& name : server.Names()) asked |= name == "ads.blocked.example";
  expect(asked, "the system resolver did not ask 127.0.0.1");

  // The safety net's put-back (root's helper copy) does the same as the program's restore.
  Result<std::string> file = RootResolverFile(options.linuxPaths);
  expect(file.ok() && *file == "/etc/resolv.conf", "root's resolver file");
  expect(PutResolvConfBack(*file, options.linuxPaths.resolvConfKept, {}).ok(), "put back");
  expect(readText("/etc/resolv.conf") == kOriginal,
         "the put-back left: " + readText("/etc/resolv.conf"));
  applied = dns.Apply(store, {}, false);
  expect(applied.ok(), "second apply");

  Result<void> restored = dns.Restore(store, false);
  expect(restored.ok(), "restore: " + (restored.ok() ? "" : restored.error()));
  expect(readText("/etc/resolv.conf") == kOriginal,
         "restored file: " + readText("/etc/resolv.conf"));

  // A resolv.conf that is a mount point (as in containers) cannot be renamed over: it is
  // rewritten in place and stays mounted. The container's file is longer than the applied one,
  // so an old tail left after the new content would show.
  const std::string mounted = scratch + "/mounted-resolv.conf";
  const std::string container = std::string(kOriginal) + "nameserver 8.8.8.8\n";
  writeText(mounted, container);
  expect(mount(mounted.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0,
         "bind mount over resolv.conf");
  applied = dns.Apply(store, {}, false);
  expect(applied.ok(), "apply on a mount point: " + (applied.ok() ? "" : applied.error()));
  expect(readText(mounted) ==
             "# written by the test\nsearch example.test\nnameserver 127.0.0.1\n"
             "options timeout:1 attempts:1\n",
         "the mounted file after apply: " + readText(mounted));
  expect(isMountPoint("/etc/resolv.conf"), "resolv.conf is no longer a mount point");
  restored = dns.Restore(store, false);
  expect(restored.ok(), "restore on a mount point");
  expect(readText(mounted) == container, "mounted file after restore: " + readText(mounted));
  umount("/etc/resolv.conf");

  // systemd-resolved's drop-in lands in the real folder and goes away again.
  tools.On("systemctl --no-ask-password restart systemd-resolved.service", {});
  expect(SetResolvedDropIn(tools, options.linuxPaths, uint16_t(5354)).ok(), "drop-in written");
  expect(readText("/etc/systemd/resolved.conf.d/zz-brelvane.conf") == ResolvedDropIn(5354),
         "drop-in text");
  expect(SetResolvedDropIn(tools, options.linuxPaths, std::nullopt).ok(), "drop-in removed");
  expect(access("/etc/systemd/resolved.conf.d/zz-brelvane.conf", F_OK) != 0, "drop-in still there");
  expect(tools.Lines().size() == 2, "tools run: " + std::to_string(tools.Lines().size()));
  return failures.str();
}

TEST(LinuxDnsNetns, PlainResolvConfAndDropInOnTheRealPathsInPrivate) {
  char pattern[] = "/tmp/brelvane-netns-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string scratch = pattern;  // the child mounts its own memory file system here
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    std::string failures = runChecks(scratch);
    if (write(pipeFds[1], failures.data(), failures.size()) < 0) _exit(2);
    _exit(0);
  }
  close(pipeFds[1]);
  std::string failures;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) failures.append(buffer, size_t(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  rmdir(scratch.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipped) {
    GTEST_SKIP() << "private mount and network namespaces are not available here";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace brelvane
