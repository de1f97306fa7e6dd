// The whole install, end to end: the program runs from a bundle in a temporary folder in the web
// kit mode, a loopback host offers a signed archive of a second bundle, and "install_update"
// through the bridge swaps the bundles, ends the old process with status 0 and leaves the new
// copy answering DNS and the bridge. A tampered archive changes nothing and the old copy runs on.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/update/config.h"
#include "tests/fakes/http_server.h"
#include "tests/fakes/page_client.h"
#include "tests/fakes/process_sweeper.h"
#include "tests/fakes/update_fixtures.h"

extern char** environ;

namespace brelvane {
namespace {

namespace fs = std::filesystem;
using fakes::HttpReply;
using fakes::HttpRequest;
using fakes::HttpServer;
using Kind = fakes::TarEntry::Kind;
using Clock = std::chrono::steady_clock;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uint16_t freeUdpAndTcpPort() {
  for (int attempt = 0; attempt < 50; attempt++) {
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&addr), &len);
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool tcpFree = ::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(tcp);
    ::close(udp);
    if (tcpFree) return ntohs(addr.sin_port);
  }
  return 0;
}

// The output of the program and of every copy that inherits it, read line by line.
class ErrorLines {
 public:
  explicit ErrorLines(int fd) : fd_(fd), reader_([this](std::stop_token stop) { read(stop); }) {}
  ~ErrorLines() {
    reader_.request_stop();
    reader_.join();
    ::close(fd_);
  }
  // The first match of pattern in a line at or after index `from`; waits up to `limit`.
  std::optional<std::smatch> waitFor(const std::regex& pattern, size_t& from,
                                     std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    const auto deadline = Clock::now() + limit;
    while (true) {
      for (; from < lines_.size(); from++) {
        std::smatch match;
        if (std::regex_search(lines_[from], match, pattern)) {
          from++;
          return match;
        }
      }
      if (ended_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }
  // True once every writer has closed its end (each copy of the program has ended).
  bool waitForEnd(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return ended_; });
  }
  std::string all() {
    std::lock_guard lock(mu_);
    std::string text;
    for (const auto& line : lines_) text += line + "\n";
    return text;
  }

 private:
  void read(std::stop_token stop) {
    std::string pending;
    char buffer[4096];
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) == 0) continue;
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        if (!pending.empty()) lines_.push_back(pending);
        ended_ = true;
        cv_.notify_all();
        return;
      }
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
  }

  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::jthread reader_;
};

struct Interface {
  uint16_t port = 0;
  std::string token;
};

// A bridge call through the web kit, signed as the page signs it: the reply as JSON ({"reply"} or
// {"error"}), or nullopt when the connection ended without one.
std::optional<nlohmann::json> bridgeCall(const Interface& ui, const std::string& command) {
  fakes::PageClient page(ui.port, ui.token);
  Result<nlohmann::json> reply = page.Call(command);
  if (!reply.ok()) return std::nullopt;
  return *reply;
}

// True when a query for the browsers' canary name (answered here, never forwarded) gets a reply.
bool answersDns(uint16_t port) {
  const uint8_t query[] = {0x4b, 0x1d, 0x01, 0x00, 0,   1,   0,   0,   0,   0,   0,   0,   15,  'u',
                           's',  'e',  '-',  'a',  'p', 'p', 'l', 'i', 'c', 'a', 't', 'i', 'o', 'n',
                           '-',  'd',  'n',  's',  3,   'n', 'e', 't', 0,   0,   1,   0,   1};
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool answered = false;
  for (int attempt = 0; attempt < 50 && !answered; attempt++) {
    ::sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) == 1) {
      uint8_t reply[512];
      ssize_t n = ::recv(fd, reply, sizeof reply, 0);
      answered = n >= 12 && reply[0] == 0x4b && reply[1] == 0x1d && (reply[2] & 0x80);
    }
  }
  ::close(fd);
  return answered;
}

