// The safety-net scripts run for real under /bin/sh, with the fake networksetup and launchctl
// programs standing in for the system's, a DNS responder on loopback for the healthy case and a
// closed loopback port for the silent one.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "core/system/rescue_macos.h"
#include "core/system/runner.h"
#include "tests/fakes/fake_tools.h"

extern char** environ;

namespace brelvane {
namespace {

namespace fs = std::filesystem;
using fakes::FakeService;
using fakes::FakeWorld;
using ::testing::ElementsAre;
using Servers = std::vector<std::string>;

// Reads back the port the kernel gave a socket bound to port 0; the value is only meaningful if
// the socket is bound.
uint16_t boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

int loopbackUdpSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

// Answers every query on 127.0.0.1 with a name error, as the DNS handler answers the probe name,
// and keeps the question names it saw.
class Responder {
 public:
  // fd_ is initialised before thread_ because thread_ is declared last, so the serving thread
  // starts only after the socket, stop_, mu_ and names_ all exist.
  Responder() : fd_(loopbackUdpSocket()), thread_([this] { serve(); }) {}
  // Setting stop_ ends serve() within one 50 ms poll, so the join waits at most about that long
  // before the socket is closed.
  ~Responder() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return boundPort(fd_); }
  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  // Each reply is the query itself with two header bits changed, so counts and question stay as
  // sent and the reply carries no answers.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      uint8_t buffer[512];
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      ssize_t n =
          recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      // Anything shorter than the 12-byte DNS header is dropped unanswered and unrecorded.
      if (n < 12) continue;
      remember(buffer, size_t(n));
      buffer[2] |= 0x80;                            // a response
      buffer[3] = uint8_t((buffer[3] & 0xf0) | 3);  // NXDOMAIN
      sendto(fd_, buffer, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }
  // Walks the length-prefixed labels after the header; the i + m[i] < n check stops at a label
  // that would run past the packet, so a truncated name is kept as far as it goes.
  void remember(const uint8_t* m, size_t n) {
    std::string name;
    for (size_t i = 12; i < n && m[i] != 0 && i + m[i] < n; i += m[i] + 1) {
      if (!name.empty()) name += ".";
      name.append(reinterpret_cast<const char*>(m + i + 1), m[i]);
    }
    std::lock_guard lock(mu_);
    names_.push_back(name);
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> names_;
  // Declared last so it is constructed last; see the constructor.
  std::thread thread_;
};

// A loopback port where nothing listens, so the probe is refused at once.
uint16_t closedPort() {
  // Bind then close frees the port, leaving a loopback port with nobody on it, unless something
  // else takes it meanwhile.
  int fd = loopbackUdpSocket();
  uint16_t port = boundPort(fd);
  close(fd);
  return port;
}

// The relaunched application runs in the background; give it a moment under a loaded machine.
std::string readWhenThere(const std::string& path) {
  // Waits up to 200 × 50 ms = 10 s; if the file never appears the read yields an empty string.
  for (int i = 0; i < 200 && !fs::exists(path); i++) usleep(50'000);
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text, fs::perms perms) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  // Permissions are set after writing, so an executable script is never run half-written by this
  // helper.
  fs::permissions(path, perms);
}

// What the script restores: two adapters with servers and one saved with none. A single quote in
// this name and in the executable's folder has to pass through the generated /bin/sh text.
const std::vector<Adapter> kSaved = {
    {"Bob's iPhone", {}}, {"Other", {"9.9.9.9"}}, {"Wi-Fi", {"192.168.1.1", "1.1.1.1"}}};

class RescueScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp returns on a skip, so the test body is not run either.
    for (const char* tool : {"/usr/bin/dig", "/usr/bin/pgrep", "/usr/bin/head", "/usr/bin/tail",
                             "/usr/bin/grep", "/usr/bin/id", "/bin/rm"}) {
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
    }
    char pattern[] = "/tmp/brelvane-rescue-XXXXXX";
    root_ = mkdtemp(pattern);
    tools_ = root_ + "/tools";
    fs::create_directories(tools_);
    // The fake networksetup and launchctl find their state in this folder.
    setenv(fakes::kFakeToolsDirEnv, tools_.c_str(), 1);

