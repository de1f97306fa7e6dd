// The window backend end to end: the real program with BRELVANE_KIT=gtk on a private X server
// (xvfb-run) and a private session bus (dbus-run-session) where a fake notification service
// listens. It starts in the background with its window hidden, a second launch shows it, the page
// loads from the app's scheme and its "status" call is answered, a DNS query for a name on a
// security list raises a notification that reaches the fake service, closing the window only
// hides it, DNS keeps being answered, a web process that dies is replaced, and SIGTERM, the end
// of the session, ends the process, and WebKit's processes before it.
//
// WebKit's sandbox cannot start as root (CI runs as root), so this test alone turns it off for
// the program it starts; the program itself never does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/netaddr.h"
#include "core/dns/wire.h"
#include "tests/fakes/fake_notification_service.h"
#include "tests/fakes/x_windows.h"

extern char** environ;

namespace brelvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const IPAddr kLoopback = IPAddr::V4(127, 0, 0, 1);
constexpr const char* kSecurityName = "malware.example";

// Polls `check` every 50 ms until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return check();
}

uint16_t freeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss;
  socklen_t len = kLoopback.ToSockaddr(0, &ss);
  ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  sockaddr_in bound{};
  socklen_t boundLen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  ::close(fd);
  return ntohs(bound.sin_port);
}

// The reply's code, or -1 when nothing came back in time.
int askUDP(uint16_t port, std::string_view name, std::vector<IPAddr>* answers = nullptr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss;
  socklen_t len = kLoopback.ToSockaddr(port, &ss);
  ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  const std::vector<uint8_t> query = BuildQuery(0x4242, name, 1);
  ::send(fd, query.data(), query.size(), 0);
  int rcode = -1;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) > 0) {
    std::vector<uint8_t> reply(4096);
    const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
    if (n >= 4) {
      reply.resize(static_cast<size_t>(n));
      rcode = reply[3] & 0x0F;
      if (answers != nullptr) *answers = AnswerIPs(reply);
    }
  }
  ::close(fd);
  return rcode;
}

// Whether a process runs: one that has ended but was not reaped yet has ended.
bool stillRunning(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
         text[close + 2] != 'X';
}

class Program {
 public:
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::string& logPath) {
    logPath_ = logPath;
    pid_ = spawn(args, env, logPath);
  }

  // Runs the program to its end (a second launch) and returns its exit status.
  static int RunToEnd(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::string& logPath) {
    const pid_t pid = spawn(args, env, logPath);
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool Running() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return !exited_;
  }
  int status() const { return status_; }
  void Signal(int number) const { ::kill(pid_, number); }

  std::string Log() const {
    std::ifstream in(logPath_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
  size_t TimesLogged(const std::string& text) const {
    const std::string log = Log();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  // The pids of this program's children whose process name is `name`.
  std::vector<pid_t> Children(const std::string& name) const {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "stat");
      std::string pid, comm, state;
      pid_t parent = 0;
      if (in >> pid >> comm >> state >> parent && parent == pid_ && comm == "(" + name + ")") {
        out.push_back(static_cast<pid_t>(std::stoi(pid)));
      }
    }
    return out;
  }

 private:
  static pid_t spawn(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& logPath) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : env) all[key] = value;
    std::vector<std::string> envText;
    for (const auto& [key, value] : all) envText.push_back(key + "=" + value);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string logPath_;
};

class GtkKitSmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gtk_kit_smoke_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* sub : {"home", "config", "data", "cache", "run"}) {
      fs::create_directories(root_ + "/" + sub);
    }
    ::chmod((root_ + "/run").c_str(), 0700);
    // Both security lists of a new data folder hold the test's name; nothing is downloaded in
    // the test's network namespace, so these files stay what the lists hold.
    const std::string lists = root_ + "/config/app.brelvane.desktop/lists";
    fs::create_directories(lists);
    for (const char* id : {"3", "4"}) {
      std::ofstream(lists + "/" + id + ".txt") << "||" << kSecurityName << "^\n";
    }
    dnsPort_ = freeUdpPort();
    env_ = {
        {"BRELVANE_KIT", "gtk"},
        {"BRELVANE_PORT", std::to_string(dnsPort_)},
        {"BRELVANE_PAGE_PORT", "0"},
        {"BRELVANE_NO_AUTOSETUP", "1"},
        {"BRELVANE_DEBUG", "1"},
        {"HOME", root_ + "/home"},
        {"XDG_CONFIG_HOME", root_ + "/config"},
        {"XDG_DATA_HOME", root_ + "/data"},
        {"XDG_CACHE_HOME", root_ + "/cache"},
        {"XDG_RUNTIME_DIR", root_ + "/run"},
        {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
        {"NO_AT_BRIDGE", "1"},
    };
  }

  void TearDown() override { fs::remove_all(root_); }

  std::string root_;
  uint16_t dnsPort_ = 0;
  std::map<std::string, std::string> env_;
};

