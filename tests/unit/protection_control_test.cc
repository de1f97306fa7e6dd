#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/system/rescue.h"
#include "core/system/rescue_linux.h"
#include "core/system/rescue_macos.h"
#include "core/system/root_helper.h"
#include "core/system/user_net_linux.h"
#include "tests/fakes/engine_test_peer.h"
#include "tests/unit/engine_fixture.h"

namespace brelvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kAgentTarget = "gui/501/app.brelvane.rescue";

class ProtectionTest : public EngineTest {
 protected:
  void SetUp() override {
    tools.With([](fakes::FakeWorld& w) {
      w.Services = {fakes::FakeService{"Wi-Fi", true, {"192.168.1.1"}},
                    fakes::FakeService{"Thunderbolt Bridge", true, {}}};
      w.Groups = "staff everyone";  // not an administrator
    });
    Open();
  }

  std::string userScript() { return dataDir + "/rescue.sh"; }
  std::string userPlist() { return home + "/Library/LaunchAgents/app.brelvane.rescue.plist"; }
  std::vector<fakes::FakeCall> calls() { return tools.Snapshot().Calls; }
  int count(const std::string& tool, const std::string& firstArg = "") {
    return tools.Snapshot().CountCalls(tool, firstArg);
  }
  ino_t inode(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  }
  std::string expectedSystemScript() {
    Result<std::vector<Adapter>> saved = SavedOriginals(StoreOf(*engine));
    EXPECT_TRUE(saved.ok());
    return SystemRescueScript(kExecutable, kNetworksetup, 53, kSystemRescueWaitSeconds, *saved);
  }
  void turnOn() {
    engine->SetListening(Ok());
    ASSERT_TRUE(engine->protection().Set(true).ok());
    ASSERT_TRUE(engine->protection().State().Active);
  }
};

