// The install and the daily check over a real engine, a loopback update host and a bundle in a
// temporary folder; the relaunch helper is recorded, not run.
#include "app/update_shell.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "tests/fakes/http_server.h"
#include "tests/fakes/update_fixtures.h"
#include "tests/unit/engine_fixture.h"

namespace brelvane {
namespace {

namespace fs = std::filesystem;
using fakes::HttpReply;
using fakes::HttpRequest;
using fakes::HttpServer;
using Kind = fakes::TarEntry::Kind;
using testing::Eventually;

// Stands in for the runner that would start the relaunch helper. Each Exec stores the call and
// reports a started run with exit status 0, so installUpdate sees the relaunch succeed while
// nothing runs. The mutex is needed because an install can run on another thread, as in
// OneInstallAtATime.
class RecordingRunner : public Runner {
 public:
  ToolRun Exec(const ToolCall& call) override {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    ToolRun run;
    run.Started = true;
    run.ExitStatus = 0;
    return run;
  }
  // Returns a copy taken under the lock, so the test can inspect the calls while an install on
  // another thread may still append.
  std::vector<ToolCall> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<ToolCall> calls_;
};

// A file that can't be opened reads as an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class UpdateShellTest : public testing::EngineTest {
 protected:
  UpdateShellTest()
      : host_([this](const HttpRequest& req) {
          std::function<void()> gate;
          {
            std::lock_guard lock(mu_);
            gate = gate_;
          }
          if (gate) gate();
          std::lock_guard lock(mu_);
          auto it = replies_.find(req.target);
          return it == replies_.end() ? HttpReply{.status = 404} : it->second;
        }) {
    // The bundle's executable holds "old", so every test can tell whether a swap happened.
    apps_ = fs::path(root) / "Applications";
    bundle_ = apps_ / "Brelvane.app";
    fs::create_directories(bundle_ / "Contents/MacOS");
    std::ofstream(bundle_ / "Contents/MacOS/brelvane") << "old";
    Open();
  }

  // The manifest names only the platform "test", which matches options().config.platform, and
  // points at /a.tgz on the same host. The signature goes in as given, so an empty one makes a
  // manifest that the daily check must ignore.
  void serve(const std::string& version, const std::string& archive, const std::string& signature) {
    std::lock_guard lock(mu_);
    replies_["/a.tgz"] = HttpReply{.body = archive};
    replies_["/updates/latest.json"] =
        HttpReply{.body = R"({"version":")" + version + R"(","platforms":{"test":{"url":")" +
                          host_.url("/a.tgz") + R"(","signature":")" + signature + R"("}}})"};
  }
  // Signs the exact archive bytes with key_, whose public text options() hands to the engine.
  void serveSigned(const std::string& version, const std::string& archive) {
    serve(version, archive, fakes::SignatureText(key_, archive));
  }

  // Relaunches go to relauncher_ and are only recorded. The executable path points into the
  // temporary bundle, and quit only counts, so the test process itself never ends.
  UpdateShellOptions options() {
    UpdateShellOptions o;
    o.config.manifestURL = host_.url("/updates/latest.json");
    o.config.publicKey = fakes::PublicKeyText(key_);
    o.config.platform = "test";
    o.runner = &relauncher_;
    o.executablePath = [this]() -> Result<std::string> {
      return (bundle_ / "Contents/MacOS/brelvane").string();
    };
    o.quit = [this] { quits_.fetch_add(1); };
    return o;
  }

  std::vector<std::string> appsEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(apps_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Only alerts of kind "update", each as "Title / Detail".
  std::vector<std::string> updateAlertTitles() {
    std::vector<std::string> titles;
    Result<std::vector<Alert>> alerts = engine->alerts().Alerts();
    EXPECT_TRUE(alerts.ok()) << alerts.error();
    for (const Alert& a : *alerts) {
      if (a.Kind == "update") titles.push_back(a.Title + " / " + a.Detail);
    }
    return titles;
  }

  // Guards replies_ and gate_, which the host's handler thread and the test both touch.
  std::mutex mu_;
  std::map<std::string, HttpReply> replies_;
  std::function<void()> gate_;
  // Declared after mu_, replies_ and gate_, so those exist before the server can call the handler.
  // Being destroyed before them, the server stops before they go away.
  HttpServer host_;
  fakes::SigningKey key_ = fakes::MakeSigningKey(5);
  fs::path apps_, bundle_;
  RecordingRunner relauncher_;
  std::atomic<int> quits_{0};
  const std::string newArchive_ =
      fakes::MakeTarGz({{"Brelvane.app/Contents/MacOS/brelvane", Kind::File, "new", 0755}});
};