class UpdateInstallTest : public testing::Test {
 protected:
  // The program and the archive of the new bundle are the same for every test: made once.
  static void SetUpTestSuite() {
    program_ = readFile(BRELVANE_UPDATE_APP);
    newArchive_ = fakes::MakeTarGz({
        {"Brelvane.app/Contents/MacOS/brelvane", Kind::File, program_, 0755},
        {"Brelvane.app/Contents/Resources/version", Kind::File, "0.5.0"},
    });
  }

  void SetUp() override {
    char pattern[] = "/tmp/brelvane-install-XXXXXX";
    root_ = ::mkdtemp(pattern);
    apps_ = root_ / "Applications";
    bundle_ = apps_ / "Brelvane.app";
    fs::create_directories(bundle_ / "Contents/MacOS");
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    // Whatever runs from this folder ends with the test, also when the test is killed.
    sweeper_ = std::make_unique<fakes::ProcessSweeper>(root_.string());
    ASSERT_FALSE(program_.empty());
    installBundle(bundle_, "0.4.1");
    dnsPort_ = freeUdpAndTcpPort();
    ASSERT_NE(dnsPort_, 0);
  }

  void TearDown() override {
    endEverythingStartedFromRoot();
    sweeper_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void installBundle(const fs::path& bundle, const std::string& version) {
    fs::create_directories(bundle / "Contents/Resources");
    std::ofstream(bundle / "Contents/MacOS/brelvane", std::ios::binary) << program_;
    fs::permissions(bundle / "Contents/MacOS/brelvane", fs::perms(0755));
    std::ofstream(bundle / "Contents/Resources/version") << version;
  }

  void offer(const std::string& archive, const std::string& signature) {
    std::lock_guard lock(mu_);
    archive_ = archive;
    manifest_ =
        nlohmann::json{{"version", "0.5.0"},
                       {"platforms",
                        {{kUpdatePlatform,
                          {{"url", host_.url("/Brelvane.app.tar.gz")}, {"signature", signature}}}}}}
            .dump();
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> env = {
        "BRELVANE_KIT=web",
        "BRELVANE_UI_PORT=0",
        "BRELVANE_PORT=" + std::to_string(dnsPort_),
        "BRELVANE_PAGE_PORT=0",
        "BRELVANE_NO_AUTOSETUP=1",
        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
        "HOME=" + (root_ / "home").string(),
        "PATH=/usr/bin:/bin",
        "BRELVANE_TEST_UPDATE_MANIFEST=" + host_.url("/updates/latest.json"),
        "BRELVANE_TEST_UPDATE_KEY=" + fakes::PublicKeyText(key_),
        "BRELVANE_TEST_UPDATE_PLATFORM=" + std::string(kUpdatePlatform),
    };
    return env;
  }

  // Starts the bundle's program with its standard error on a pipe that the test reads.
  pid_t start(const std::vector<std::string>& extraArgs = {}) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    const std::string exe = (bundle_ / "Contents/MacOS/brelvane").string();
    std::vector<std::string> args = {exe};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    errors_ = std::make_unique<ErrorLines>(fds[0]);
    return pid;
  }

  std::optional<Interface> nextInterface() {
    static const std::regex line(R"(Brelvane interface: http://127\.0\.0\.1:(\d+)/#(\S+))");
    std::optional<std::smatch> match = errors_->waitFor(line, seen_);
    if (!match) return std::nullopt;
    return Interface{static_cast<uint16_t>(std::stoi((*match)[1])), (*match)[2]};
  }

  // Waits for the process to end and returns its exit status (-1: still running after limit).
  static int waitExit(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  // Asks the running copy to quit through a second launch, as the menu would.
  void quitRunningCopy() {
    pid_t second = -1;
    const std::string exe = (bundle_ / "Contents/MacOS/brelvane").string();
    std::vector<std::string> args = {exe, "--quit"};
    std::vector<char*> argv = {args[0].data(), args[1].data(), nullptr};
    std::vector<std::string> env = environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&second, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(waitExit(second, std::chrono::seconds(60)), 0);
  }

  // Ends, by process id, whatever still runs with this test's folder on its command line.
  void endEverythingStartedFromRoot() {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = readFile(e.path() / "cmdline");
      if (cmdline.find(root_.string()) != std::string::npos) ::kill(std::stoi(name), SIGKILL);
    }
    errors_.reset();
  }