TEST_F(ProtectionTest, TurningOnWhileTheListenerIsDownOnlyStoresTheWish) {
  ASSERT_TRUE(StoreOf(*engine).SetSetting("protect", "0").ok());
  Open();
  ASSERT_TRUE(engine->protection().Set(true).ok());
  EXPECT_EQ(Setting("protect"), "1");
  EXPECT_EQ(engine->protection().State(), (Protection{true, true, false, false, std::nullopt}));
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(ProtectionTest, TurningOnPointsHereAndInstallsBothSafetyNets) {
  turnOn();
  EXPECT_EQ(engine->protection().State(), (Protection{true, true, true, false, std::nullopt}));
  fakes::FakeWorld world = tools.Snapshot();
  EXPECT_EQ(world.DNSOf("Wi-Fi"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(world.DNSOf("Thunderbolt Bridge"), std::vector<std::string>{"127.0.0.1"});

  // The user agent: both files written with their exact texts, then loaded.
  Result<std::vector<Adapter>> saved = SavedOriginals(StoreOf(*engine));
  ASSERT_TRUE(saved.ok());
  RescueConfig config{kExecutable, kNetworksetup, "/bin/launchctl", 53,
                      15,          userScript(),  userPlist(),      "brelvane"};
  EXPECT_EQ(ReadWholeFile(userScript()), RescueScript(config, *saved));
  EXPECT_EQ(ReadWholeFile(userPlist()), RescuePlist(userScript()));
  struct stat info;
  ASSERT_EQ(stat(userScript().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_FALSE(PathExists(userScript() + ".tmp"));
  EXPECT_TRUE(world.Loaded.contains(kAgentTarget));

  // The system daemon, through a second prompt for a user who is not an administrator.
  EXPECT_THAT(world.Prompts, ElementsAre(kSystemInstallPrompt));
  ASSERT_EQ(world.AdminCommands.size(), 1u);
  EXPECT_NE(world.AdminCommands[0].find(Base64(expectedSystemScript())), std::string::npos);
}

TEST_F(ProtectionTest, UnchangedSafetyNetFilesAreNotRewrittenNorReloaded) {
  turnOn();
  const ino_t scriptInode = inode(userScript());
  const ino_t plistInode = inode(userPlist());
  const int launchctlCalls = count("launchctl");
  // The system script on disk equals the new text: no second prompt either.
  ASSERT_TRUE(MakeFolders(root + "/system", 0755).ok());
  ASSERT_TRUE(
      WriteFileAtomically(systemScript, systemScript + ".tmp", expectedSystemScript(), 0644).ok());
  const size_t prompts = tools.Snapshot().Prompts.size();

  engine->protection().Tick();
  ASSERT_TRUE(engine->protection().Set(true).ok());
  EXPECT_TRUE(engine->protection().State().Active);
  EXPECT_EQ(inode(userScript()), scriptInode);
  EXPECT_EQ(inode(userPlist()), plistInode);
  EXPECT_EQ(count("launchctl"), launchctlCalls);
  EXPECT_EQ(tools.Snapshot().Prompts.size(), prompts);

  // Another DNS port changes the user script: written again and reloaded.
  engine.reset();
  Open(5353);
  turnOn();
  EXPECT_NE(inode(userScript()), scriptInode);
  EXPECT_NE(ReadWholeFile(userScript())->find("-p 5353"), std::string::npos);
  EXPECT_EQ(count("launchctl", "bootstrap"), 2);
}

TEST_F(ProtectionTest, AdministratorsGetNoSystemDaemon) {
  struct Case {
    std::string groups;
    bool idFails;
    bool admin;
  };
  const Case cases[] = {
      {"staff everyone admin", false, true},
      {"admin", false, true},
      {"staff everyone", false, false},
      {"staff administrators _admin", false, false},
      {"", true, true},
  };
  for (const Case& c : cases) {
    tools.With([&](fakes::FakeWorld& w) {
      w.Groups = c.groups;
      w.IdFails = c.idFails;
    });
    EXPECT_EQ(EngineTestPeer(*engine).isAdmin(), c.admin) << c.groups;
  }

  tools.With([](fakes::FakeWorld& w) { w.Groups = "staff admin"; });
  turnOn();
  EXPECT_THAT(tools.Snapshot().Prompts, IsEmpty());
}

// On Linux, with no resolver setup that can be managed (here: no resolv.conf at all), the status
// says so and turning on writes nothing; the administrators are the sudo and wheel groups.
TEST_F(ProtectionTest, LinuxWithoutAUsableSetup) {
  engine.reset();
  Platform platform = MakePlatform();
  platform.sysDns.tools = SysDnsTools::Linux;
  platform.sysDns.linuxPaths.resolvConf = root + "/no-resolv.conf";
  Result<std::unique_ptr<Engine>> made = NewEngine(dataDir, 53, platform);
  ASSERT_TRUE(made.ok()) << made.error();
  engine = std::move(*made);
  engine->SetListening(Ok());

  EXPECT_FALSE(engine->Status().Protection.Supported);
  ASSERT_TRUE(engine->protection().Set(true).ok());
  EXPECT_FALSE(engine->protection().State().Active);
  EXPECT_EQ(engine->protection().State().Error, std::nullopt);
  EXPECT_THAT(calls(), IsEmpty());

  const std::pair<std::string, bool> cases[] = {
      {"alice sudo", true}, {"wheel", true}, {"admin staff", false}, {"sudoers", false}};
  for (const auto& [groups, admin] : cases) {
    tools.With([&, groups = groups](fakes::FakeWorld& w) { w.Groups = groups; });
    EXPECT_EQ(EngineTestPeer(*engine).isAdmin(), admin) << groups;
  }
}

TEST_F(ProtectionTest, ADeclinedPromptShowsThePermissionTextAndSetProtectionSucceeds) {
  LogCapture log;
  tools.With([](fakes::FakeWorld& w) {
    for (fakes::FakeService& s : w.Services) s.PlainSet = fakes::SetMode::Refused;
    w.Prompt = fakes::PromptAnswer::Cancel;
  });
  engine->SetListening(Ok());
  ASSERT_TRUE(engine->protection().Set(true).ok());
  Protection state = engine->protection().State();
  EXPECT_FALSE(state.Active);
  EXPECT_FALSE(state.Busy);
  EXPECT_TRUE(state.Enabled);
  EXPECT_EQ(state.Error, kProtectionPermissionError);
  EXPECT_TRUE(log.Contains("brelvane: could not change DNS settings: 0:"));
  EXPECT_TRUE(log.Contains("User canceled"));
  EXPECT_FALSE(PathExists(userScript()));

  // The next successful change clears the text.
  tools.With([](fakes::FakeWorld& w) { w.Prompt = fakes::PromptAnswer::Accept; });
  ASSERT_TRUE(engine->protection().Set(true).ok());
  EXPECT_EQ(engine->protection().State(), (Protection{true, true, true, false, std::nullopt}));
}

TEST_F(ProtectionTest, NoHomeFolderStillProtectsAndTurningOffStillUnloads) {
  LogCapture log;
  noHome = true;
  turnOn();
  EXPECT_TRUE(log.Contains("brelvane: could not install the safety net: No home folder"));
  EXPECT_EQ(count("launchctl"), 0);

  ASSERT_TRUE(engine->protection().Set(false).ok());
  EXPECT_EQ(engine->protection().State(), (Protection{true, false, false, false, std::nullopt}));
  EXPECT_EQ(count("launchctl", "bootout"), 1);
  EXPECT_EQ(tools.Snapshot().DNSOf("Wi-Fi"), std::vector<std::string>{"192.168.1.1"});
}

TEST_F(ProtectionTest, TurningOffRestoresAndRemovesTheSafetyNet) {
  turnOn();
  ASSERT_TRUE(engine->protection().Set(false).ok());
  EXPECT_EQ(Setting("protect"), "0");
  EXPECT_EQ(engine->protection().State(), (Protection{true, false, false, false, std::nullopt}));
  fakes::FakeWorld world = tools.Snapshot();
  EXPECT_EQ(world.DNSOf("Wi-Fi"), std::vector<std::string>{"192.168.1.1"});
  EXPECT_THAT(world.DNSOf("Thunderbolt Bridge"), IsEmpty());
  EXPECT_FALSE(PathExists(userScript()));
  EXPECT_FALSE(PathExists(userPlist()));
  EXPECT_FALSE(world.Loaded.contains(kAgentTarget));

  // The maintenance tick does nothing while protection is not active, wish or no wish.
  const size_t before = calls().size();
  engine->protection().Tick();
  ASSERT_TRUE(StoreOf(*engine).SetSetting("protect", "1").ok());
  EngineTestPeer(*engine).updateProtection([](Protection& p) { p.Enabled = true; });
  engine->protection().Tick();
  EXPECT_EQ(calls().size(), before);
}

TEST_F(ProtectionTest, AFailedTurnOffLeavesProtectionActiveAndTheSafetyNetInPlace) {
  turnOn();
  tools.With([](fakes::FakeWorld& w) {
    for (fakes::FakeService& s : w.Services) {
      s.PlainSet = fakes::SetMode::Unchanged;
      s.AdminSet = fakes::SetMode::Unchanged;
    }
  });
  ASSERT_TRUE(engine->protection().Set(false).ok());
  Protection state = engine->protection().State();
  EXPECT_TRUE(state.Active);
  EXPECT_FALSE(state.Enabled);
  EXPECT_EQ(state.Error, kProtectionPermissionError);
  EXPECT_TRUE(PathExists(userScript()));
  EXPECT_TRUE(tools.Snapshot().Loaded.contains(kAgentTarget));
}

TEST_F(ProtectionTest, QuitRestoresOnlyWhatWasChanged) {
  // Not active: nothing to undo, no tool, no prompt.
  engine->protection().RestoreForQuit(true);
  EXPECT_THAT(calls(), IsEmpty());

  turnOn();
  engine->protection().RestoreForQuit(true);
  EXPECT_FALSE(engine->protection().State().Active);
  EXPECT_TRUE(engine->protection().State().Enabled);
  EXPECT_EQ(Setting("protect"), "1");
  EXPECT_EQ(tools.Snapshot().DNSOf("Wi-Fi"), std::vector<std::string>{"192.168.1.1"});
  EXPECT_FALSE(PathExists(userScript()));
  EXPECT_FALSE(tools.Snapshot().Loaded.contains(kAgentTarget));
}

TEST_F(ProtectionTest, AFailedQuitRestoreSaysWhyAndKeepsTheSafetyNet) {
  turnOn();
  tools.With([](fakes::FakeWorld& w) {
    w.Prompt = fakes::PromptAnswer::Cancel;
    for (fakes::FakeService& s : w.Services) s.PlainSet = fakes::SetMode::Refused;
  });
  LogCapture log;
  engine->protection().RestoreForQuit(true);
  EXPECT_TRUE(engine->protection().State().Active);
  EXPECT_EQ(engine->protection().State().Error, std::nullopt);
  EXPECT_TRUE(PathExists(userScript()));
  EXPECT_TRUE(tools.Snapshot().Loaded.contains(kAgentTarget));
  // The cause is the prompt's own words.
  EXPECT_THAT(log.Lines(), ElementsAre(::testing::EndsWith(
                               "could not put the DNS settings back before quitting: 0:269: "
                               "execution error: User canceled. (-128)")));
}

// A tick or the start's apply that was already waiting for the lock when the quit's restore took
// it runs after the restore, just before the exit: none of them may point the
// settings here again (the computer would be left at a silent 127.0.0.1). The user's own turn-on
// afterwards (an update whose install failed) still applies.
TEST_F(ProtectionTest, NothingPointsHereAgainAfterTheQuitsRestore) {
  turnOn();
  engine->protection().RestoreForQuit(true);
  ASSERT_EQ(tools.Snapshot().DNSOf("Wi-Fi"), std::vector<std::string>{"192.168.1.1"});
  const size_t callsAfterRestore = calls().size();

  engine->protection().Apply(false);  // a tick that passed its check before the restore
  engine->protection().Apply(true);   // the start's apply, held up until now
  EXPECT_EQ(tools.Snapshot().DNSOf("Wi-Fi"), std::vector<std::string>{"192.168.1.1"});
  EXPECT_EQ(calls().size(), callsAfterRestore);
  EXPECT_FALSE(engine->protection().State().Active);

  ASSERT_TRUE(engine->protection().Set(true).ok());
  EXPECT_TRUE(engine->protection().State().Active);
  EXPECT_EQ(tools.Snapshot().DNSOf("Wi-Fi"), std::vector<std::string>{"127.0.0.1"});
}

// A nudge waiting for the lock while the quit's restore ran (or one after a failed restore) runs no
// tool: the settings are left as the quit left them.
TEST_F(ProtectionTest, NoNudgeAfterTheQuitsRestore) {
  turnOn();
  tools.With([](fakes::FakeWorld& w) {
    w.Prompt = fakes::PromptAnswer::Cancel;
    for (fakes::FakeService& s : w.Services) s.PlainSet = fakes::SetMode::Refused;
  });
  engine->protection().RestoreForQuit(true);
  ASSERT_TRUE(engine->protection().State().Active);  // the restore failed: still pointing here
  const size_t callsAfterRestore = calls().size();
  engine->protection().ForgetCachedAnswers();
  EXPECT_EQ(calls().size(), callsAfterRestore);
}

// A quit that comes while the start's apply still waits (for the listener, for the lock) leaves
// nothing to that apply: not active yet, the quit has nothing to put back, and the apply must not
// point the settings here after it.
TEST_F(ProtectionTest, AQuitBeforeTheStartsApplyLeavesNothingPointingHere) {
  engine->SetListening(Ok());
  engine->protection().RestoreForQuit(true);
  engine->protection().Apply(true);
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_FALSE(engine->protection().State().Active);
  EXPECT_EQ(tools.Snapshot().DNSOf("Wi-Fi"), std::vector<std::string>{"192.168.1.1"});
}

// Protection that something else undid (another program, a safety net, a removed helper) shows as
// not active at the next tick, which says why it cannot point the settings here again; a later
// tick that can, does.
TEST_F(ProtectionTest, TicksKeepAtProtectionThatWasUndone) {
  turnOn();
  tools.With([](fakes::FakeWorld& w) {
    for (fakes::FakeService& s : w.Services) {
      if (s.Name == "Wi-Fi") s.DNS = {"192.168.1.1"};
      s.PlainSet = fakes::SetMode::Refused;
    }
  });
  engine->protection().Tick();
  EXPECT_TRUE(engine->protection().State().Active);  // Thunderbolt Bridge still points here
  tools.With([](fakes::FakeWorld& w) {
    for (fakes::FakeService& s : w.Services) s.DNS = {"192.168.1.1"};
  });
  engine->protection().Tick();
  EXPECT_FALSE(engine->protection().State().Active);
  EXPECT_EQ(engine->protection().State().Error, kProtectionPermissionError);

  tools.With([](fakes::FakeWorld& w) {
    for (fakes::FakeService& s : w.Services) s.PlainSet = fakes::SetMode::Works;
  });
  engine->protection().Tick();
  EXPECT_TRUE(engine->protection().State().Active);
  EXPECT_EQ(engine->protection().State().Error, std::nullopt);
  EXPECT_EQ(tools.Snapshot().DNSOf("Wi-Fi"), std::vector<std::string>{"127.0.0.1"});

  // Turned off, the ticks leave the settings alone again.
  ASSERT_TRUE(engine->protection().Set(false).ok());
  const size_t before = calls().size();
  engine->protection().Tick();
  EXPECT_EQ(calls().size(), before);
}

// The administrator's prompt of a turn-on is still open when the user quits (the menu's Quit, a
// later launch with --quit, Ctrl-C): the quit ends the prompt, puts back what the change did, and
// leaves no net that would start the program again. Where the step got past the point where it
// can be ended (the helper runs as root), the quit waits for it and puts back after it.
TEST_F(ProtectionTest, AQuitWinsOverATurnOnWaitingAtThePrompt) {
  // The prompt waits for an answer until the run is stopped; `completes`: the change is made all
  // the same (the step could no longer be ended), else it ends unanswered.
  class PromptWaits : public Runner {
   public:
    PromptWaits(Runner& inner, bool completes) : inner_(inner), completes_(completes) {}
    ToolRun Exec(const ToolCall& call) override {
      if (call.Tool != kOsascript || waited_.exchange(true)) return inner_.Exec(call);
      atPrompt_.store(true);
      for (int i = 0; i < 1000 && !call.Stop.stop_requested(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (completes_) return inner_.Exec(call);
      ToolRun run;
      run.Started = true;
      run.Stopped = call.Stop.stop_requested();
      run.Signal = 9;
      run.RunError = "stopped";
      return run;
    }
    bool atPrompt() const { return atPrompt_.load(); }

   private:
    Runner& inner_;
    const bool completes_;
    std::atomic<bool> waited_{false};
    std::atomic<bool> atPrompt_{false};
  };

  for (const bool completes : {false, true}) {
    SCOPED_TRACE(completes ? "the step completes" : "the step is ended");
    engine.reset();
    tools.With([](fakes::FakeWorld& w) {
      w.Services = {fakes::FakeService{"Wi-Fi", true, {"192.168.1.1"}}};
      w.Services[0].PlainSet = fakes::SetMode::Refused;
      w.Prompt = fakes::PromptAnswer::Accept;
      w.Prompts.clear();
      w.Loaded.clear();
    });
    PromptWaits runner(tools, completes);
    Platform platform = MakePlatform();
    platform.runner = &runner;
    Result<std::unique_ptr<Engine>> made = NewEngine(dataDir, 53, platform);
    ASSERT_TRUE(made.ok()) << made.error();
    engine = std::move(*made);
    engine->SetListening(Ok());

    std::thread turnOn([&] { (void)engine->protection().Set(true); });
    for (int i = 0; i < 1000 && !runner.atPrompt(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(runner.atPrompt());
    const auto quitStarted = std::chrono::steady_clock::now();
    engine->protection().RestoreForQuit(true);
    turnOn.join();
    EXPECT_LT(std::chrono::steady_clock::now() - quitStarted, std::chrono::seconds(5));

    fakes::FakeWorld world = tools.Snapshot();
    EXPECT_EQ(world.DNSOf("Wi-Fi"), std::vector<std::string>{"192.168.1.1"});
    EXPECT_FALSE(engine->protection().State().Active);
    EXPECT_FALSE(PathExists(userScript()));
    EXPECT_FALSE(world.Loaded.contains(kAgentTarget));
    EXPECT_THAT(world.Prompts, ::testing::Not(::testing::Contains(kSystemInstallPrompt)));
    // Nothing after the quit points the settings here again.
    engine->protection().Tick();
    engine->protection().Apply(false);
    EXPECT_EQ(tools.Snapshot().DNSOf("Wi-Fi"), std::vector<std::string>{"192.168.1.1"});
    std::filesystem::remove(userScript());
  }
}

// The quit comes while a tick's apply lists the services (the apply's own listing, or the one
// after it that says whether anything points here): the quit stops that listing, whose failure
// says nothing about the settings. The quit puts them back all the same, since the backup shows
// they were pointed here, and the tick installs nothing after it.
TEST_F(ProtectionTest, AQuitDuringATicksListingStillPutsBack) {
  // The listing numbered `stopAt` once armed waits until the quit stops it; like the real
  // runner's, every run started while stopped is stopped at once.
  class ListingStopped : public Runner {
   public:
    ListingStopped(Runner& inner, int stopAt) : inner_(inner), stopAt_(stopAt) {}
    ToolRun Exec(const ToolCall& call) override {
      const bool listing = call.Args == std::vector<std::string>{"-listallnetworkservices"};
      if (armed.load() && listing && ++listings_ == stopAt_) {
        waiting_.store(true);
        for (int i = 0; i < 1000 && !call.Stop.stop_requested(); i++) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      if (!call.Stop.stop_requested()) return inner_.Exec(call);
      ToolRun run;
      run.Started = true;
      run.Stopped = true;
      run.Signal = 9;
      run.RunError = call.Tool + " was stopped";
      return run;
    }
    bool waiting() const { return waiting_.load(); }
    std::atomic<bool> armed{false};

   private:
    Runner& inner_;
    const int stopAt_;
    std::atomic<int> listings_{0};
    std::atomic<bool> waiting_{false};
  };

  for (const int stopAt : {1, 2}) {
    SCOPED_TRACE(stopAt == 1 ? "the apply's listing" : "the listing after the apply");
    engine.reset();
    tools.With([](fakes::FakeWorld& w) {
      w.Services = {fakes::FakeService{"Wi-Fi", true, {"192.168.1.1"}}};
      w.Loaded.clear();
    });
    ListingStopped runner(tools, stopAt);
    Platform platform = MakePlatform();
    platform.runner = &runner;
    Result<std::unique_ptr<Engine>> made = NewEngine(dataDir, 53, platform);
    ASSERT_TRUE(made.ok()) << made.error();
    engine = std::move(*made);
    turnOn();
    ASSERT_EQ(tools.Snapshot().DNSOf("Wi-Fi"), std::vector<std::string>{"127.0.0.1"});

    runner.armed.store(true);
    std::thread tick([&] { engine->protection().Tick(); });
    for (int i = 0; i < 1000 && !runner.waiting(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(runner.waiting());
    engine->protection().RestoreForQuit(true);
    tick.join();

    EXPECT_EQ(tools.Snapshot().DNSOf("Wi-Fi"), std::vector<std::string>{"192.168.1.1"});
    EXPECT_FALSE(engine->protection().State().Active);
    EXPECT_FALSE(PathExists(userScript()));
    EXPECT_FALSE(tools.Snapshot().Loaded.contains(kAgentTarget));
  }
}

TEST_F(ProtectionTest, AStoreErrorChangesNeitherStateNorSystem) {
  engine->SetListening(Ok());
  StoreOf(*engine).Close();
  EXPECT_FALSE(engine->protection().Set(false).ok());
  EXPECT_EQ(engine->protection().State(), (Protection{true, true, false, false, std::nullopt}));
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(ProtectionTest, LaunchctlFillsTheDomainAndReportsTheTrimmedOutput) {
  Result<void> out = EngineTestPeer(*engine).launchctl({"bootout", "{domain}/app.brelvane.rescue"});
  EXPECT_EQ(out.error(), "Boot-out failed: 3: No such process");
  EXPECT_THAT(calls().back().Args, ElementsAre("bootout", "gui/501/app.brelvane.rescue"));
}

// What approving means differs: macOS may be signed in to as an administrator, Linux asks for an
// administrator's password in its own prompt. Each platform names only its own way.
TEST_F(ProtectionTest, ThePermissionTextNamesThePlatformsOwnWayToApprove) {
  for (HostOS platform : {HostOS::MacOS, HostOS::Linux}) {
    os = platform;
    Open();
    tools.With([](fakes::FakeWorld& w) {
      for (fakes::FakeService& s : w.Services) s.PlainSet = fakes::SetMode::Refused;
      w.Prompt = fakes::PromptAnswer::Cancel;
    });
    engine->SetListening(Ok());
    ASSERT_TRUE(engine->protection().Set(true).ok());
    const std::optional<std::string> error = engine->protection().State().Error;
    ASSERT_TRUE(error.has_value());
    if (platform == HostOS::MacOS) {
      EXPECT_EQ(*error, kProtectionPermissionError);
    } else {
      EXPECT_EQ(*error, kProtectionPermissionErrorLinux);
      EXPECT_EQ(error->find("administrator account"), std::string::npos);
    }
  }
}

// The engine on the Linux layer over a plain resolv.conf of the test's own. Its runner records
// every tool it starts; pkexec, crontab and systemctl answer as the test says (by default they
// succeed), every other tool is the fake of the fixture.
class LinuxProtectionTest : public ProtectionTest {
 protected:
  struct Reply {
    bool started = true;
    int status = 0;
    std::string out;  // its words (standard error, or both outputs where they are combined)
  };
  class Tools : public Runner {
   public:
    explicit Tools(LinuxProtectionTest& test) : test_(test) {}
    ToolRun Exec(const ToolCall& call) override {
      std::string line = call.Tool;
      for (const std::string& arg : call.Args) {
        line += ' ';
        line += std::string_view(arg).substr(0, 100);
      }
      std::optional<Reply> reply;
      {
        std::lock_guard lock(test_.mu);
        test_.started.push_back(line);
        auto found = test_.replies.find(call.Tool.substr(call.Tool.rfind('/') + 1));
        if (found != test_.replies.end()) reply = found->second;
      }
      if (!reply) return test_.tools.Exec(call);
      ToolRun run;
      run.Started = reply->started;
      run.ExitStatus = reply->started ? reply->status : -1;
      (call.CombineOutput ? run.Out : run.Err) = reply->out;
      run.RunError = reply->started ? "exit status " + std::to_string(reply->status)
                                    : call.Tool + ": No such file or directory";
      if (!reply->started) run.StartErrno = ENOENT;
      return run;
    }

   private:
    LinuxProtectionTest& test_;
  };

  // freshFile: resolv.conf as the network gave it; else as the last copy left it (a crash).
  void OpenLinux(uint16_t dnsPort, bool freshFile = true) {
    engine.reset();
    resolvConf = root + "/resolv.conf";
    if (freshFile) {
      ASSERT_TRUE(WriteFileAtomically(resolvConf, resolvConf + ".tmp", kOriginal, 0644).ok());
    }
    Platform platform = MakePlatform();
    platform.runner = &linuxTools;
    platform.effectiveUserId = [this] { return effectiveUser; };
    platform.sysDns.tools = SysDnsTools::Linux;
    platform.sysDns.asRoot = changesAsRoot;
    platform.sysDns.linuxPaths.resolvConf = resolvConf;
    platform.sysDns.linuxPaths.resolvedRunDir = root + "/no-resolved/";
    platform.sysDns.linuxPaths.helper = "/opt/brelvane/brelvane-helper";
    platform.port53 = {installedProgram, root + "/libexec/brelvane-port53",
                       "/opt/brelvane/brelvane-helper"};
    environment["XDG_CONFIG_HOME"] = home + "/.config";
    platform.sysDns.linuxPaths.resolvConfKept = root + "/var/lib/brelvane/resolv.conf.orig";
    platform.dnsWatcher = [this](const LinuxDnsPaths&) -> std::unique_ptr<DnsSettingsWatcher> {
      return std::make_unique<DrivenWatcher>(*this);
    };
    ASSERT_TRUE(MakeFolders(root + "/var/lib", 0755).ok());
    linuxPaths = platform.sysDns.linuxPaths;
    Result<std::unique_ptr<Engine>> made = NewEngine(dataDir, dnsPort, platform);
    ASSERT_TRUE(made.ok()) << made.error();
    engine = std::move(*made);
    engine->SetListening(Ok());
  }
  std::vector<std::string> startedWith(std::string_view prefix) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const std::string& line : started) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }
  void reply(const std::string& tool, Reply answer) {
    std::lock_guard lock(mu);
    replies[tool] = std::move(answer);
  }
  std::string helperPrefix() {
    return ::geteuid() == 0 ? "/opt/brelvane/brelvane-helper "
                            : "/usr/bin/pkexec /opt/brelvane/brelvane-helper ";
  }

  // The watcher of the settings, driven by the test: each changed() is one change seen.
  class DrivenWatcher : public DnsSettingsWatcher {
   public:
    explicit DrivenWatcher(LinuxProtectionTest& test) : test_(test) {}
    bool Wait(std::stop_token stop) override {
      std::unique_lock lock(test_.mu);
      test_.watchChanged.wait(lock, stop, [&] { return test_.changesSeen > 0; });
      if (stop.stop_requested()) return false;
      test_.changesSeen--;
      return true;
    }

   private:
    LinuxProtectionTest& test_;
  };
  void changed() {
    {
      std::lock_guard lock(mu);
      changesSeen++;
    }
    watchChanged.notify_all();
  }

  static constexpr const char* kOriginal = "nameserver 192.0.2.53\nsearch example.test\n";
  std::condition_variable_any watchChanged;
  int changesSeen = 0;
  std::string resolvConf;
  std::mutex mu;
  std::vector<std::string> started;
  std::map<std::string, Reply> replies = {{"pkexec", {}}, {"crontab", {}}, {"systemctl", {}}};
  std::string installedProgram = kExecutable;
  uint32_t effectiveUser = ::geteuid();
  // Whether a failed DNS change is root's own (reported as it failed) or may ask pkexec: a user's
  // unless a test says otherwise, whoever runs the tests.
  bool changesAsRoot = false;
  LinuxDnsPaths linuxPaths;  // as the last OpenLinux gave them
  Tools linuxTools{*this};
};

// The administrator is asked only where the user acted: a turn-on by hand installs the system
// net once (directly as root, else through pkexec), the minute's ticks never ask, a turn-on that
// finds the net's script as it would write it asks nothing, and a turn-off that may not ask
// leaves the net for one that may.
TEST_F(LinuxProtectionTest, TheSystemNetAsksOnlyWhenTheUserActs) {
  for (const uint32_t user : {1000u, 0u}) {
    SCOPED_TRACE("effective user " + std::to_string(user));
    effectiveUser = user;
    std::filesystem::remove(systemScript);
    {
      std::lock_guard lock(mu);
      started.clear();
    }
    const std::string helper =
        user == 0 ? "/opt/brelvane/brelvane-helper "
                  : "/usr/bin/pkexec --disable-internal-agent /opt/brelvane/brelvane-helper ";
    const std::string install = helper + "safety-net safety-net-install ";
    const std::string remove = helper + "dns safety-net-remove";
    reply("brelvane-helper", {});
    OpenLinux(53);
    ASSERT_TRUE(engine->protection().Set(true).ok());
    ASSERT_TRUE(engine->protection().State().Active);
    ASSERT_EQ(startedWith(install).size(), 1u);

    // A DHCP lease rewrites the file; the ticks point it here again without asking.
    ASSERT_TRUE(WriteFileAtomically(resolvConf, resolvConf + ".tmp", kOriginal, 0644).ok());
    for (int i = 0; i < 3; i++) engine->protection().Tick();
    EXPECT_NE(ReadWholeFile(resolvConf)->find("nameserver 127.0.0.1\n"), std::string::npos);
    EXPECT_EQ(startedWith(install).size(), 1u);

    // The helper wrote the script from the request's values: turning on again asks nothing.
    std::vector<std::string> args;
    const std::string line = startedWith(install)[0];
    const std::string_view values = std::string_view(line).substr(install.size());
    for (size_t at = 0; at <= values.size();) {
      const size_t space = std::min(values.find(' ', at), values.size());
      args.emplace_back(values.substr(at, space - at));
      at = space + 1;
    }
    std::optional<SystemNetPlan> plan = SafetyNetPlanOf(args);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->Owner, 501u);  // the fixture's user, named in the request
    SystemNetPaths files;
    files.Systemd = PathExists(kSystemdRunningMarker);
    ASSERT_TRUE(MakeFolders(root + "/system", 0755).ok());
    ASSERT_TRUE(WriteFileAtomically(systemScript, systemScript + ".tmp",
                                    SystemNetScript(*plan, files, linuxPaths), 0755)
                    .ok());
    ASSERT_TRUE(engine->protection().Set(true).ok());
    ASSERT_TRUE(engine->protection().Set(true).ok());
    EXPECT_EQ(startedWith(install).size(), 1u);

    // A turn-off that may not ask removes the net only where no one needs asking.
    EngineTestPeer peer(*engine);
    ASSERT_TRUE(peer.setProtection(false, false).ok());
    EXPECT_EQ(startedWith(remove).size(), user == 0 ? 1u : 0u);
    ASSERT_TRUE(engine->protection().Set(false).ok());
    EXPECT_EQ(startedWith(remove).size(), user == 0 ? 2u : 1u);
    if (user == 0) {
      EXPECT_THAT(startedWith("/usr/bin/pkexec"), IsEmpty());
    }
  }
}

// A resolv.conf names servers without a port: a copy on port 5553 changes nothing and says why.
// The installed copy asks once for port 53 (pkexec, the helper's grant-port-53): a declined
// request is not shown again at the next start, only when protection is turned on by hand.
TEST_F(LinuxProtectionTest, TheInstalledCopyAsksForPort53OnceAndSaysWhatToDo) {
  LogCapture log;
  ASSERT_TRUE(MakeFolders(root + "/libexec", 0755).ok());
  ASSERT_TRUE(
      WriteFileAtomically(root + "/libexec/brelvane-port53", root + "/l.tmp", "", 0755).ok());
  const Port53Paths paths{kExecutable, root + "/libexec/brelvane-port53",
                          "/opt/brelvane/brelvane-helper"};
  const std::string grant =
      "/usr/bin/pkexec --disable-internal-agent /opt/brelvane/brelvane-helper "
      "dns grant-port-53";
  reply("pkexec", {true, 126, "Error executing command as another user: Request dismissed"});
  OpenLinux(5553);
  ASSERT_TRUE(engine->protection().Set(true).ok());
  EXPECT_FALSE(engine->protection().State().Active);
  EXPECT_EQ(engine->protection().State().Error,
            Port53AdviceText(Port53Advice::NotApproved, 5553, paths));
  EXPECT_EQ(ReadWholeFile(resolvConf), kOriginal);
  EXPECT_THAT(startedWith("/usr/bin/pkexec"), ElementsAre(grant));
  EXPECT_TRUE(
      log.Contains("could not let Brelvane use port 53: Error executing command as another "
                   "user: Request dismissed"));

  // The next start applies the wish without asking again.
  OpenLinux(5553);
  engine->protection().Apply(true);
  EXPECT_THAT(startedWith("/usr/bin/pkexec"), ElementsAre(grant));
  EXPECT_EQ(engine->protection().State().Error,
            Port53AdviceText(Port53Advice::NotApproved, 5553, paths));

  // Turning it on by hand asks again; approved, the user is told to open Brelvane again.
  reply("pkexec", {});
  ASSERT_TRUE(engine->protection().Set(true).ok());
  EXPECT_THAT(startedWith("/usr/bin/pkexec"), ElementsAre(grant, grant));
  EXPECT_EQ(engine->protection().State().Error,
            Port53AdviceText(Port53Advice::Reopen, 5553, paths));
  EXPECT_EQ(ReadWholeFile(resolvConf), kOriginal);
}

// A copy killed while protecting leaves resolv.conf pointing at port 53; started again on another
// port (BRELVANE_PORT), it cannot serve there: it puts the settings back and removes the net that
// would start a copy again, rather than rewriting the nets to probe its own port while the
// settings still point at the silent port 53.
TEST_F(LinuxProtectionTest, ACopyOnAnotherPortPutsBackWhatACrashedCopyLeft) {
  OpenLinux(53);
  ASSERT_TRUE(engine->protection().Set(true).ok());
  ASSERT_TRUE(engine->protection().State().Active);
  ASSERT_NE(ReadWholeFile(userScript())->find(" probe 53 "), std::string::npos);
  engine.reset();  // killed: nothing put back

  environment["BRELVANE_PORT"] = "5553";
  OpenLinux(5553, /*freshFile=*/false);
  ASSERT_NE(ReadWholeFile(resolvConf)->find("nameserver 127.0.0.1\n"), std::string::npos);
  {
    std::lock_guard lock(mu);
    started.clear();
  }
  engine->protection().Apply(true);  // the start's apply
  EXPECT_EQ(ReadWholeFile(resolvConf), kOriginal);
  EXPECT_FALSE(engine->protection().State().Active);
  EXPECT_NE(engine->protection().State().Error, std::nullopt);
  EXPECT_FALSE(PathExists(userScript()));
  for (const std::string& line : startedWith("")) {
    EXPECT_EQ(line.find("safety-net-install 5553"), std::string::npos) << line;
  }
  // Nothing keeps at it: the ticks leave the settings alone.
  engine->protection().Tick();
  EXPECT_EQ(ReadWholeFile(resolvConf), kOriginal);
}

// A DHCP client rewrites resolv.conf: the watcher sees it and the settings point here again within
// a moment (here: its settling wait), not at the next minute's pass. Turned off, a change is left
// alone.
TEST_F(LinuxProtectionTest, AChangeOfTheSettingsIsCorrectedAtOnce) {
  OpenLinux(53);
  ASSERT_TRUE(engine->protection().Set(true).ok());
  ASSERT_TRUE(engine->protection().State().Active);
  std::jthread watch([this](std::stop_token stop) { engine->protection().WatchSettings(stop); });

  const std::string lease = "nameserver 192.0.2.77\n";
  ASSERT_TRUE(WriteFileAtomically(resolvConf, resolvConf + ".tmp", lease, 0644).ok());
  changed();
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() > 0; }));  // settling
  clock.Advance(300);
  EXPECT_TRUE(Eventually([&] {
    return ReadWholeFile(resolvConf)->find("nameserver 127.0.0.1\n") != std::string::npos;
  }));
  EXPECT_TRUE(engine->protection().State().Active);

  ASSERT_TRUE(engine->protection().Set(false).ok());
  ASSERT_TRUE(WriteFileAtomically(resolvConf, resolvConf + ".tmp", lease, 0644).ok());
  changed();
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() > 0; }));
  clock.Advance(300);
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 0; }));
  EXPECT_EQ(ReadWholeFile(resolvConf), lease);
  watch.request_stop();
}

// Where no request can help, none is shown and the text says what would.
TEST_F(LinuxProtectionTest, NoRequestWherePort53CannotBeGivenThisWay) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Port53Advice advice;
  };
  const std::string launcher = root + "/libexec/brelvane-port53";
  const Case cases[] = {
      {"BRELVANE_PORT chose the port",
       [&] {
         environment["BRELVANE_PORT"] = "5553";
         ASSERT_TRUE(MakeFolders(root + "/libexec", 0755).ok());
         ASSERT_TRUE(WriteFileAtomically(launcher, launcher + ".tmp", "", 0755).ok());
       },
       Port53Advice::ChosenPort},
      {"the launcher is missing",
       [&] {
         environment.erase("BRELVANE_PORT");
         std::filesystem::remove(launcher);
       },
       Port53Advice::NoLauncher},
      {"not the installed copy", [&] { installedProgram = "/usr/local/bin/brelvane"; },
       Port53Advice::NotInstalled},
  };
  for (const Case& c : cases) {
    c.arrange();
    OpenLinux(5553);
    ASSERT_TRUE(engine->protection().Set(true).ok());
    const Port53Paths paths{installedProgram, launcher, "/opt/brelvane/brelvane-helper"};
    EXPECT_EQ(engine->protection().State().Error, Port53AdviceText(c.advice, 5553, paths))
        << c.what;
  }
  EXPECT_THAT(startedWith("/usr/bin/pkexec"), IsEmpty());
}

