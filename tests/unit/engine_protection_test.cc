/*
 * Tests turning DNS protection on and off through the engine, against fake system tools whose
 * world the tests set and then inspect. ProtectionTest opens a macOS engine over two network
 * services for a user who is not an administrator. Its turnOn helper reports the listener up and
 * then enables protection. Tests then check several things: each service's DNS in a snapshot of
 * the fake world, the loaded agents, the prompts and administrator commands, the safety-net files
 * on disk and the stored "protect" setting. LinuxProtectionTest reopens the engine on the Linux
 * layer over a resolv.conf of its own and records every tool started through the BeforeRun hook.
 */
#include <sys/stat.h>

#include "core/system/rescue_macos.h"
#include "tests/unit/engine_fixture.h"

namespace brelvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The user agent's launchctl target; the 501 is the user id that MakePlatform's userId returns,
// which the engine puts in place of "{domain}".
constexpr const char* kAgentTarget = "gui/501/app.brelvane.rescue";

class ProtectionTest : public EngineTest {
 protected:
  // The fake world is set before Open so the engine sees these services and groups from its first
  // call on.
  void SetUp() override {
    tools.With([](fakes::FakeWorld& w) {
      w.Services = {fakes::FakeService{"Wi-Fi", true, {"192.168.1.1"}},
                    fakes::FakeService{"Thunderbolt Bridge", true, {}}};
      // With no "admin" group, installing the system daemon needs its own prompt, which the
      // turn-on test expects exactly once.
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
  // Returns 0 for a missing file; an unchanged inode shows that a file was not replaced, because
  // an atomic write renames a new file into place.
  ino_t inode(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  }
  // The system script text the engine should produce from the saved original DNS settings; the
  // port is fixed at 53, so this only matches engines opened on the default port.
  std::string expectedSystemScript() {
    Result<std::vector<Adapter>> saved = SavedOriginals(engine->store());
    EXPECT_TRUE(saved.ok());
    return SystemRescueScript(kExecutable, kNetworksetup, 53, kSystemRescueWaitSeconds, *saved);
  }
  // The listener must be reported up first: with it down, SetProtection only stores the wish. An
  // ASSERT failing here ends this helper, not the calling test.
  void turnOn() {
    engine->SetListening(Ok());
    ASSERT_TRUE(engine->SetProtection(true).ok());
    ASSERT_TRUE(engine->protectionState().Active);
  }
};

// The stored wish is turned off and the engine reopened, and the listener is never reported up, so
// enabling only records "1": the state is enabled but not active, and no tool runs.
TEST_F(ProtectionTest, TurningOnWhileTheListenerIsDownOnlyStoresTheWish) {
  ASSERT_TRUE(engine->store().SetSetting("protect", "0").ok());
  Open();
  ASSERT_TRUE(engine->SetProtection(true).ok());
  EXPECT_EQ(Setting("protect"), "1");
  EXPECT_EQ(engine->protectionState(), (Protection{true, true, false, false, std::nullopt}));
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(ProtectionTest, TurningOnPointsHereAndInstallsBothSafetyNets) {
  turnOn();
  EXPECT_EQ(engine->protectionState(), (Protection{true, true, true, false, std::nullopt}));
  fakes::FakeWorld world = tools.Snapshot();
  // Both services, including the one with no DNS servers of its own, now point at the local
  // listener.
  EXPECT_EQ(world.DNSOf("Wi-Fi"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(world.DNSOf("Thunderbolt Bridge"), std::vector<std::string>{"127.0.0.1"});

  // The user agent: both files written with their exact texts, then loaded.
  Result<std::vector<Adapter>> saved = SavedOriginals(engine->store());
  ASSERT_TRUE(saved.ok());
  // The expected user script is built from the same saved originals and the paths this fixture
  // gives the engine.
  RescueConfig config{kExecutable, kNetworksetup, "/bin/launchctl", 53,
                      15,          userScript(),  userPlist(),      "brelvane"};
  EXPECT_EQ(ReadWholeFile(userScript()), RescueScript(config, *saved));
  EXPECT_EQ(ReadWholeFile(userPlist()), RescuePlist(userScript()));
  struct stat info;
  ASSERT_EQ(stat(userScript().c_str(), &info), 0);
  // The script is written readable by all but writable only by its owner, and the temporary file
  // of the atomic write is gone.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_FALSE(PathExists(userScript() + ".tmp"));
  EXPECT_TRUE(world.Loaded.contains(kAgentTarget));

  // The system daemon, through a second prompt for a user who is not an administrator.
  EXPECT_THAT(world.Prompts, ElementsAre(kSystemInstallPrompt));
  ASSERT_EQ(world.AdminCommands.size(), 1u);
  // The single administrator command carries the whole system script, Base64-encoded, so its exact
  // text is checked.
  EXPECT_NE(world.AdminCommands[0].find(Base64(expectedSystemScript())), std::string::npos);
}

TEST_F(ProtectionTest, UnchangedSafetyNetFilesAreNotRewrittenNorReloaded) {
  turnOn();
  const ino_t scriptInode = inode(userScript());
  const ino_t plistInode = inode(userPlist());
  const int launchctlCalls = count("launchctl");
  // The system script on disk equals the new text: no second prompt either.
  ASSERT_TRUE(MakeFolders(root + "/system", 0755).ok());
  // The system script is written beforehand with the exact text the engine would produce, so the
  // engine finds nothing to change and asks nothing.
  ASSERT_TRUE(
      WriteFileAtomically(systemScript, systemScript + ".tmp", expectedSystemScript(), 0644).ok());
  const size_t prompts = tools.Snapshot().Prompts.size();

  // A maintenance tick and a repeated turn-on must both leave the files' inodes, the launchctl
  // count and the prompt count as they were.
  engine->ProtectionTick();
  ASSERT_TRUE(engine->SetProtection(true).ok());
  EXPECT_TRUE(engine->protectionState().Active);
  EXPECT_EQ(inode(userScript()), scriptInode);
  EXPECT_EQ(inode(userPlist()), plistInode);
  EXPECT_EQ(count("launchctl"), launchctlCalls);
  EXPECT_EQ(tools.Snapshot().Prompts.size(), prompts);

  // Another DNS port changes the user script: written again and reloaded.
  engine.reset();
  // Reopening on port 5353 changes the user script, so it is rewritten with "-p 5353" and
  // bootstrapped a second time, two in all.
  Open(5353);
  turnOn();
  EXPECT_NE(inode(userScript()), scriptInode);
  EXPECT_NE(ReadWholeFile(userScript())->find("-p 5353"), std::string::npos);
  EXPECT_EQ(count("launchctl", "bootstrap"), 2);
}

TEST_F(ProtectionTest, AdministratorsGetNoSystemDaemon) {
  // Each case gives the group list the fake id tool reports, whether that tool fails, and the
  // expected answer.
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
    EXPECT_EQ(engine->isAdmin(), c.admin) << c.groups;
  }

  // For an administrator, turning on installs no system daemon and so shows no prompt.
  tools.With([](fakes::FakeWorld& w) { w.Groups = "staff admin"; });
  turnOn();
  EXPECT_THAT(tools.Snapshot().Prompts, IsEmpty());
}

// On Linux, with no resolver setup that can be managed (here: no resolv.conf at all), the status
// says so and turning on writes nothing; the administrators are the sudo and wheel groups.
TEST_F(ProtectionTest, LinuxWithoutAUsableSetup) {
  engine.reset();
  // The engine is built by hand because the platform needs the Linux tools and a resolv.conf path
  // that does not exist.
  Platform platform = MakePlatform();
  platform.sysDns.tools = SysDnsTools::Linux;
  platform.sysDns.linuxPaths.resolvConf = root + "/no-resolv.conf";
  Result<std::unique_ptr<Engine>> made = NewEngine(dataDir, 53, platform);
  ASSERT_TRUE(made.ok()) << made.error();
  engine = std::move(*made);
  engine->SetListening(Ok());

  EXPECT_FALSE(engine->Status().Protection.Supported);
  ASSERT_TRUE(engine->SetProtection(true).ok());
  // Turning on still succeeds without activating or setting an error, and no tool is started.
  EXPECT_FALSE(engine->protectionState().Active);
  EXPECT_EQ(engine->protectionState().Error, std::nullopt);
  EXPECT_THAT(calls(), IsEmpty());

  const std::pair<std::string, bool> cases[] = {
      {"alice sudo", true}, {"wheel", true}, {"admin staff", false}, {"sudoers", false}};
  for (const auto& [groups, admin] : cases) {
    tools.With([&](fakes::FakeWorld& w) { w.Groups = groups; });
    EXPECT_EQ(engine->isAdmin(), admin) << groups;
  }
}

TEST_F(ProtectionTest, ADeclinedPromptShowsThePermissionTextAndSetProtectionSucceeds) {
  LogCapture log;
  tools.With([](fakes::FakeWorld& w) {
    // Plain DNS changes are refused and the administrator prompt is cancelled, so pointing the
    // services here fails both ways.
    for (fakes::FakeService& s : w.Services) s.PlainSet = fakes::SetMode::Refused;
    w.Prompt = fakes::PromptAnswer::Cancel;
  });
  engine->SetListening(Ok());
  ASSERT_TRUE(engine->SetProtection(true).ok());
  Protection state = engine->protectionState();
  EXPECT_FALSE(state.Active);
  EXPECT_FALSE(state.Busy);
  EXPECT_TRUE(state.Enabled);
  // The wish stays on, but the state is neither active nor busy and carries the permission text;
  // the log keeps the tool's own message.
  EXPECT_EQ(state.Error, kProtectionPermissionError);
  EXPECT_TRUE(log.Contains("brelvane: could not change DNS settings: 0:"));
  EXPECT_TRUE(log.Contains("User canceled"));
  // No user safety net is written when pointing DNS here failed.
  EXPECT_FALSE(PathExists(userScript()));

  // The next successful change clears the text.
  tools.With([](fakes::FakeWorld& w) { w.Prompt = fakes::PromptAnswer::Accept; });
  ASSERT_TRUE(engine->SetProtection(true).ok());
  EXPECT_EQ(engine->protectionState(), (Protection{true, true, true, false, std::nullopt}));
}

TEST_F(ProtectionTest, NoHomeFolderStillProtectsAndTurningOffStillUnloads) {
  LogCapture log;
  // Without a home folder the user agent cannot be placed, but DNS is still pointed here and only
  // the safety-net step logs its failure.
  noHome = true;
  turnOn();
  EXPECT_TRUE(log.Contains("brelvane: could not install the safety net: No home folder"));
  EXPECT_EQ(count("launchctl"), 0);

  ASSERT_TRUE(engine->SetProtection(false).ok());
  EXPECT_EQ(engine->protectionState(), (Protection{true, false, false, false, std::nullopt}));
  // Turning off still boots the agent out once and restores Wi-Fi's original server.
  EXPECT_EQ(count("launchctl", "bootout"), 1);
  EXPECT_EQ(tools.Snapshot().DNSOf("Wi-Fi"), std::vector<std::string>{"192.168.1.1"});
}

TEST_F(ProtectionTest, TurningOffRestoresAndRemovesTheSafetyNet) {
  turnOn();
  ASSERT_TRUE(engine->SetProtection(false).ok());
  EXPECT_EQ(Setting("protect"), "0");
  EXPECT_EQ(engine->protectionState(), (Protection{true, false, false, false, std::nullopt}));
  fakes::FakeWorld world = tools.Snapshot();
  EXPECT_EQ(world.DNSOf("Wi-Fi"), std::vector<std::string>{"192.168.1.1"});
  // Thunderbolt Bridge had no servers before, so restoring leaves it empty.
  EXPECT_THAT(world.DNSOf("Thunderbolt Bridge"), IsEmpty());
  EXPECT_FALSE(PathExists(userScript()));
  EXPECT_FALSE(PathExists(userPlist()));
  EXPECT_FALSE(world.Loaded.contains(kAgentTarget));

  // The maintenance tick does nothing while protection is not active, wish or no wish.
  const size_t before = calls().size();
  engine->ProtectionTick();
  ASSERT_TRUE(engine->store().SetSetting("protect", "1").ok());
  engine->updateProtection([](Protection& p) { p.Enabled = true; });
  engine->ProtectionTick();
  EXPECT_EQ(calls().size(), before);
}

TEST_F(ProtectionTest, AFailedTurnOffLeavesProtectionActiveAndTheSafetyNetInPlace) {
  turnOn();
  // Every way of setting DNS is made to leave it unchanged, so the restore cannot take effect.
  tools.With([](fakes::FakeWorld& w) {
    for (fakes::FakeService& s : w.Services) {
      s.PlainSet = fakes::SetMode::Unchanged;
      s.AdminSet = fakes::SetMode::Unchanged;
    }
  });
  // The call itself succeeds; the wish is recorded off, but protection stays active with the
  // permission text, and the safety net stays because DNS still points here.
  ASSERT_TRUE(engine->SetProtection(false).ok());
  Protection state = engine->protectionState();
  EXPECT_TRUE(state.Active);
  EXPECT_FALSE(state.Enabled);
  EXPECT_EQ(state.Error, kProtectionPermissionError);
  EXPECT_TRUE(PathExists(userScript()));
  EXPECT_TRUE(tools.Snapshot().Loaded.contains(kAgentTarget));
}

TEST_F(ProtectionTest, QuitRestoresOnlyWhatWasChanged) {
  // Not active: nothing to undo, no tool, no prompt.
  engine->RestoreForQuit(true);
  EXPECT_THAT(calls(), IsEmpty());

  turnOn();
  engine->RestoreForQuit(true);
  EXPECT_FALSE(engine->protectionState().Active);
  // Quitting undoes the system changes but keeps the wish, both in the state and in the stored
  // setting.
  EXPECT_TRUE(engine->protectionState().Enabled);
  EXPECT_EQ(Setting("protect"), "1");
  EXPECT_EQ(tools.Snapshot().DNSOf("Wi-Fi"), std::vector<std::string>{"192.168.1.1"});
  EXPECT_FALSE(PathExists(userScript()));
  EXPECT_FALSE(tools.Snapshot().Loaded.contains(kAgentTarget));
}

TEST_F(ProtectionTest, AFailedQuitRestoreIsSilentAndKeepsTheSafetyNet) {
  turnOn();
  tools.With([](fakes::FakeWorld& w) {
    w.Prompt = fakes::PromptAnswer::Cancel;
    for (fakes::FakeService& s : w.Services) s.PlainSet = fakes::SetMode::Refused;
  });
  // The capture starts after turnOn, so it holds only what the failed quit restore logs, which
  // must be nothing.
  LogCapture log;
  engine->RestoreForQuit(true);
  EXPECT_TRUE(engine->protectionState().Active);
  // A failed quit restore sets no error and leaves protection active with its safety net in place.
  EXPECT_EQ(engine->protectionState().Error, std::nullopt);
  EXPECT_TRUE(PathExists(userScript()));
  EXPECT_TRUE(tools.Snapshot().Loaded.contains(kAgentTarget));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST_F(ProtectionTest, AStoreErrorChangesNeitherStateNorSystem) {
  engine->SetListening(Ok());
  // With the store closed, saving the wish fails first, so nothing reaches the system and the
  // state is unchanged.
  engine->store().Close();
  EXPECT_FALSE(engine->SetProtection(false).ok());
  EXPECT_EQ(engine->protectionState(), (Protection{true, true, false, false, std::nullopt}));
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(ProtectionTest, LaunchctlFillsTheDomainAndReportsTheTrimmedOutput) {
  // The fake launchctl fails a bootout; the engine returns its output trimmed as the error and
  // replaces "{domain}" in the arguments with the user's gui domain.
  Result<void> out = engine->launchctl({"bootout", "{domain}/app.brelvane.rescue"});
  EXPECT_EQ(out.error(), "Boot-out failed: 3: No such process");
  EXPECT_THAT(calls().back().Args, ElementsAre("bootout", "gui/501/app.brelvane.rescue"));
}

// What approving means differs: macOS may be signed in to as an administrator, Linux asks for an
// administrator's password in its own prompt. Each platform names only its own way.
TEST_F(ProtectionTest, ThePermissionTextNamesThePlatformsOwnWayToApprove) {
  for (HostOS platform : {HostOS::MacOS, HostOS::Linux}) {
    // os is read by MakePlatform, so it must be set before Open, which also drops the previous
    // engine.
    os = platform;
    Open();
    tools.With([](fakes::FakeWorld& w) {
      for (fakes::FakeService& s : w.Services) s.PlainSet = fakes::SetMode::Refused;
      w.Prompt = fakes::PromptAnswer::Cancel;
    });
    engine->SetListening(Ok());
    ASSERT_TRUE(engine->SetProtection(true).ok());
    const std::optional<std::string> error = engine->protectionState().Error;
    ASSERT_TRUE(error.has_value());
    if (platform == HostOS::MacOS) {
      EXPECT_EQ(*error, kProtectionPermissionError);
    } else {
      EXPECT_EQ(*error, kProtectionPermissionErrorLinux);
      // The Linux text must not send the user to an administrator account, which is the macOS way
      // to approve.
      EXPECT_EQ(error->find("administrator account"), std::string::npos);
    }
  }
}

// The engine on the Linux layer over a plain resolv.conf of the test's own, recording every tool
// it starts.
class LinuxProtectionTest : public ProtectionTest {
 protected:
  void OpenLinux(uint16_t dnsPort) {
    engine.reset();
    // Each open rewrites the test's own resolv.conf with kOriginal, so every test starts from the
    // same file.
    resolvConf = root + "/resolv.conf";
    ASSERT_TRUE(WriteFileAtomically(resolvConf, resolvConf + ".tmp", kOriginal, 0644).ok());
    // Each started tool is recorded as one line of its path and arguments, each argument cut to
    // 100 characters; mu guards the list here and in startedWith.
    tools.BeforeRun = [this](const ToolCall& call) {
      std::lock_guard lock(mu);
      std::string line = call.Tool;
      for (const std::string& arg : call.Args) {
        line += ' ';
        line += std::string_view(arg).substr(0, 100);
      }
      started.push_back(line);
    };
    Platform platform = MakePlatform();
    platform.sysDns.tools = SysDnsTools::Linux;
    platform.sysDns.linuxPaths.resolvConf = resolvConf;
    // The resolved run folder points somewhere that does not exist.
    platform.sysDns.linuxPaths.resolvedRunDir = root + "/no-resolved/";
    platform.sysDns.linuxPaths.helper = "/opt/brelvane/brelvane-helper";
    // Only XDG_CONFIG_HOME is set, under the test's home, which decides where the autostart file
    // named in the user script lives.
    platform.environment = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "XDG_CONFIG_HOME") return home + "/.config";
      return std::nullopt;
    };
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

  static constexpr const char* kOriginal = "nameserver 192.0.2.53\nsearch example.test\n";
  std::string resolvConf;
  std::mutex mu;
  std::vector<std::string> started;
};

// A resolv.conf names servers without a port: a copy on port 5553 changes nothing, says why, and
// asks the administrator step to let the installed program bind 53 (not when it is root).
TEST_F(LinuxProtectionTest, ASetupThatNeedsPort53OnAnotherPortSaysSoAndAsksForIt) {
  LogCapture log;
  OpenLinux(5553);
  ASSERT_TRUE(engine->SetProtection(true).ok());
  EXPECT_FALSE(engine->protectionState().Active);
  EXPECT_EQ(engine->protectionState().Error, kProtectionPort53Error);
  EXPECT_EQ(ReadWholeFile(resolvConf), kOriginal);
  // As root, the port grant is not requested and only logged; otherwise the helper's grant-port-53
  // step is started through pkexec exactly once.
  if (::geteuid() == 0) {
    EXPECT_TRUE(log.Contains("could not let Brelvane use port 53: running as root on port 5553"));
  } else {
    EXPECT_THAT(startedWith("/usr/bin/pkexec"),
                ElementsAre("/usr/bin/pkexec /opt/brelvane/brelvane-helper dns grant-port-53"));
  }
}

// On port 53 the file points here; the user net goes into the user's crontab (no systemd user
// manager here) and the system net through the helper (directly as root, else through pkexec).
TEST_F(LinuxProtectionTest, TurningOnInstallsBothNetsThroughTheirTools) {
  OpenLinux(53);
  ASSERT_TRUE(engine->SetProtection(true).ok());
  EXPECT_TRUE(engine->protectionState().Active);
  // On port 53 the resolv.conf is rewritten to name the local listener.
  EXPECT_NE(ReadWholeFile(resolvConf)->find("nameserver 127.0.0.1\n"), std::string::npos);
  const std::string script = *ReadWholeFile(userScript());
  EXPECT_NE(script.find("'/opt/brelvane/brelvane-helper' probe 53"), std::string::npos);
  // The user script removes both itself and the autostart file under the configured XDG folder.
  EXPECT_NE(script.find(std::string("/bin/rm -f '") + userScript() + "' '" + home +
                        "/.config/autostart/app.brelvane.desktop.desktop'"),
            std::string::npos)
      << script;
  // The crontab is read first and then replaced from a new file in the data folder.
  EXPECT_THAT(startedWith("/usr/bin/crontab"),
              ElementsAre("/usr/bin/crontab -l", "/usr/bin/crontab " + dataDir + "/crontab.new"));
  // The trailing space keeps the prefix to the install step; it runs directly as root and through
  // pkexec otherwise, exactly once either way.
  const std::string install = ::geteuid() == 0
                                  ? "/opt/brelvane/brelvane-helper safety-net safety-net-install "
                                  : "/usr/bin/pkexec /opt/brelvane/brelvane-helper safety-net "
                                    "safety-net-install ";
  EXPECT_EQ(startedWith(install).size(), 1u);

  // Off: the file comes back and the user net leaves the crontab and its script.
  ASSERT_TRUE(engine->SetProtection(false).ok());
  // Turning off writes back the original file byte for byte and removes the user script.
  EXPECT_EQ(ReadWholeFile(resolvConf), kOriginal);
  EXPECT_FALSE(PathExists(userScript()));
}

}  // namespace
}  // namespace brelvane::testing