    FakeWorld world;
    world.Services = {{"Wi-Fi", true, {"127.0.0.1"}},
                      {"Bob's iPhone", true, {"127.0.0.1", "::1"}},
                      {"Ethernet", true, {"127.0.0.1"}},  // pointing here, nothing saved
                      {"Other", true, {"8.8.8.8", "127.0.0.1"}},
                      {"Bluetooth PAN", false, {"127.0.0.1"}}};
    // Marks the rescue agent as loaded, so a bootout has something to remove.
    world.Loaded = {"gui/" + std::to_string(getuid()) + "/" + kRescueLabel};
    ASSERT_TRUE(fakes::SaveFakeWorld(tools_, world));

    config_.Exe = root_ + "/Brelvane's App/brelvane";
    config_.Networksetup = FAKE_NETWORKSETUP;
    config_.Launchctl = FAKE_LAUNCHCTL;
    config_.WaitSeconds = 1;
    config_.Script = root_ + "/support/rescue.sh";
    config_.Plist = root_ + "/LaunchAgents/app.brelvane.rescue.plist";
    // A process name nothing runs under, so the script sees no running copy and relaunches.
    config_.Process = "bv-not-running";
    // The stand-in application only notes how it was started.
    writeFile(config_.Exe, "#!/bin/sh\necho \"$@\" >> " + shQuote(launchedPath()) + "\n",
              fs::perms::owner_all);
    writeFile(config_.Plist, RescuePlist(config_.Script),
              fs::perms::owner_read | fs::perms::owner_write);
    writeFile(loginItemPath(), "login item", fs::perms::owner_read | fs::perms::owner_write);
  }