// On port 53 the file points here; the user net goes into the user's crontab (no systemd user
// manager here) and the system net through the helper (directly as root, else through pkexec).
TEST_F(LinuxProtectionTest, TurningOnInstallsBothNetsThroughTheirTools) {
  OpenLinux(53);
  ASSERT_TRUE(engine->protection().Set(true).ok());
  EXPECT_TRUE(engine->protection().State().Active);
  EXPECT_FALSE(engine->protection().State().NoSafetyNet);
  EXPECT_NE(ReadWholeFile(resolvConf)->find("nameserver 127.0.0.1\n"), std::string::npos);
  const std::string script = *ReadWholeFile(userScript());
  EXPECT_NE(script.find("'/opt/brelvane/brelvane-helper' probe 53"), std::string::npos);
  EXPECT_NE(script.find("BRELVANE_PORT=53 '" + std::string(kExecutable) + "' --background"),
            std::string::npos);
  EXPECT_NE(script.find(std::string("/bin/rm -f '") + userScript() + "' '" + home +
                        "/.config/autostart/app.brelvane.desktop.desktop'"),
            std::string::npos)
      << script;
  EXPECT_THAT(startedWith("/usr/bin/crontab"),
              ElementsAre("/usr/bin/crontab -l", "/usr/bin/crontab " + dataDir + "/crontab.new"));
  std::string install = helperPrefix() + "safety-net safety-net-install ";
  std::vector<std::string> installs = startedWith(install);
  if (installs.empty()) {
    install =
        "/usr/bin/pkexec --disable-internal-agent /opt/brelvane/brelvane-helper "
        "safety-net safety-net-install ";
    installs = startedWith(install);
  }
  ASSERT_EQ(installs.size(), 1u);
  // Values only: the port, the program, its user (the fixture's), the setup and the saved servers.
  EXPECT_EQ(installs[0].substr(install.size()),
            std::string("53 ") + kExecutable + " 501 resolv.conf 1 192.0.2.53");

  // Off: the file comes back, the user net leaves the crontab and its script, and the system
  // net is removed through the helper (here the put-back needed no administrator step).
  ASSERT_TRUE(MakeFolders(root + "/system", 0755).ok());
  ASSERT_TRUE(WriteFileAtomically(systemScript, systemScript + ".tmp", "#!/bin/sh\n", 0755).ok());
  ASSERT_TRUE(engine->protection().Set(false).ok());
  EXPECT_EQ(ReadWholeFile(resolvConf), kOriginal);
  EXPECT_FALSE(PathExists(userScript()));
  const std::string remove = ::geteuid() == 0
                                 ? "/opt/brelvane/brelvane-helper dns safety-net-remove"
                                 : "/usr/bin/pkexec --disable-internal-agent "
                                   "/opt/brelvane/brelvane-helper dns safety-net-remove";
  EXPECT_EQ(startedWith(remove).size(), 1u);
}