TEST_F(GtkKitSmokeTest, WindowPageCallNotificationAndDnsTogether) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  auto notifications = FakeNotificationService::Start();
  ASSERT_TRUE(notifications.ok()) << notifications.error();
  XWindows x;
  ASSERT_TRUE(x.ok());

  const std::string log = root_ + "/brelvane.log";
  Program app;
  app.Start({BRELVANE_PROGRAM, "--background"}, env_, log);

  // Started in the background: the page loads and calls "status" while the window stays hidden.
  ASSERT_TRUE(eventually([&] { return app.Logged("page loaded: brelvane://app/"); }, 60s))
      << app.Log();
  ASSERT_TRUE(eventually([&] { return app.Logged("call answered: status"); }, 20s)) << app.Log();
  EXPECT_FALSE(x.viewable("Brelvane"));
  ASSERT_TRUE(eventually([&] { return askUDP(dnsPort_, "use-application-dns.net") == 3; }, 20s))
      << app.Log();

  // A second launch shows the window and ends at once.
  EXPECT_EQ(Program::RunToEnd({BRELVANE_PROGRAM}, env_, root_ + "/second.log"), 0);
  std::optional<XWindows::Window> window;
  ASSERT_TRUE(eventually([&] { return (window = x.viewable("Brelvane")).has_value(); }, 20s))
      << app.Log();

  // A query for a name on a security list is blocked and raises a notification.
  std::vector<IPAddr> answers;
  EXPECT_EQ(askUDP(dnsPort_, kSecurityName, &answers), 0);
  auto shown = (*notifications)->WaitFor(1, 20s);
  ASSERT_EQ(shown.size(), 1u) << app.Log();
  EXPECT_EQ(shown[0].appName, "Brelvane");
  EXPECT_NE(shown[0].summary.find(kSecurityName), std::string::npos) << shown[0].summary;
  EXPECT_NE(shown[0].icon, "");

  // Closing the window hides it; the process stays and keeps answering.
  x.askToClose(*window);
  EXPECT_TRUE(eventually([&] { return !x.viewable("Brelvane"); }, 20s)) << app.Log();
  EXPECT_TRUE(app.Running());
  EXPECT_EQ(askUDP(dnsPort_, "use-application-dns.net"), 3);

  // A web process that dies is replaced and the page loaded again.
  const std::vector<pid_t> webProcesses = app.Children("WebKitWebProces");
  ASSERT_FALSE(webProcesses.empty());
  for (pid_t pid : webProcesses) ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return app.TimesLogged("page loaded: brelvane://app/") >= 2; }, 30s))
      << app.Log();

  // SIGTERM is the end of the session: the application agrees to end at once. WebKit's
  // processes end before it does: left behind, the network process would write on into the
  // user's cache after the program had ended.
  std::vector<pid_t> webKit = app.Children("WebKitWebProces");
  const std::vector<pid_t> network = app.Children("WebKitNetworkPr");
  ASSERT_FALSE(network.empty());
  webKit.insert(webKit.end(), network.begin(), network.end());
  app.Signal(SIGTERM);
  EXPECT_TRUE(eventually([&] { return !app.Running(); }, 30s)) << app.Log();
  EXPECT_EQ(app.status(), 0) << app.Log();
  EXPECT_TRUE(app.Logged("session ending=true")) << app.Log();
  for (pid_t pid : webKit) EXPECT_FALSE(stillRunning(pid)) << pid << " outlived the program";
}

}  // namespace
}  // namespace brelvane::testing
