// What the engine tests share: a temporary data folder and home folder, the fake system tools, a
// manual clock that counts its sleepers, a network-information source under the test's control,
// seeded randomness, and a downloader that refuses every address off this machine.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/files.h"
#include "core/base/log.h"
#include "core/engine/engine.h"
#include "tests/fakes/engine_test_peer.h"
#include "tests/fakes/fake_tools.h"

namespace brelvane::testing {

// A ManualClock that also counts how often Sleep was entered, so a test can wait until a thread
// has parked on a new deadline before it moves the time.
class CountingClock : public Clock {
 public:
  explicit CountingClock(int64_t start) : clock_(start) {}
  int64_t NowMS() override { return clock_.NowMS(); }
  bool Sleep(std::stop_token stop, int64_t ms) override {
    entered_.fetch_add(1);
    return clock_.Sleep(stop, ms);
  }
  void Advance(int64_t ms) { clock_.Advance(ms); }
  void Set(int64_t ms) { clock_.Set(ms); }
  int Entered() const { return entered_.load(); }
  int Sleepers() { return clock_.Sleepers(); }

 private:
  ManualClock clock_;
  std::atomic<int> entered_{0};
};

class FakeNetInfo : public NetInfoSource {
 public:
  std::optional<IPAddr> LanIP() override {
    std::lock_guard lock(mu_);
    return lan_;
  }
  std::optional<IPAddr> Gateway() override {
    std::lock_guard lock(mu_);
    return gateway_;
  }
  Neighbors GetNeighbors() override { return {}; }
  void RequestLocalNetworkAccess() override {}
  void Set(std::optional<IPAddr> lan, std::optional<IPAddr> gateway) {
    std::lock_guard lock(mu_);
    lan_ = lan;
    gateway_ = gateway;
  }

 protected:
  std::string ReadModelName() override { return "Test Mac"; }

 private:
  std::mutex mu_;
  std::optional<IPAddr> lan_;
  std::optional<IPAddr> gateway_;
};

inline IPAddr Addr(std::string_view text) {
  std::optional<IPAddr> parsed = IPAddr::Parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(IPAddr());
}

// Waits (in real time, bounded) until the condition holds.
template <class F>
bool Eventually(F&& condition, int timeoutMS = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Collects log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetLogSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Contains(std::string_view text) {
    for (const std::string& line : Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline constexpr int64_t kStartMS = 1'750'000'000'000;
inline constexpr const char* kExecutable = "/Applications/Brelvane.app/Contents/MacOS/brelvane";

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : clock(kStartMS) {
    char pattern[] = "/tmp/brelvane-engine-XXXXXX";
    root = mkdtemp(pattern);
    dataDir = root + "/data";
    home = root + "/home";
    std::filesystem::create_directories(home);
    systemScript = root + "/system/rescue.sh";
    net->Set(Addr("192.168.1.20"), Addr("192.168.1.1"));
  }
  ~EngineTest() override {
    engine.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  Platform MakePlatform() {
    Platform platform;
    platform.os = os;  // the fake tools are the macOS ones
    platform.runner = &tools;
    platform.sysDns.tools = SysDnsTools::Networksetup;
    platform.netInfo = net;
    platform.homeDir = [this]() -> std::optional<std::string> {
      if (noHome) return std::nullopt;
      return home;
    };
    platform.executablePath = []() -> Result<std::string> { return std::string(kExecutable); };
    platform.userId = [] { return 501u; };
    platform.systemScriptPath = systemScript;
    platform.ownAddresses = [this] { return ownAddresses; };
    platform.download = [this](std::stop_token stop, std::string_view url) {
      return download(std::move(stop), url);
    };
    platform.clock = &clock;
    platform.dohRoute = dohRoute;
    platform.random = [this](std::span<uint8_t> out) -> Result<void> {
      if (randomFails) return Fail(ErrorKind::Io, "the random source is closed");
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0xA0 + i);
      return Ok();
    };
    platform.fileSystemBytes = [this](const std::string&) -> Result<int64_t> { return diskBytes; };
    platform.environment = [this](const char* name) -> std::optional<std::string> {
      auto found = environment.find(name);
      if (found == environment.end()) return std::nullopt;
      return found->second;
    };
    return platform;
  }

  Result<std::unique_ptr<Engine>> TryOpen(uint16_t port = 53) {
    engine.reset();
    return NewEngine(dataDir, port, MakePlatform());
  }

  Engine& Open(uint16_t port = 53) {
    Result<std::unique_ptr<Engine>> made = TryOpen(port);
    EXPECT_TRUE(made.ok()) << made.error();
    if (made.ok()) engine = std::move(*made);
    return *engine;
  }

  std::optional<std::string> Setting(const std::string& key) {
    Result<std::optional<std::string>> value = StoreOf(*engine).Setting(key);
    EXPECT_TRUE(value.ok()) << value.error();
    return value.ok() ? *value : std::nullopt;
  }

  std::string root, dataDir, home, systemScript;
  // The system layer the engine uses; the fake tools stand in for the macOS ones.
  HostOS os = HostOS::MacOS;
  fakes::FakeToolRunner tools;
  CountingClock clock;
  std::shared_ptr<FakeNetInfo> net = std::make_shared<FakeNetInfo>();
  std::vector<IPAddr> ownAddresses;
  std::map<std::string, std::string> environment;
  bool noHome = false;
  bool randomFails = false;
  // The size of the disk that holds the data folder (the history's bound is a share of it).
  int64_t diskBytes = int64_t{256} << 30;
  DohTestRoute dohRoute;  // where encrypted lookups go; empty: nowhere a test may reach
  // Nothing may reach a list host: only loopback addresses are fetched, through the real client.
  std::function<Result<std::string>(std::stop_token, std::string_view)> download =
      [](std::stop_token stop, std::string_view url) -> Result<std::string> {
    if (!url.starts_with("http://127.0.0.1:")) {
      ADD_FAILURE() << "a download left this machine: " << url;
      return Fail(ErrorKind::Upstream, "no network in tests");
    }
    return Platform::SystemDownload(std::move(stop), url);
  };
  std::unique_ptr<Engine> engine;
};

}  // namespace brelvane::testing