  static bool runningWithCommandLine(const std::string& cmdline) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (readFile(e.path() / "cmdline") == cmdline) return true;
    }
    return false;
  }

  std::vector<std::string> appsEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(apps_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_, apps_, bundle_;
  std::unique_ptr<fakes::ProcessSweeper> sweeper_;
  static inline std::string program_, newArchive_;
  uint16_t dnsPort_ = 0;
  fakes::SigningKey key_ = fakes::MakeSigningKey(11);
  std::mutex mu_;
  std::string manifest_, archive_;
  HttpServer host_{[this](const HttpRequest& req) {
    std::lock_guard lock(mu_);
    if (req.target == "/updates/latest.json") return HttpReply{.body = manifest_};
    if (req.target == "/Brelvane.app.tar.gz") return HttpReply{.body = archive_};
    return HttpReply{.status = 404};
  }};
  std::unique_ptr<ErrorLines> errors_;
  size_t seen_ = 0;
};

TEST_F(UpdateInstallTest, InstallsSwapsAndRestartsInTheBackground) {
  offer(newArchive_, fakes::SignatureText(key_, newArchive_));
  const pid_t old = start();
  std::optional<Interface> first = nextInterface();
  ASSERT_TRUE(first) << errors_->all();
  ASSERT_TRUE(answersDns(dnsPort_)) << errors_->all();

  // The old copy may end before its reply is written: either is fine.
  std::optional<nlohmann::json> reply = bridgeCall(*first, "install_update");
  if (reply) {
    EXPECT_FALSE(reply->contains("error")) << reply->dump();
  }
  EXPECT_EQ(waitExit(old, std::chrono::seconds(60)), 0) << errors_->all();

  EXPECT_EQ(readFile(bundle_ / "Contents/Resources/version"), "0.5.0");
  EXPECT_EQ(appsEntries(), std::vector<std::string>{"Brelvane.app"});  // no temp folder, no .old

  std::optional<Interface> second = nextInterface();
  ASSERT_TRUE(second) << errors_->all();
  EXPECT_NE(errors_->all().find("brelvane: installed 0.5.0, restarting"), std::string::npos);
  std::optional<nlohmann::json> status = bridgeCall(*second, "status");
  ASSERT_TRUE(status) << errors_->all();
  EXPECT_TRUE(status->contains("reply")) << status->dump();
  EXPECT_TRUE(answersDns(dnsPort_));
  // The new copy runs with "--background" alone.
  const std::string exe = (bundle_ / "Contents/MacOS/brelvane").string();
  EXPECT_TRUE(runningWithCommandLine(exe + '\0' + "--background" + '\0'));

  quitRunningCopy();
  EXPECT_TRUE(errors_->waitForEnd(std::chrono::seconds(30))) << errors_->all();
}

TEST_F(UpdateInstallTest, ATamperedArchiveChangesNothing) {
  std::string tampered = newArchive_;
  tampered[tampered.size() / 2] ^= 0x20;
  offer(tampered, fakes::SignatureText(key_, newArchive_));
  const pid_t old = start();
  std::optional<Interface> ui = nextInterface();
  ASSERT_TRUE(ui) << errors_->all();

  std::optional<nlohmann::json> reply = bridgeCall(*ui, "install_update");
  ASSERT_TRUE(reply) << errors_->all();
  EXPECT_EQ(reply->value("error", ""),
            "the update's signature doesn't match, so it wasn't installed");
  EXPECT_EQ(readFile(bundle_ / "Contents/Resources/version"), "0.4.1");
  EXPECT_EQ(readFile(bundle_ / "Contents/MacOS/brelvane"), program_);
  EXPECT_EQ(appsEntries(), std::vector<std::string>{"Brelvane.app"});

  std::optional<nlohmann::json> status = bridgeCall(*ui, "status");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->contains("reply"));
  EXPECT_TRUE(answersDns(dnsPort_));
  EXPECT_EQ(waitExit(old, std::chrono::seconds(0)), -1);  // still running

  quitRunningCopy();
  EXPECT_EQ(waitExit(old, std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace brelvane