TEST_F(UpdateShellTest, InstallSwapsTheBundleSchedulesTheNewCopyAndQuits) {
  serveSigned("0.5.0", newArchive_);
  testing::LogCapture log;
  Result<void> installed = installUpdate(*engine, options());
  ASSERT_TRUE(installed.ok()) << installed.error();

  EXPECT_EQ(readFile(bundle_ / "Contents/MacOS/brelvane"), "new");
  EXPECT_EQ(appsEntries(), std::vector<std::string>{"Brelvane.app"});  // no .old, no temp folder
  const std::vector<ToolCall> calls = relauncher_.calls();
  // Args[2] is the swapped executable and Args[3] is this test's own process id, since the test is
  // the running copy here.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Tool, "/bin/sh");
  EXPECT_TRUE(calls[0].Detached);
  ASSERT_EQ(calls[0].Args.size(), 5u);
  EXPECT_EQ(calls[0].Args[2], (bundle_ / "Contents/MacOS/brelvane").string());
  EXPECT_EQ(calls[0].Args[3], std::to_string(::getpid()));
  EXPECT_TRUE(Eventually([&] { return quits_.load() == 1; }));
  EXPECT_TRUE(log.Contains("brelvane: installed 0.5.0, restarting"));
}

// On macOS the bundle path is passed as $0 rather than spliced into the script. A quote in the
// path, as in "B'x.app", therefore never becomes part of the shell text.
TEST(RelaunchCallTest, EachPlatformStartsTheNewCopyItsOwnWay) {
  const ToolCall mac = RelaunchCall(HostOS::MacOS, "/Applications/B'x.app", 42);
  EXPECT_EQ(mac.Tool, "/bin/sh");
  EXPECT_TRUE(mac.Detached);
  EXPECT_EQ(mac.Args,
            (std::vector<std::string>{"-c", "sleep 2; /usr/bin/open -a \"$0\" --args --background",
                                      "/Applications/B'x.app"}));
  const ToolCall onLinux = RelaunchCall(HostOS::Linux, "/opt/Brelvane.app", 42);
  ASSERT_EQ(onLinux.Args.size(), 5u);
  EXPECT_EQ(onLinux.Args[2], "/opt/Brelvane.app/Contents/MacOS/brelvane");
  EXPECT_EQ(onLinux.Args[3], "42");
  EXPECT_EQ(onLinux.Args[4], "300");
}

// Each case changes what the host serves and expects that exact error with the bundle untouched.
// The tampered archive has one bit flipped in its middle but carries the original's signature.
// noApp is signed correctly but has no executable. Clearing replies_ turns the manifest into a
// 404. The cases run in order on one fixture, so the relauncher and quit counts are checked once
// at the end.
TEST_F(UpdateShellTest, AFailedInstallLeavesTheRunningCopyAsItWas) {
  std::string tampered = newArchive_;
  tampered[tampered.size() / 2] ^= 1;
  const std::string noApp = fakes::MakeTarGz({{"Brelvane.app/Info.plist", Kind::File, "x"}});

  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tampered archive",
       [&] { serve("0.5.0", tampered, fakes::SignatureText(key_, newArchive_)); },
       "the update's signature doesn't match, so it wasn't installed"},
      {"archive without the app", [&] { serveSigned("0.5.0", noApp); },
       "the update doesn't contain the app"},
      {"manifest gone", [&] { replies_.clear(); }, "the update server answered 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    EXPECT_EQ(installUpdate(*engine, options()).error(), c.error);
    EXPECT_EQ(readFile(bundle_ / "Contents/MacOS/brelvane"), "old");
    EXPECT_EQ(appsEntries(), std::vector<std::string>{"Brelvane.app"});
  }
  EXPECT_TRUE(relauncher_.calls().empty());
  EXPECT_EQ(quits_.load(), 0);
}

