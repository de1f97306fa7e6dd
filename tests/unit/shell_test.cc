#include "app/shell.h"

#include <filesystem>
#include <functional>

#include "tests/fakes/engine_test_peer.h"
#include "tests/fakes/fake_kit.h"
#include "tests/unit/engine_fixture.h"

namespace brelvane::testing {
namespace {

using ::testing::ElementsAre;

class ShellTest : public EngineTest {
 protected:
  Shell& MakeShell(std::map<std::string, std::string> shellEnvironment = {},
                   HostOS loginItemOS = HostOS::MacOS) {
    Open();
    ShellOptions options;
    options.environment = [shellEnvironment](const char* name) -> std::optional<std::string> {
      auto found = shellEnvironment.find(name);
      if (found == shellEnvironment.end()) return std::nullopt;
      return found->second;
    };
    options.loginItem = LoginItemPlatform{
        [this] { return std::optional<std::string>(home); },
        [this] { return Result<std::string>(home + "/.config"); },
        [] { return Result<std::string>(std::string(kExecutable)); },
        loginItemOS,
    };
    options.sleep = [this](int64_t) { sleeps.fetch_add(1); };
    shell = std::make_unique<Shell>(*engine, std::move(options));
    kit.settings.shouldQuit = [this] { return shell->shouldQuit(); };
    shell->attach(kit);
    return *shell;
  }

  std::string loginItem() const { return home + "/Library/LaunchAgents/Brelvane.plist"; }
  std::string autostartEntry() const {
    return home + "/.config/autostart/app.brelvane.desktop.desktop";
  }

  bool sawEvent(const std::string& event) {
    return Eventually([&] {
      for (const std::string& e : kit.events()) {
        if (e == event) return true;
      }
      return false;
    });
  }

  // The session ends with protection as `state` leaves it: the quit that restores runs first.
  void endTheSessionWith(const std::function<void(Protection&)>& state) {
    Shell& s = MakeShell();
    EngineTestPeer(*engine).updateProtection(state);
    kit.sessionEnding = true;
    EXPECT_FALSE(s.shouldQuit());
    (void)s.shouldQuit();  // a second signal: refused, or accepted once the quit allowed it
    EXPECT_TRUE(sawEvent("quit accepted"));
    EXPECT_TRUE(s.quitAllowed());
    int quits = 0;
    for (const std::string& e : kit.events()) quits += e == "quit accepted" ? 1 : 0;
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(engine->protection().State().Active);  // set only by a restore that succeeded
  }