  void TearDown() override {
    unsetenv(fakes::kFakeToolsDirEnv);
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::string launchedPath() const { return root_ + "/launched"; }
  std::string loginItemPath() const { return root_ + "/LaunchAgents/Brelvane.plist"; }

  // Writes the text as config_.Script, the same path the plist names, before running it.
  ToolRun runScript(const std::string& text) {
    writeFile(config_.Script, text, fs::perms::owner_all);
    return SystemRunner().Exec(ToolCall{"/bin/sh", {config_.Script}, false, 60'000});
  }
  // The script is generated from the whole config, so any config_ change made earlier in a test is
  // in it.
  ToolRun runUserScript(uint16_t port) {
    config_.Port = port;
    return runScript(RescueScript(config_, kSaved));
  }

  FakeWorld world() { return fakes::LoadFakeWorld(tools_); }

  void expectRestored() {
    FakeWorld w = world();
    EXPECT_EQ(w.DNSOf("Wi-Fi"), (Servers{"192.168.1.1", "1.1.1.1"}));
    EXPECT_EQ(w.DNSOf("Bob's iPhone"), Servers{});
    EXPECT_EQ(w.DNSOf("Ethernet"), Servers{});                       // by the fallback loop
    EXPECT_EQ(w.DNSOf("Other"), (Servers{"8.8.8.8", "127.0.0.1"}));  // not first: left alone
    EXPECT_EQ(w.DNSOf("Bluetooth PAN"), Servers{"127.0.0.1"});       // disabled: left alone
  }

  std::string root_, tools_;
  RescueConfig config_;
};

TEST_F(RescueScriptTest, HealthyServerEndsTheScriptAtOnce) {
  Responder responder;
  // The responder answers the probe, so the script takes its healthy path.
  ToolRun run = runUserScript(responder.port());
  ASSERT_TRUE(run.ok()) << run.RunError << run.Err;
  EXPECT_THAT(responder.names(), ElementsAre(kHealthProbeName));
  FakeWorld w = world();
  // Healthy means no tool is called at all: no DNS change, no launchctl.
  EXPECT_TRUE(w.Calls.empty());
  EXPECT_EQ(w.DNSOf("Wi-Fi"), Servers{"127.0.0.1"});
  EXPECT_FALSE(fs::exists(launchedPath()));
}

TEST_F(RescueScriptTest, SilentServerRelaunchesWaitsAndRestores) {
  // The probe to a closed port gets no answer, so the script restores, relaunches and keeps its
  // own files.
  ToolRun run = runUserScript(closedPort());
  ASSERT_TRUE(run.ok()) << run.RunError << run.Err;
  expectRestored();
  EXPECT_EQ(readWhenThere(launchedPath()), "--background\n");
  // The executable is still there: the safety net stays.
  EXPECT_TRUE(fs::exists(config_.Script));
  EXPECT_TRUE(fs::exists(config_.Plist));
  EXPECT_TRUE(fs::exists(loginItemPath()));
  EXPECT_EQ(world().CountCalls("launchctl"), 0);

  // A second run finds nothing pointing here and changes nothing.
  int setsBefore = world().CountCalls("networksetup", "-setdnsservers");
  ASSERT_TRUE(runUserScript(closedPort()).ok());
  EXPECT_EQ(world().CountCalls("networksetup", "-setdnsservers"), setsBefore);
}

TEST_F(RescueScriptTest, RunningCopyIsNotStartedAgain) {
  pid_t sleeper = -1;
  // A real process whose name the script's process check can find while it runs.
  const char* argv[] = {"/bin/sleep", "30", nullptr};
  ASSERT_EQ(
      posix_spawn(&sleeper, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  config_.Process = "sleep";
  ToolRun run = runUserScript(closedPort());
  // Killed only after the script ended, so the copy is running for the whole run.
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
  ASSERT_TRUE(run.ok()) << run.RunError << run.Err;
  EXPECT_FALSE(fs::exists(launchedPath()));
  expectRestored();
}

TEST_F(RescueScriptTest, GoneExecutableRemovesTheSafetyNet) {
  // With the application gone the script also removes itself, its plist and the login item, and
  // boots its agent out exactly once.
  fs::remove(config_.Exe);
  ToolRun run = runUserScript(closedPort());
  ASSERT_TRUE(run.ok()) << run.RunError << run.Err;
  expectRestored();
  EXPECT_FALSE(fs::exists(launchedPath()));
  EXPECT_FALSE(fs::exists(config_.Script));
  EXPECT_FALSE(fs::exists(config_.Plist));
  EXPECT_FALSE(fs::exists(loginItemPath()));
  FakeWorld w = world();
  ASSERT_EQ(w.CountCalls("launchctl"), 1);
  std::string target = "gui/" + std::to_string(getuid()) + "/" + kRescueLabel;
  for (const auto& call : w.Calls) {
    if (call.Tool == "launchctl") {
      EXPECT_THAT(call.Args, ElementsAre("bootout", target));
    }
  }
  EXPECT_TRUE(w.Loaded.empty());
}

TEST_F(RescueScriptTest, SystemScriptRestoresWithoutRelaunching) {
  {
    Responder responder;
    std::string healthy =
        SystemRescueScript(config_.Exe, FAKE_NETWORKSETUP, responder.port(), 1, kSaved);
    ASSERT_TRUE(runScript(healthy).ok());
    EXPECT_TRUE(world().Calls.empty());
  }
  // The system variant gets the same saved adapters but no launchctl or relaunch, which the checks
  // below confirm.
  std::string silent = SystemRescueScript(config_.Exe, FAKE_NETWORKSETUP, closedPort(), 1, kSaved);
  ToolRun run = runScript(silent);
  ASSERT_TRUE(run.ok()) << run.RunError << run.Err;
  expectRestored();
  EXPECT_FALSE(fs::exists(launchedPath()));
  EXPECT_EQ(world().CountCalls("launchctl"), 0);
}

}  // namespace
}  // namespace brelvane