// An existing 0.4.1 alert plus a served 0.4.1 gives the up-to-date error and dismisses that alert.
// An executable outside an .app and an empty manifest URL are each refused, and the bundle still
// holds "old".
TEST_F(UpdateShellTest, RefusesWhenUpToDateOrNotRunningFromAnApp) {
  engine->alerts().Alert("update", "Brelvane 0.4.1 is ready to install", kUpdateAlertDetail,
                         std::nullopt, "update:0.4.1");
  serveSigned("0.4.1", newArchive_);
  EXPECT_EQ(installUpdate(*engine, options()).error(), "You already have the latest version");
  EXPECT_TRUE(updateAlertTitles().empty());  // the installed version's alert is dismissed

  serveSigned("0.5.0", newArchive_);
  UpdateShellOptions loose = options();
  loose.executablePath = [this]() -> Result<std::string> { return root + "/build/brelvane"; };
  EXPECT_EQ(installUpdate(*engine, loose).error(), "this copy isn't running from an app");

  UpdateShellOptions unset = options();
  unset.config.manifestURL.clear();
  EXPECT_EQ(installUpdate(*engine, unset).error(), "Updates aren’t set up in this version");
  EXPECT_EQ(readFile(bundle_ / "Contents/MacOS/brelvane"), "old");
}

// The gate parks the first install inside its first request to the host. The second call must then
// fail while the first still holds the install. Every request passes the gate, so call_once keeps
// set_value from running twice on the promise, which would throw. Later requests just pass the
// already-released future.
TEST_F(UpdateShellTest, OneInstallAtATime) {
  serveSigned("0.5.0", newArchive_);
  std::promise<void> arrived, release;
  std::shared_future<void> released = release.get_future().share();
  {
    std::lock_guard lock(mu_);
    gate_ = [&arrived, released, once = std::make_shared<std::once_flag>()] {
      std::call_once(*once, [&] { arrived.set_value(); });
      released.wait();
    };
  }
  auto first = std::async(std::launch::async, [&] { return installUpdate(*engine, options()); });
  arrived.get_future().wait();
  EXPECT_EQ(installUpdate(*engine, options()).error(), "an update is already being installed");
  release.set_value();
  Result<void> done = first.get();
  EXPECT_TRUE(done.ok()) << done.error();
}

// Each day is 24 × 3600 × 1000 = 86,400,000 ms of the fixture's clock. A repeated 0.5.0 leaves one
// alert, 0.6.0 makes two, and 0.7.0 with an empty signature still leaves two. request_stop ends
// the loop, and the jthread joins when it goes out of scope.
TEST_F(UpdateShellTest, TheDailyCheckAnnouncesEachNewVersionOnce) {
  serveSigned("0.5.0", newArchive_);
  std::jthread checker([&](std::stop_token stop) { checkForUpdates(stop, *engine, options()); });
  ASSERT_TRUE(Eventually([&] { return clock.Entered() == 1; }));
  EXPECT_EQ(updateAlertTitles(),
            std::vector<std::string>{
                "Brelvane 0.5.0 is ready to install / It includes fixes and new protection"});

  // The next day the same version: nothing new.
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
  clock.Advance(24LL * 3600 * 1000);
  ASSERT_TRUE(Eventually([&] { return clock.Entered() == 2; }));
  EXPECT_EQ(updateAlertTitles().size(), 1u);

  // A later version is announced too; an unusable manifest is ignored.
  serveSigned("0.6.0", newArchive_);
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
  clock.Advance(24LL * 3600 * 1000);
  ASSERT_TRUE(Eventually([&] { return clock.Entered() == 3; }));
  EXPECT_EQ(updateAlertTitles().size(), 2u);
  serve("0.7.0", newArchive_, "");
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
  clock.Advance(24LL * 3600 * 1000);
  ASSERT_TRUE(Eventually([&] { return clock.Entered() == 4; }));
  EXPECT_EQ(updateAlertTitles().size(), 2u);
  checker.request_stop();
}

TEST_F(UpdateShellTest, TheDailyCheckDoesNothingWithoutSettings) {
  UpdateShellOptions unset = options();
  unset.config.publicKey.clear();
  // A default stop_token never requests a stop, so this call would hang the test if
  // checkForUpdates did not return on its own.
  checkForUpdates({}, *engine, unset);  // returns at once
  EXPECT_EQ(host_.requests(), 0);
}

}  // namespace
}  // namespace brelvane