  fakes::FakeKit kit;
  std::unique_ptr<Shell> shell;
  std::atomic<int> sleeps{0};
};

// A plain second launch brings the window forward; one with "--background" (the start at login,
// the safety net's start) leaves the running copy as it is, and is not told where the interface is.
TEST_F(ShellTest, ASecondLaunchShowsTheWindowUnlessItAsksForTheBackground) {
  struct Case {
    std::vector<std::string> args;
    bool shows;
  };
  const std::vector<Case> cases = {
      {{"/usr/bin/brelvane"}, true},
      {{"/usr/bin/brelvane", "--remove-login-item"}, true},
      {{"/usr/bin/brelvane", "--background"}, false},
      {{"/usr/bin/brelvane", "--remove-login-item", "--background"}, false},
  };
  Shell& s = MakeShell();
  for (const Case& c : cases) {
    const std::string shown = ::testing::PrintToString(c.args);
    kit.clearEvents();
    s.onSecondLaunch(c.args);
    EXPECT_EQ(Shell::SecondLaunchShowsWindow(c.args), c.shows) << shown;
    if (c.shows) {
      EXPECT_THAT(kit.events(),
                  ElementsAre("dock shown", "show window", "restore window", "focus window"))
          << shown;
    } else {
      EXPECT_THAT(kit.events(), ::testing::IsEmpty()) << shown;
    }
  }
}

TEST_F(ShellTest, RemoveLoginItemThenQuit) {
  Shell& s = MakeShell();
  ASSERT_TRUE(setLoginItem(true,
                           LoginItemPlatform{
                               [this] { return std::optional<std::string>(home); },
                               [this] { return Result<std::string>(home + "/.config"); },
                               [] { return Result<std::string>(std::string(kExecutable)); },
                               HostOS::MacOS,
                           },
                           53)
                  .ok());
  ASSERT_TRUE(std::filesystem::exists(loginItem()));

  s.onSecondLaunch({"brelvane", "--remove-login-item", "--quit"});
  EXPECT_FALSE(std::filesystem::exists(loginItem()));
  EXPECT_TRUE(sawEvent("quit accepted"));
  EXPECT_TRUE(s.quitAllowed());
}

TEST_F(ShellTest, InstallUpdateTakesPrecedenceOverQuit) {
  LogCapture log;
  Shell& s = MakeShell();
  s.onSecondLaunch({"brelvane", "--install-update", "--quit"});
  EXPECT_TRUE(Eventually(
      [&] { return log.Contains("update failed: Updates aren\u2019t set up in this version"); }));
  EXPECT_FALSE(s.quitAllowed());
  for (const std::string& e : kit.events()) EXPECT_NE(e, "quit accepted");
}

TEST_F(ShellTest, QuitRequestsHideUnlessAllowedOrTheSessionEnds) {
  Shell& s = MakeShell();
  EXPECT_FALSE(s.shouldQuit());
  EXPECT_TRUE(sawEvent("hide window"));
  EXPECT_TRUE(sawEvent("dock hidden"));

  kit.sessionEnding = true;
  EXPECT_TRUE(s.shouldQuit());
  kit.sessionEnding = false;
  s.allowQuit();
  EXPECT_TRUE(s.shouldQuit());
}

// The end of the session leaves the settings to the safety net; where none watches them, or while
// a change is under way (a turn-on at its prompt, the start's apply: no net yet), the quit that
// puts them back runs first (once, however many signals come).
TEST_F(ShellTest, TheEndOfTheSessionRestoresFirstWhereNoSafetyNetWatches) {
  endTheSessionWith([](Protection& p) {
    p.Active = true;
    p.NoSafetyNet = true;
  });
}

TEST_F(ShellTest, TheEndOfTheSessionRestoresFirstWhileAChangeIsUnderWay) {
  endTheSessionWith([](Protection& p) { p.Busy = true; });
}

TEST_F(ShellTest, TheEndOfTheSessionLeavesTheSettingsToTheSafetyNet) {
  Shell& s = MakeShell();
  EngineTestPeer(*engine).updateProtection([](Protection& p) { p.Active = true; });
  kit.sessionEnding = true;
  EXPECT_TRUE(s.shouldQuit());
}

TEST_F(ShellTest, ClosingTheWindowOnlyHidesIt) {
  Shell& s = MakeShell();
  EXPECT_EQ(s.onClosing(), kit::CloseAction::kCancel);
  EXPECT_TRUE(sawEvent("hide window"));
  EXPECT_TRUE(sawEvent("dock hidden"));  // the hiding thread is done with the kit
}

TEST_F(ShellTest, DebugLinesOnlyWithTheSwitch) {
  LogCapture log;
  Shell& quiet = MakeShell();
  quiet.onSecondLaunch({"brelvane"});
  EXPECT_FALSE(log.Contains("second instance"));

  Shell& debug = MakeShell({{"BRELVANE_DEBUG", "1"}});
  debug.onSecondLaunch({"brelvane", "--background"});
  (void)debug.shouldQuit();
  EXPECT_TRUE(sawEvent("hide window"));
  EXPECT_TRUE(sawEvent("dock hidden"));  // the hiding thread is done with the kit
  EXPECT_TRUE(log.Contains("second instance: [brelvane --background]"));
  EXPECT_TRUE(log.Contains("should quit? allowed=false session ending=false"));
  for (const std::string& line : log.Lines()) {
    if (line.find("second instance") != std::string::npos) {
      EXPECT_EQ(line.find("brelvane: "), std::string::npos) << line;
    }
  }
}

TEST_F(ShellTest, StartProtectionWaitsForTheListenerThenClearsBusy) {
  Shell& s = MakeShell();
  ASSERT_TRUE(engine->protection().Enabled());
  s.holdProtectionForStart();  // before the DNS service starts: busy, not "not protected"
  EXPECT_TRUE(engine->Status().Protection.Busy);
  s.startProtection();
  EXPECT_EQ(sleeps.load(), 100);  // the listener never came up
  EXPECT_FALSE(engine->Status().Protection.Busy);
  EXPECT_TRUE(std::filesystem::exists(loginItem()));
}

TEST_F(ShellTest, StartProtectionDoesNothingWithoutAutomaticSetup) {
  Shell& s = MakeShell({{"BRELVANE_NO_AUTOSETUP", "1"}});
  s.holdProtectionForStart();
  EXPECT_FALSE(engine->Status().Protection.Busy);
  s.startProtection();
  EXPECT_EQ(sleeps.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(loginItem()));
  s.syncAutostart(true);
  EXPECT_FALSE(std::filesystem::exists(loginItem()));
}

// On Linux the autostart entry exists only while protection is active: not for a wish alone,
// written once an apply made it active, removed when it is turned off.
TEST_F(ShellTest, LinuxAutostartEntryFollowsActiveProtection) {
  tools.With([](fakes::FakeWorld& w) {
    w.Services = {fakes::FakeService{"Wi-Fi", true, {"192.168.1.1"}}};
    w.Groups = "staff admin";
  });
  Shell& s = MakeShell({}, HostOS::Linux);
  s.startProtection();  // the listener never came up: nothing became active
  EXPECT_FALSE(std::filesystem::exists(autostartEntry()));

  engine->SetListening(Ok());
  s.syncAutostart(true);
  EXPECT_FALSE(std::filesystem::exists(autostartEntry()));
  s.startProtection();
  ASSERT_TRUE(engine->Status().Protection.Active);
  EXPECT_TRUE(std::filesystem::exists(autostartEntry()));
  EXPECT_FALSE(std::filesystem::exists(loginItem()));

  s.syncAutostart(false);
  EXPECT_FALSE(std::filesystem::exists(autostartEntry()));
}

TEST_F(ShellTest, UpdatesAreNotSetUpYet) {
  Shell& s = MakeShell();
  auto installed = s.installUpdate();
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), kUpdatesNotSetUp);
}

}  // namespace
}  // namespace brelvane::testing
