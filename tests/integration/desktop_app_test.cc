// The whole application as separate processes (the web kit, fake system tools): a lone launch
// with instructions, later launches handed to the running instance, quitting, and the end of the
// session.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/files.h"
#include "tests/fakes/fake_tools.h"
#include "tests/fakes/page_client.h"
#include "tests/fakes/process_sweeper.h"

namespace brelvane {
namespace {

namespace fs = std::filesystem;

// The file's content; empty when it cannot be read.
std::string readAll(const std::string& path) {
  return ReadWholeFile(path).value_or("");
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

template <class F>
bool eventually(F&& condition, int timeoutMS = 15000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A DNS port free for both UDP and TCP on 127.0.0.1 right now (the program refuses 0, which would
// give each of its sockets a port of its own).
uint16_t freeDnsPort() {
  for (int attempt = 0; attempt < 50; attempt++) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t length = sizeof address;
    if (bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close(udp);
      continue;
    }
    const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool free = bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(tcp);
    close(udp);
    if (free) return ntohs(address.sin_port);
  }
  return 0;
}

// Calls a command through the web interface the program printed
// ("Brelvane interface: http://127.0.0.1:PORT/#TOKEN"), as the page does; the reply's JSON, or
// null.
nlohmann::json callInterface(const std::string& printed, const std::string& command) {
  std::optional<fakes::InterfaceAddress> address = fakes::FindInterfaceAddress(printed);
  if (!address) return nullptr;
  Result<nlohmann::json> outer = fakes::PageClient(*address).Call(command);
  if (!outer.ok() || !outer->is_object() || !outer->contains("reply")) return nullptr;
  return nlohmann::json::parse((*outer)["reply"].get<std::string>(), nullptr, false);
}

class DesktopAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brelvane-desktop-XXXXXX";
    root_ = mkdtemp(pattern);
    for (const char* folder : {"config", "run", "home", "tools"})
      fs::create_directories(root_ + "/" + folder);
    fakes::FakeWorld world;
    world.Services.push_back(fakes::FakeService{"Wi-Fi"});
    world.Uid = static_cast<int>(getuid());
    world.Groups = "staff admin";
    ASSERT_TRUE(fakes::SaveFakeWorld(root_ + "/tools", world));
    program_ = std::string(std::getenv("BRELVANE_BINARY_DIR")) + "/brelvane_fake_system";
    dnsPort_ = freeDnsPort();
    ASSERT_NE(dnsPort_, 0);
    // Every program started here has this folder in its environment: all of them end with the
    // test, also when the test is killed partway.
    sweeper_ = std::make_unique<fakes::ProcessSweeper>(root_);
  }
  void TearDown() override {
    for (pid_t pid : running_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    sweeper_.reset();
    fs::remove_all(root_);
  }

  // Starts the program; its output goes to <name>.out and <name>.err.
  pid_t start(const std::string& name, std::vector<std::string> args, bool autosetup = false) {
    std::vector<std::string> env = {
        "BRELVANE_KIT=web",
        "BRELVANE_PORT=" + std::to_string(dnsPort_),
        "BRELVANE_PAGE_PORT=0",
        "BRELVANE_UI_PORT=" + uiPort_,
        "HOME=" + root_ + "/home",
        "XDG_CONFIG_HOME=" + root_ + "/config",
        "XDG_RUNTIME_DIR=" + root_ + "/run",
        std::string(fakes::kFakeToolsDirEnv) + "=" + root_ + "/tools",
        "PATH=/usr/bin:/bin",
    };
    if (!autosetup) env.push_back("BRELVANE_NO_AUTOSETUP=1");
    std::erase(env, "BRELVANE_UI_PORT=");  // unset
    args.insert(args.begin(), program_);
    pid_t pid = fork();
    if (pid == 0) {
      int out = open((root_ + "/" + name + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open((root_ + "/" + name + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(program_.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    running_.push_back(pid);
    return pid;
  }

  // The exit status, or -1 when it did not end in time.
  int waitExit(pid_t pid, int timeoutMS = 15000) {
    int status = 0;
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMS)) return -1;
    std::erase(running_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int run(const std::string& name, std::vector<std::string> args) {
    return waitExit(start(name, std::move(args)));
  }

  std::string out(const std::string& name) { return readAll(root_ + "/" + name + ".out"); }
  std::string err(const std::string& name) { return readAll(root_ + "/" + name + ".err"); }

  // Starts the first instance and waits until it serves the interface.
  pid_t startFirst(bool autosetup = false) {
    pid_t pid = start("first", {}, autosetup);
    EXPECT_TRUE(eventually([&] { return err("first").find("window shown") != std::string::npos; }))
        << err("first");
    return pid;
  }

  std::string loginItem() const { return root_ + "/home/Library/LaunchAgents/Brelvane.plist"; }
  fakes::FakeWorld world() { return fakes::LoadFakeWorld(root_ + "/tools"); }

  // Waits until start-up protection has finished: the system points here, the status says so.
  bool protectionApplied() {
    return eventually([&] {
      auto status = callInterface(out("first"), "status");
      return status.is_object() && status["protection"]["active"] == true &&
             status["protection"]["busy"] == false;
    });
  }

  std::string root_, program_;
  uint16_t dnsPort_ = 0;
  std::string uiPort_ = "0";  // BRELVANE_UI_PORT; empty: unset
  std::vector<pid_t> running_;
  std::unique_ptr<fakes::ProcessSweeper> sweeper_;
};

// "--quit" and "--install-update" are for a running copy: with none running the launch says so
// and ends with 1 before anything starts (no data folder, no database, no runtime folder). A
// build without an update address refuses "--install-update" itself. "--remove-login-item" is
// carried out all the same.
TEST_F(DesktopAppTest, ALoneInstructionSaysNothingRunsAndStartsNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--quit"}, 1, "brelvane: Brelvane is not running\n"},
      {{"--remove-login-item", "--quit"}, 1, "brelvane: Brelvane is not running\n"},
      {{"--background", "--quit", "--"}, 1, "brelvane: Brelvane is not running\n"},
      {{"--install-update"},
       2,
       "brelvane: “--install-update” can’t be used: updates aren’t set up in this version.\n"},
  };
  for (const Case& c : cases) {
    const std::string shown = ::testing::PrintToString(c.args);
    fs::create_directories(fs::path(loginItem()).parent_path());
    std::ofstream(loginItem()) << "old";
    EXPECT_EQ(run("lone", c.args), c.status) << shown << err("lone");
    EXPECT_EQ(err("lone"), c.err) << shown;
    EXPECT_EQ(out("lone"), "") << shown;
    const bool removes =
        std::find(c.args.begin(), c.args.end(), "--remove-login-item") != c.args.end();
    EXPECT_EQ(fs::exists(loginItem()), !removes) << shown;
    EXPECT_FALSE(fs::exists(root_ + "/config/app.brelvane.desktop")) << shown;
    EXPECT_TRUE(fs::is_empty(root_ + "/run")) << shown;
    EXPECT_EQ(world().CountCalls("networksetup"), 0) << shown;
  }
}

// "--remove-login-item" alone needs no running copy: it removes the file and ends with 0.
TEST_F(DesktopAppTest, ALoneRemoveLoginItemRemovesIt) {
  fs::create_directories(fs::path(loginItem()).parent_path());
  std::ofstream(loginItem()) << "old";
  EXPECT_EQ(run("lone", {"--remove-login-item"}), 0) << err("lone");
  EXPECT_FALSE(fs::exists(loginItem()));
  EXPECT_EQ(out("lone"), "");  // no interface was served
  EXPECT_EQ(err("lone").find("window"), std::string::npos) << err("lone");
  EXPECT_EQ(world().CountCalls("networksetup"), 0);
  // The store was opened and closed: no write-ahead log is left behind.
  const std::string db = root_ + "/config/app.brelvane.desktop/brelvane.db";
  EXPECT_TRUE(fs::exists(db));
  EXPECT_FALSE(fs::exists(db + "-wal") && fs::file_size(db + "-wal") > 0);
}

TEST_F(DesktopAppTest, ALaterLaunchShowsTheRunningWindowAndQuitEndsIt) {
  pid_t first = startFirst();
  const std::string line = out("first");
  ASSERT_EQ(line.rfind("Brelvane interface: http://127.0.0.1:", 0), 0u) << line;
  EXPECT_EQ(countOf(line, "\n"), 1u);

  // The interface answers through the printed address; the DNS listeners may start just after.
  auto status = callInterface(line, "status");
  ASSERT_TRUE(status.is_object());
  EXPECT_TRUE(eventually([&] { return callInterface(line, "status")["listening"] == true; }));

  // A later launch that shows the window is told where the interface is and prints it, secret
  // included, on its own output only; one that quits prints nothing.
  EXPECT_EQ(run("second", {}), 0);
  EXPECT_TRUE(eventually([&] { return countOf(err("first"), "window shown") == 2; }));
  EXPECT_EQ(out("second"), line);
  EXPECT_EQ(err("second"), "");
  EXPECT_EQ(err("first").find(line.substr(line.find('#'))), std::string::npos) << err("first");

  // One with "--background" (the start at login, the safety net's start) leaves the window as it
  // is, and is not told where the interface is. The plain launch after it is handled after it, so
  // once that one shows the window the count tells whether the first did too.
  EXPECT_EQ(run("background", {"--background"}), 0);
  EXPECT_EQ(run("third", {}), 0);
  EXPECT_TRUE(eventually([&] { return countOf(err("first"), "window shown") >= 3; }));
  EXPECT_EQ(countOf(err("first"), "window shown"), 3u) << err("first");
  EXPECT_EQ(out("background"), "");
  // Linux words: the window's presence is its taskbar entry; there is no dock.
  EXPECT_NE(err("first").find("taskbar entry shown"), std::string::npos) << err("first");
  EXPECT_EQ(err("first").find("dock"), std::string::npos) << err("first");

  EXPECT_EQ(run("quit", {"--quit"}), 0);
  EXPECT_EQ(out("quit"), "");
  EXPECT_EQ(waitExit(first), 0) << err("first");
}

TEST_F(DesktopAppTest, RemoveLoginItemThenQuitRestoresTheDnsSettings) {
  pid_t first = startFirst(/*autosetup=*/true);
  // Start-up protection: start at login written, the system pointed at this computer.
  ASSERT_TRUE(protectionApplied()) << err("first");
  EXPECT_EQ(world().DNSOf("Wi-Fi"), std::vector<std::string>{"127.0.0.1"});
  ASSERT_TRUE(fs::exists(loginItem()));

  EXPECT_EQ(run("second", {"--remove-login-item", "--quit"}), 0);
  EXPECT_EQ(waitExit(first), 0) << err("first");
  EXPECT_FALSE(fs::exists(loginItem()));
  EXPECT_TRUE(world().DNSOf("Wi-Fi").empty());
}

// A build without an update address refuses "--install-update" on the command line: the running
// copy is told nothing and keeps running.
TEST_F(DesktopAppTest, InstallUpdateIsRefusedWithoutUpdates) {
  pid_t first = startFirst();
  EXPECT_EQ(run("second", {"--install-update", "--quit"}), 2);
  EXPECT_NE(err("second").find("updates aren’t set up in this version"), std::string::npos)
      << err("second");
  EXPECT_EQ(waitExit(first, 500), -1);  // still running

  EXPECT_EQ(run("quit", {"--quit"}), 0);
  EXPECT_EQ(waitExit(first), 0);
}

TEST_F(DesktopAppTest, TheEndOfTheSessionEndsAtOnceWithoutRestoring) {
  pid_t first = startFirst(/*autosetup=*/true);
  ASSERT_TRUE(protectionApplied()) << err("first");
  kill(first, SIGTERM);
  EXPECT_EQ(waitExit(first), 0);
  EXPECT_EQ(world().DNSOf("Wi-Fi"), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(DesktopAppTest, CtrlCIsTheUsersQuit) {
  pid_t first = startFirst(/*autosetup=*/true);
  ASSERT_TRUE(protectionApplied()) << err("first");
  kill(first, SIGINT);
  EXPECT_EQ(waitExit(first), 0);
  EXPECT_TRUE(world().DNSOf("Wi-Fi").empty());
}

// A page left open finds the program again at the address it knows: a run without
// BRELVANE_UI_PORT takes the port of the last run first, also when the variable chose that one.
TEST_F(DesktopAppTest, TheLastInterfacePortComesFirstWhateverChoseIt) {
  const uint16_t chosen = freeDnsPort();
  ASSERT_NE(chosen, 0);
  const std::string address = "http://127.0.0.1:" + std::to_string(chosen) + "/#";
  uiPort_ = std::to_string(chosen);
  pid_t first = startFirst();
  EXPECT_NE(out("first").find(address), std::string::npos) << out("first");
  EXPECT_EQ(run("quit", {"--quit"}), 0);
  EXPECT_EQ(waitExit(first), 0);

  // Under a name of its own: the first run's log already says "window shown".
  uiPort_.clear();
  const pid_t again = start("again", {});
  ASSERT_TRUE(eventually([&] { return err("again").find("window shown") != std::string::npos; }))
      << err("again");
  EXPECT_NE(out("again").find(address), std::string::npos) << out("again");
  EXPECT_EQ(run("quit-again", {"--quit"}), 0);
  EXPECT_EQ(waitExit(again), 0) << err("again");
}

}  // namespace
}  // namespace brelvane