// The minute's correction without a prompt: where root's safety net points a rewritten
// resolv.conf here again, a copy that cannot write the file leaves it to the net: the status says
// at once that the settings do not point here, without the permission text, which comes once the
// net has had its time and they still do not; without that net it says so at once.
TEST_F(LinuxProtectionTest, ACorrectionLeftToTheSystemNetIsNoFailure) {
  if (::geteuid() != 0) GTEST_SKIP() << "shows root's refusal of a folder others may change";
  OpenLinux(53);
  ASSERT_TRUE(engine->protection().Set(true).ok());
  ASSERT_TRUE(engine->protection().State().Active);
  // From here the file cannot be written without the helper: its folder is open to others.
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
  const std::string lease = "nameserver 192.0.2.77\n";
  ASSERT_TRUE(WriteFileAtomically(resolvConf, resolvConf + ".tmp", lease, 0644).ok());

  ASSERT_TRUE(MakeFolders(root + "/system", 0755).ok());
  ASSERT_TRUE(WriteFileAtomically(systemScript, systemScript + ".tmp",
                                  "'/var/lib/brelvane/brelvane-helper' dns resolv-conf-repoint "
                                  ">/dev/null 2>&1\n",
                                  0755)
                  .ok());
  engine->protection().Tick();
  EXPECT_EQ(engine->protection().State().Active, false);
  EXPECT_EQ(engine->protection().State().Error, std::nullopt);
  EXPECT_EQ(ReadWholeFile(resolvConf), lease);

  // The net points it here again: the next tick shows protection active.
  ASSERT_TRUE(
      WriteFileAtomically(resolvConf, resolvConf + ".tmp", "nameserver 127.0.0.1\n", 0644).ok());
  clock.Advance(60'000);
  engine->protection().Tick();
  EXPECT_EQ(engine->protection().State().Active, true);

  // Rewritten again, and the net does not correct it (it counts Brelvane as silent): once the
  // net's time has passed, the tick says why the settings stay as they are.
  ASSERT_TRUE(WriteFileAtomically(resolvConf, resolvConf + ".tmp", lease, 0644).ok());
  engine->protection().Tick();
  EXPECT_EQ(engine->protection().State().Error, std::nullopt);
  clock.Advance(30'000);
  engine->protection().Tick();
  EXPECT_EQ(engine->protection().State().Error, std::nullopt);
  clock.Advance(30'000);
  engine->protection().Tick();
  EXPECT_EQ(engine->protection().State().Active, false);
  EXPECT_EQ(engine->protection().State().Error, kProtectionPermissionError);

  ASSERT_EQ(::unlink(systemScript.c_str()), 0);
  engine->protection().Tick();
  EXPECT_EQ(engine->protection().State().Active, false);
  EXPECT_EQ(engine->protection().State().Error, kProtectionPermissionError);
  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
}

// Where nothing can ask for an administrator's password (pkexec finds no authentication agent, or
// is missing), the status says so and names the command an administrator can run; turning
// protection on asks again.
TEST_F(LinuxProtectionTest, WithoutAPromptTheStatusNamesTheAdministratorsCommand) {
  OpenLinux(53);
  // The file can be changed only through the helper: root refuses a folder others may change,
  // another user may not write this one.
  ASSERT_EQ(::chmod(root.c_str(), ::geteuid() == 0 ? 0777 : 0555), 0);
  const std::string point = "sudo /opt/brelvane/brelvane-helper dns resolv-conf-point";
  const std::string expected = kProtectionNoPromptError + point + kProtectionNoPromptEndOn;
  const std::vector<Reply> noPrompt = {
      {true, 127, "Error executing command as another user: No authentication agent found.\n"},
      {false},  // pkexec is not installed
  };
  for (const Reply& answer : noPrompt) {
    reply("pkexec", answer);
    const size_t asked = startedWith("/usr/bin/pkexec").size();
    ASSERT_TRUE(engine->protection().Set(true).ok());
    EXPECT_EQ(startedWith("/usr/bin/pkexec").size(), asked + 1) << "turning on asks again";
    EXPECT_FALSE(engine->protection().State().Active);
    EXPECT_EQ(engine->protection().State().Error, expected) << answer.out;
  }
  // A declined prompt is no such case: the usual text (this fixture's platform is macOS's).
  reply("pkexec", {true, 126, "Error executing command as another user: Not authorized"});
  ASSERT_TRUE(engine->protection().Set(true).ok());
  EXPECT_EQ(engine->protection().State().Error, kProtectionPermissionError);
  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
}

// Root needs nobody's permission: a change that failed as root is reported in its own words,
// without asking pkexec (which cannot help root and would put its own complaint in their place).
TEST_F(LinuxProtectionTest, RootsFailedChangeSaysWhyWithoutAskingPkexec) {
  changesAsRoot = true;
  effectiveUser = 0;  // whoever runs the tests: the nets, too, are root's own
  OpenLinux(53);
  // The file cannot be changed: root refuses a folder others may change, another user may not
  // write this one.
  ASSERT_EQ(::chmod(root.c_str(), ::geteuid() == 0 ? 0777 : 0555), 0);
  ASSERT_TRUE(engine->protection().Set(true).ok());
  std::optional<std::string> error = engine->protection().State().Error;
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->starts_with(kRootApplyError)) << *error;
  EXPECT_GT(error->size(), std::string_view(kRootApplyError).size()) << "the cause follows";
  EXPECT_EQ(error->find("permission"), std::string::npos) << *error;
  EXPECT_EQ(error->find("sudo"), std::string::npos) << *error;
  EXPECT_THAT(startedWith("/usr/bin/pkexec"), IsEmpty());

  // Turned on while the file could be written; then it cannot be put back.
  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
  ASSERT_TRUE(engine->protection().Set(true).ok());
  ASSERT_TRUE(engine->protection().State().Active);
  ASSERT_EQ(::chmod(root.c_str(), ::geteuid() == 0 ? 0777 : 0555), 0);
  ASSERT_TRUE(engine->protection().Set(false).ok());
  error = engine->protection().State().Error;
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->starts_with(kRootRestoreError)) << *error;
  EXPECT_THAT(startedWith("/usr/bin/pkexec"), IsEmpty());
  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
}

// The package was removed while another user's copy protects: pkexec cannot start the helper
// (its own status 127), which no password would change. The status says so, and on turning off
// who puts the settings back.
TEST_F(LinuxProtectionTest, ARemovedHelperIsNoQuestionOfPermission) {
  OpenLinux(53);
  ASSERT_TRUE(engine->protection().Set(true).ok());
  ASSERT_TRUE(engine->protection().State().Active);
  ASSERT_FALSE(std::filesystem::exists("/opt/brelvane/brelvane-helper"));
  reply("pkexec",
        {true, 127, "Error accessing /opt/brelvane/brelvane-helper: No such file or directory\n"});
  ASSERT_EQ(::chmod(root.c_str(), ::geteuid() == 0 ? 0777 : 0555), 0);
  ASSERT_TRUE(engine->protection().Set(false).ok());
  EXPECT_TRUE(engine->protection().State().Active);
  EXPECT_EQ(engine->protection().State().Error, kHelperGoneRestoreError);
  // Something else put the original back meanwhile: turning on again cannot point it here.
  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
  ASSERT_TRUE(WriteFileAtomically(resolvConf, resolvConf + ".tmp", kOriginal, 0644).ok());
  ASSERT_EQ(::chmod(root.c_str(), ::geteuid() == 0 ? 0777 : 0555), 0);
  ASSERT_TRUE(engine->protection().Set(true).ok());
  EXPECT_EQ(engine->protection().State().Error, kHelperGoneApplyError);
  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
}

// Where the user's service manager runs (its private socket in XDG_RUNTIME_DIR), the user net is
// a unit with a timer, and the program it starts again gets a unit of its own.
TEST_F(LinuxProtectionTest, WithASystemdUserManagerTheNetIsAUnitWithATimer) {
  environment["XDG_RUNTIME_DIR"] = root + "/run";
  ASSERT_TRUE(MakeFolders(root + "/run/systemd", 0755).ok());
  ASSERT_TRUE(WriteFileAtomically(root + "/run/systemd/private", root + "/p.tmp", "", 0600).ok());
  OpenLinux(53);
  ASSERT_TRUE(engine->protection().Set(true).ok());
  ASSERT_TRUE(engine->protection().State().Active);
  const std::string units = home + "/.config/systemd/user/";
  EXPECT_EQ(ReadWholeFile(units + "brelvane-rescue.service"), UserNetServiceUnit(userScript()));
  EXPECT_EQ(ReadWholeFile(units + "brelvane-rescue.timer"), RescueTimerUnit());
  EXPECT_NE(ReadWholeFile(userScript())
                ->find("/usr/bin/systemd-run --user --quiet --collect "
                       "--unit=brelvane-relaunched "
                       "--setenv=BRELVANE_PORT=53 '"),
            std::string::npos);
  EXPECT_THAT(startedWith("/usr/bin/systemctl --user"),
              ElementsAre("/usr/bin/systemctl --user daemon-reload",
                          "/usr/bin/systemctl --user enable --now brelvane-rescue.timer"));
  EXPECT_THAT(startedWith("/usr/bin/crontab"), IsEmpty());

  ASSERT_TRUE(engine->protection().Set(false).ok());
  EXPECT_FALSE(PathExists(units + "brelvane-rescue.service"));
  EXPECT_FALSE(PathExists(units + "brelvane-rescue.timer"));
  EXPECT_EQ(startedWith("/usr/bin/systemctl --user disable --now brelvane-rescue.timer").size(),
            1u);
}

// Every failure of the user net is logged with its reason; where no net at all could be put in
// place the status says so.
TEST_F(LinuxProtectionTest, AFailedUserNetSaysWhyAndTheStatusSaysThereIsNone) {
  const bool crontabHere = PathExists("/usr/bin/crontab");
  struct Case {
    const char* what;
    bool systemd;
    Reply reply;
    std::string reason;
  };
  const Case cases[] = {
      {"no crontab",
       false,
       {false, 0, ""},
       crontabHere ? "/usr/bin/crontab: No such file or directory" : "crontab not found"},
      {"crontab refuses",
       false,
       {true, 1, "You are not allowed to use this program\n"},
       "crontab: You are not allowed to use this program"},
      {"systemctl says nothing", true, {true, 1, ""}, "systemctl: exit status 1"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    std::filesystem::remove_all(root + "/run");
    if (c.systemd) {
      environment["XDG_RUNTIME_DIR"] = root + "/run";
      ASSERT_TRUE(MakeFolders(root + "/run/systemd", 0755).ok());
      ASSERT_TRUE(
          WriteFileAtomically(root + "/run/systemd/private", root + "/p.tmp", "", 0600).ok());
    }
    reply(c.systemd ? "systemctl" : "crontab", c.reply);
    OpenLinux(53);
    ASSERT_TRUE(engine->protection().Set(true).ok());
    EXPECT_TRUE(engine->protection().State().Active) << c.what;
    EXPECT_TRUE(engine->protection().State().NoSafetyNet) << c.what;
    EXPECT_TRUE(log.Contains("could not install the safety net: " + c.reason)) << c.what;
    for (const std::string& line : log.Lines()) {
      if (line.find("the safety net") != std::string::npos) {
        EXPECT_FALSE(line.ends_with(": ")) << c.what << ": " << line;
      }
    }
    const std::string status = nlohmann::ordered_json(engine->protection().State()).dump();
    EXPECT_NE(status.find(R"("error":null,"noSafetyNet":true})"), std::string::npos) << status;

    // Restored, nothing is left to watch.
    engine->protection().RestoreForQuit(true);
    EXPECT_FALSE(engine->protection().State().NoSafetyNet);
    EXPECT_EQ(ReadWholeFile(resolvConf), kOriginal);
    reply(c.systemd ? "systemctl" : "crontab", {});
  }
}

}  // namespace
}  // namespace brelvane::testing
