#include "core/system/sysdns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/base/log.h"
#include "tests/fakes/fake_tools.h"
#include "tests/fakes/memory_settings.h"

namespace brelvane {
namespace {

using fakes::FakeService;
using fakes::FakeToolRunner;
using fakes::FakeWorld;
using fakes::MemorySettings;
using fakes::PromptAnswer;
using fakes::SetMode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Servers = std::vector<std::string>;

// --- Texts ---

TEST(SysDnsText, ShellQuoting) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"Wi-Fi", "'Wi-Fi'"},
      {"Bob's iPhone", "'Bob'\\''s iPhone'"},
      {"''", "''\\'''\\'''"},
      {"$(rm -rf /) \"x\" \\", "'$(rm -rf /) \"x\" \\'"},
  };
  // An embedded ' becomes '\'' (close the quote, an escaped quote, reopen the quote); an empty
  // string gives ''; $(...), double quotes and backslashes stay literal inside the single quotes.
  for (const Case& c : cases) EXPECT_EQ(shQuote(c.in), c.out) << c.in;
}

TEST(SysDnsText, AppleScriptEscapingDoublesBackslashesFirst) {
  // Backslashes are doubled before quotes are escaped; in the other order the backslash added
  // before a quote would be doubled too, and \" would not become \\\".
  EXPECT_EQ(applescriptEscape(R"(a\b"c)"), R"(a\\b\"c)");
  EXPECT_EQ(applescriptEscape(R"(\")"), R"(\\\")");
  EXPECT_EQ(adminAppleScript("echo \"hi\"", "Why?"),
            R"(do shell script "echo \"hi\"" with prompt "Why?" with administrator privileges)");
}

TEST(SysDnsText, SetArguments) {
  // No servers gives the word "empty", which networksetup takes as clearing the list.
  EXPECT_THAT(macSetArgs("Wi-Fi", {}), ElementsAre("-setdnsservers", "Wi-Fi", "empty"));
  EXPECT_THAT(macSetArgs("Wi-Fi", {"127.0.0.1", "::1"}),
              ElementsAre("-setdnsservers", "Wi-Fi", "127.0.0.1", "::1"));
}

TEST(SysDnsText, AdminScriptQuotesEveryArgument) {
  // Each argument is shell-quoted first and the whole command is then AppleScript-escaped, so the
  // backslash in '\'' is doubled. Commands are joined by " ; " so one prompt covers them all.
  std::string script = macAdminScript({{"Bob's iPhone", {}}, {"Wi-Fi", {"127.0.0.1"}}});
  EXPECT_EQ(script,
            "do shell script \"/usr/sbin/networksetup '-setdnsservers' 'Bob'\\\\''s iPhone' "
            "'empty' ; /usr/sbin/networksetup '-setdnsservers' 'Wi-Fi' '127.0.0.1'\" with prompt "
            "\"Brelvane needs your permission to block ads and trackers on this computer.\" with "
            "administrator privileges");
}

// --- Parsers ---

TEST(SysDnsParse, Services) {
  struct Case {
    const char* name;
    std::string listing;
    Servers want;
  } cases[] = {
      {"ordinary",
       "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Bluetooth PAN\n"
       "Thunderbolt Bridge\n",
       {"Wi-Fi", "Thunderbolt Bridge"}},
      {"blank lines and untrimmed names",
       "header\n\n   \n Leading\nTrailing \t\nStar*Inside\n",
       {" Leading", "Trailing \t", "Star*Inside"}},
      {"a star after a blank is not disabled", "header\n *Spaced\n", {" *Spaced"}},
      {"the first line is never a service", "Wi-Fi\n", {}},
      {"empty", "", {}},
      {"no final line feed", "header\nEthernet", {"Ethernet"}},
  };
  // The first line is always a header. A '*' marks a service disabled only as the first character.
  // Blank or whitespace-only lines are skipped, but names are otherwise kept untrimmed.
  for (const Case& c : cases) EXPECT_EQ(macParseServices(c.listing), c.want) << c.name;
}

TEST(SysDnsParse, Servers) {
  struct Case {
    const char* name;
    std::string output;
    Servers want;
  } cases[] = {
      {"two", "192.168.1.1\n1.1.1.1\n", {"192.168.1.1", "1.1.1.1"}},
      {"none set", "There aren't any DNS Servers set on Wi-Fi.\n", {}},
      {"trimmed, zones kept", "  fe80::1%en0 \r\n2001:db8::53\n", {"fe80::1%en0", "2001:db8::53"}},
      {"junk skipped", "1.1.1\n-x\n8.8.8.8 9.9.9.9\n9.9.9.9\n", {"9.9.9.9"}},
      {"empty", "", {}},
  };
  // Lines are trimmed of spaces and CR. Lines that are not one whole address are dropped: "1.1.1",
  // "-x", and two addresses on one line. An IPv6 zone such as %en0 is kept.
  for (const Case& c : cases) EXPECT_EQ(macParseDNS(c.output), c.want) << c.name;
}

// --- Backup ---

TEST(SysDnsBackup, EncodesSortedAndCompact) {
  DNSBackup backup = {{"Wi-Fi", {"192.168.1.1", "1.1.1.1"}}, {"Thunderbolt Bridge", {}}};
  // Keys are sorted by raw bytes and the output has no spaces.
  EXPECT_EQ(EncodeBackup(backup), R"({"Thunderbolt Bridge":[],"Wi-Fi":["192.168.1.1","1.1.1.1"]})");
  EXPECT_EQ(EncodeBackup({}), "{}");
  // Byte order: upper case before lower case, bytes above 0x7f last.
  EXPECT_EQ(EncodeBackup({{"b", {}}, {"\xc3\xa9", {}}, {"B", {}}}),
            "{\"B\":[],\"b\":[],\"\xc3\xa9\":[]}");
}

TEST(SysDnsBackup, DecodeSkipsWhatItCannotRead) {
  // Anything that is not a JSON object decodes to an empty backup. A value that is not an array
  // drops its whole entry (A), and array items that are not strings are dropped (B).
  EXPECT_TRUE(DecodeBackup("Wi-Fi").empty());
  EXPECT_TRUE(DecodeBackup("[]").empty());
  EXPECT_TRUE(DecodeBackup("").empty());
  DNSBackup odd = DecodeBackup(R"({"A":"1.1.1.1","B":[1,"8.8.8.8",null],"C":[]})");
  EXPECT_EQ(odd, (DNSBackup{{"B", {"8.8.8.8"}}, {"C", {}}}));
}

TEST(SysDnsBackup, SavedOriginalsSortedAndSafeForTheScripts) {
  MemorySettings store;
  // A missing setting is ok and empty, not an error.
  EXPECT_TRUE(SavedOriginals(store)->empty());  // no setting yet
  store.values["dns_backup"] =
      R"({"Wi-Fi":["192.168.1.1","1.1.1.1"],"-listallnetworkservices":[],)"
      R"("Bob's iPhone":[],"Ethernet":["8.8.8.8","x; rm -rf /","-setdnsservers"]})";
  // Entries come out sorted by name. A name starting with '-' is dropped, and so are servers that
  // are not addresses, so neither can reach the tool as an option or as shell text.
  Result<std::vector<Adapter>> saved = SavedOriginals(store);
  ASSERT_TRUE(saved.ok());
  EXPECT_THAT(*saved, ElementsAre(Adapter{"Bob's iPhone", {}}, Adapter{"Ethernet", {"8.8.8.8"}},
                                  Adapter{"Wi-Fi", {"192.168.1.1", "1.1.1.1"}}));
  store.values["dns_backup"] = "not json";
  EXPECT_TRUE(SavedOriginals(store)->empty());
  store.failReads = true;
  // A read failure passes the setting store's error on unchanged.
  EXPECT_EQ(SavedOriginals(store).error(), "database is locked");
}

// --- The controller against the stateful fake ---

class NoWaitClock : public Clock {
 public:
  int64_t NowMS() override { return 0; }
  // Returns at once, records the requested time, and runs during so a test can look at the state
  // in the middle of a wait.
  bool Sleep(std::stop_token, int64_t ms) override {
    slept.push_back(ms);
    if (during) during();
    return true;
  }
  std::vector<int64_t> slept;
  std::function<void()> during;
};

class SysDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Collects each logged line; TearDown resets the sink so it does not outlive the fixture.
    SetLogSink([this](std::string_view line) { logs.emplace_back(line); });
  }
  void TearDown() override { SetLogSink({}); }

  void Services(std::vector<FakeService> services) {
    tools.With([&](FakeWorld& w) { w.Services = std::move(services); });
  }
  void Change(const std::function<void(FakeWorld&)>& f) { tools.With(f); }
  Servers DNSOf(const std::string& name) {
    return tools.With([&](FakeWorld& w) { return w.DNSOf(name); });
  }
  // Counts calls of a tool, limited to calls with the given first argument when one is passed.
  int Calls(const std::string& tool, const std::string& first = "") {
    return tools.With([&](FakeWorld& w) { return w.CountCalls(tool, first); });
  }
  std::string Backup() { return store.Get("dns_backup").value_or("<none>"); }

  FakeToolRunner tools;
  NoWaitClock clock;
  // Declared after tools and clock, so both are constructed before SysDns receives them.
  SysDns dns{tools, clock};
  MemorySettings store;
  std::vector<std::string> logs;
};

TEST_F(SysDnsTest, ListSkipsDisabledAndUnreadableServices) {
  // Bluetooth PAN is disabled and Broken's servers cannot be read (its fourth field is false), so
  // the list leaves both out.
  Services({{"Wi-Fi", true, {"192.168.1.1"}},
            {"Bluetooth PAN", false, {"127.0.0.1"}},
            {"Broken", true, {"1.1.1.1"}, false},
            {"Thunderbolt Bridge", true, {}}});
  Result<std::vector<Adapter>> list = dns.List();
  ASSERT_TRUE(list.ok());
  EXPECT_THAT(*list,
              ElementsAre(Adapter{"Wi-Fi", {"192.168.1.1"}}, Adapter{"Thunderbolt Bridge", {}}));
  Change([](FakeWorld& w) { w.ListFails = true; });
  Result<std::vector<Adapter>> failed = dns.List();
  // The tool's error text is passed on as it is, with kind ToolFailed.
  EXPECT_EQ(failed.error(), "** Error: Unable to read the network configuration.");
  EXPECT_EQ(failed.kind(), ErrorKind::ToolFailed);
  EXPECT_FALSE(dns.IsActive());
}

TEST_F(SysDnsTest, ApplySavesWhatEachServiceHadAndPointsItHere) {
  Services({{"Wi-Fi", true, {"192.168.1.1", "1.1.1.1"}},
            {"Thunderbolt Bridge", true, {}},
            {"Mixed", true, {"192.168.1.20", "127.0.0.1", "9.9.9.9"}},
            {"Bluetooth PAN", false, {"8.8.8.8"}},
            {"Broken", true, {"8.8.4.4"}, false}});
  EXPECT_FALSE(dns.IsActive());
  ASSERT_TRUE(dns.Apply(store, {"192.168.1.20"}, false).ok());
  EXPECT_EQ(Backup(),
            R"({"Mixed":["9.9.9.9"],"Thunderbolt Bridge":[],"Wi-Fi":["192.168.1.1","1.1.1.1"]})");
  EXPECT_EQ(DNSOf("Wi-Fi"), Servers{"127.0.0.1"});
  EXPECT_EQ(DNSOf("Thunderbolt Bridge"), Servers{"127.0.0.1"});
  EXPECT_EQ(DNSOf("Mixed"), Servers{"127.0.0.1"});
  EXPECT_EQ(DNSOf("Bluetooth PAN"), Servers{"8.8.8.8"});  // disabled: never touched
  EXPECT_EQ(DNSOf("Broken"), Servers{"8.8.4.4"});         // unreadable: never touched
  EXPECT_TRUE(dns.IsActive());
  // No log lines, because every change took.
  EXPECT_TRUE(logs.empty());
}

TEST_F(SysDnsTest, ApplyKeepsTheSavedServersOfServicesAlreadyPointingHere) {
  Services({{"Wi-Fi", true, {"127.0.0.1", "1.1.1.1"}}, {"New", true, {"127.0.0.1"}}});
  store.values["dns_backup"] = R"({"Wi-Fi":["192.168.1.1"]})";
  ASSERT_TRUE(dns.Apply(store, {}, false).ok());
  // Wi-Fi keeps its member; New, pointing here without one, will go back to automatic.
  EXPECT_EQ(Backup(), R"({"New":[],"Wi-Fi":["192.168.1.1"]})");
  EXPECT_EQ(DNSOf("Wi-Fi"), Servers{"127.0.0.1"});
  EXPECT_EQ(Calls("networksetup", "-setdnsservers"), 1);  // New already had exactly 127.0.0.1
}

TEST_F(SysDnsTest, ApplyWithNothingToDoWritesNothingAndDoesNotReread) {
  Services({{"Wi-Fi", true, {"127.0.0.1"}}});
  store.values["dns_backup"] = R"({"Wi-Fi":["192.168.1.1"]})";
  // With the backup unchanged and every service already set, nothing is written, no set call is
  // made, and the services are listed once with no re-read.
  ASSERT_TRUE(dns.Apply(store, {}, true).ok());
  EXPECT_EQ(store.writes, 0);
  EXPECT_EQ(Calls("networksetup", "-setdnsservers"), 0);
  EXPECT_EQ(Calls("networksetup", "-listallnetworkservices"), 1);
}

TEST_F(SysDnsTest, ApplyFailures) {
  // With no services, Apply fails. A failed read or write of the backup stops Apply before any set
  // call, so no server changes without its original saved.
  EXPECT_EQ(dns.Apply(store, {}, true).error(), "No network connection was found");
  Services({{"Wi-Fi", true, {"1.1.1.1"}}});
  store.failReads = true;
  EXPECT_EQ(dns.Apply(store, {}, true).error(), "database is locked");
  store.failReads = false;
  store.failWrites = true;
  EXPECT_EQ(dns.Apply(store, {}, true).error(), "disk I/O error");
  EXPECT_EQ(Calls("networksetup", "-setdnsservers"), 0);  // nothing changed without a backup
  EXPECT_EQ(DNSOf("Wi-Fi"), Servers{"1.1.1.1"});
}

TEST_F(SysDnsTest, ApplyWithoutPromptKeepsWhatChangedAndAsksForPermission) {
  Services({{"Wi-Fi", true, {"1.1.1.1"}}, {"Ethernet", true, {"8.8.8.8"}, true, SetMode::Refused}});
  // Without permission to prompt, Wi-Fi is changed and Ethernet is refused; both are in the backup
  // and osascript never runs.
  EXPECT_EQ(dns.Apply(store, {}, false).error(), "Permission is needed");
  EXPECT_EQ(DNSOf("Wi-Fi"), Servers{"127.0.0.1"});
  EXPECT_EQ(DNSOf("Ethernet"), Servers{"8.8.8.8"});
  EXPECT_EQ(Backup(), R"({"Ethernet":["8.8.8.8"],"Wi-Fi":["1.1.1.1"]})");
  EXPECT_EQ(Calls("osascript"), 0);
}

TEST_F(SysDnsTest, ApplyPromptsOnceForTheServicesThatFailed) {
  Services({{"Wi-Fi", true, {"1.1.1.1"}},
            {"Bob's iPhone", true, {}, true, SetMode::Refused},
            {"Ethernet", true, {"8.8.8.8"}, true, SetMode::Refused}});
  // Both refused services go into one osascript run; its script equals macAdminScript for the two,
  // under a single prompt with fixed text.
  ASSERT_TRUE(dns.Apply(store, {}, true).ok());
  FakeWorld w = tools.Snapshot();
  ASSERT_EQ(w.CountCalls("osascript"), 1);
  int adminSets = 0;
  for (const auto& call : w.Calls) adminSets += call.Admin ? 1 : 0;
  EXPECT_EQ(adminSets, 2);
  std::string script;
  for (const auto& call : w.Calls) {
    // The second argument of the osascript call holds the script text.
    if (call.Tool == "osascript") script = call.Args.at(1);
  }
  EXPECT_EQ(script, macAdminScript({{"Bob's iPhone", {"127.0.0.1"}}, {"Ethernet", {"127.0.0.1"}}}));
  EXPECT_THAT(w.Prompts,
              ElementsAre("Brelvane needs your permission to block ads and trackers on this "
                          "computer."));
  EXPECT_EQ(w.DNSOf("Bob's iPhone"), Servers{"127.0.0.1"});
  EXPECT_EQ(w.DNSOf("Ethernet"), Servers{"127.0.0.1"});
}

TEST_F(SysDnsTest, ApplyCancelledPromptIsTheAppleScriptError) {
  Services({{"Wi-Fi", true, {"1.1.1.1"}, true, SetMode::Refused}});
  Change([](FakeWorld& w) { w.Prompt = PromptAnswer::Cancel; });
  Result<void> result = dns.Apply(store, {}, true);
  // AppleScript's error text is passed on without its trailing line feed.
  EXPECT_THAT(result.error(), HasSubstr("execution error: User canceled. (-128)"));
  EXPECT_FALSE(result.error().ends_with("\n"));
  EXPECT_EQ(DNSOf("Wi-Fi"), Servers{"1.1.1.1"});
  EXPECT_EQ(Backup(), R"({"Wi-Fi":["1.1.1.1"]})");  // saved before the change, and kept
}

TEST_F(SysDnsTest, ApplyThatChangesNothingFailsAndNamesTheService) {
  Services({{"Wi-Fi", true, {"1.1.1.1"}, true, SetMode::Unchanged}});
  // Unchanged means the set call succeeds but the re-read shows the old servers, so Apply fails
  // and logs the service's name once.
  EXPECT_EQ(dns.Apply(store, {}, false).error(), "The setting did not change");
  EXPECT_EQ(Backup(), R"({"Wi-Fi":["1.1.1.1"]})");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], HasSubstr("brelvane: the DNS servers of \"Wi-Fi\" did not change"));

  // Same through the prompt: the administrator run exits 0 but nothing moves.
  logs.clear();
  // The same holds through the prompt: the refused plain set is followed by an administrator set
  // that changes nothing.
  Change([](FakeWorld& w) {
    w.Services[0].PlainSet = SetMode::Refused;
    w.Services[0].AdminSet = SetMode::Unchanged;
  });
  EXPECT_EQ(dns.Apply(store, {}, true).error(), "The setting did not change");
  EXPECT_EQ(logs.size(), 1u);
}

TEST_F(SysDnsTest, PartialApplySucceedsButLogsTheServiceLeftBehind) {
  Services(
      {{"Wi-Fi", true, {"1.1.1.1"}}, {"Ethernet", true, {"8.8.8.8"}, true, SetMode::Unchanged}});
  // One service changed is enough for success; the one left behind is only logged.
  ASSERT_TRUE(dns.Apply(store, {}, false).ok());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], HasSubstr("\"Ethernet\" did not change"));
}

TEST_F(SysDnsTest, RestorePutsTheSavedServersBack) {
  Services({{"Wi-Fi", true, {"1.1.1.1", "8.8.8.8"}},
            {"Bob's iPhone", true, {}},
            {"Ethernet", true, {"9.9.9.9"}},
            {"Other", true, {"192.168.0.1"}}});
  ASSERT_TRUE(dns.Apply(store, {}, false).ok());
  // Added after Apply: Unsaved points here without a saved entry and so goes back to automatic;
  // Elsewhere does not point here and is left alone.
  Change([](FakeWorld& w) {
    w.Services.push_back({"Unsaved", true, {"127.0.0.1"}});
    w.Services.push_back({"Elsewhere", true, {"4.4.4.4"}});
  });
  ASSERT_TRUE(dns.Restore(store, false).ok());
  EXPECT_EQ(DNSOf("Wi-Fi"), (Servers{"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(DNSOf("Bob's iPhone"), Servers{});
  EXPECT_EQ(DNSOf("Ethernet"), Servers{"9.9.9.9"});
  EXPECT_EQ(DNSOf("Unsaved"), Servers{});             // pointing here without a member: automatic
  EXPECT_EQ(DNSOf("Elsewhere"), Servers{"4.4.4.4"});  // not pointing here: left alone
  EXPECT_EQ(Backup(), "{}");
  EXPECT_FALSE(dns.IsActive());
}

TEST_F(SysDnsTest, RestoreWithNothingPointingHereStillEmptiesTheBackup) {
  Services({{"Wi-Fi", true, {"1.1.1.1"}}});
  store.values["dns_backup"] = R"({"Wi-Fi":["192.168.1.1"]})";
  // Wi-Fi does not point here, so no set call is made, but the backup is still emptied.
  ASSERT_TRUE(dns.Restore(store, true).ok());
  EXPECT_EQ(Calls("networksetup", "-setdnsservers"), 0);
  EXPECT_EQ(Backup(), "{}");
}

TEST_F(SysDnsTest, RestoreOfADamagedBackupSetsAutomatic) {
  Services({{"Wi-Fi", true, {"127.0.0.1"}}, {"Ethernet", true, {"127.0.0.1"}}});
  // An unreadable backup saves nothing, so every service pointing here is set to automatic.
  store.values["dns_backup"] = "Wi-Fi";
  ASSERT_TRUE(dns.Restore(store, false).ok());
  EXPECT_EQ(DNSOf("Wi-Fi"), Servers{});
  EXPECT_EQ(DNSOf("Ethernet"), Servers{});
  // A member whose servers are not addresses cannot smuggle options to the tool.
  Services({{"Wi-Fi", true, {"127.0.0.1"}}});
  store.values["dns_backup"] = R"({"Wi-Fi":["-listallnetworkservices","1.1.1.1"]})";
  // The option-like entry is dropped and the remaining address is restored.
  ASSERT_TRUE(dns.Restore(store, false).ok());
  EXPECT_EQ(DNSOf("Wi-Fi"), Servers{"1.1.1.1"});
}

TEST_F(SysDnsTest, RestoreFailures) {
  Services({{"Wi-Fi", true, {"127.0.0.1"}, true, SetMode::Unchanged},
            {"Ethernet", true, {"127.0.0.1"}}});
  store.values["dns_backup"] = R"({"Ethernet":["8.8.8.8"],"Wi-Fi":["1.1.1.1"]})";
  const std::string saved = store.values["dns_backup"];
  // Wi-Fi does not change, so Restore fails and keeps the backup for a later retry; Ethernet is
  // still restored.
  EXPECT_EQ(dns.Restore(store, false).error(), "The setting did not change");
  EXPECT_EQ(Backup(), saved);
  EXPECT_EQ(DNSOf("Ethernet"), Servers{"8.8.8.8"});

  Change([](FakeWorld& w) {
    w.Services[0].PlainSet = SetMode::Refused;
    w.Prompt = PromptAnswer::Cancel;
  });
  // A refused set without prompting needs permission; with prompting, the cancelled prompt's error
  // comes back. Either way the backup stays.
  EXPECT_EQ(dns.Restore(store, false).error(), "Permission is needed");
  EXPECT_THAT(dns.Restore(store, true).error(), HasSubstr("User canceled"));
  EXPECT_EQ(Backup(), saved);

  Change([](FakeWorld& w) { w.Prompt = PromptAnswer::Accept; });
  store.failWrites = true;
  // The servers are already back when clearing the backup fails; that write error is what Restore
  // reports.
  EXPECT_EQ(dns.Restore(store, true).error(), "disk I/O error");
  EXPECT_EQ(DNSOf("Wi-Fi"), Servers{"1.1.1.1"});  // restored; only the backup stayed
  EXPECT_EQ(Backup(), saved);
  store.failWrites = false;
  store.failReads = true;
  // A failed read of the backup stops Restore first.
  EXPECT_EQ(dns.Restore(store, true).error(), "database is locked");
}

TEST_F(SysDnsTest, ApplyThenRestoreGivesBackTheStartingServers) {
  std::vector<FakeService> start = {{"Wi-Fi", true, {"192.168.1.1", "fe80::1%en0"}},
                                    {"Thunderbolt Bridge", true, {}},
                                    {"Bob's iPhone", true, {"10.0.0.1"}, true, SetMode::Refused}};
  Services(start);
  ASSERT_TRUE(dns.Apply(store, {}, true).ok());
  // The second Apply sees every service already pointing here and keeps the saved originals, so
  // Restore brings back the starting servers, the IPv6 zone and the refused service's server
  // included.
  ASSERT_TRUE(dns.Apply(store, {}, true).ok());  // a second apply must not lose the originals
  ASSERT_TRUE(dns.Restore(store, true).ok());
  for (const FakeService& s : start) EXPECT_EQ(DNSOf(s.Name), s.DNS) << s.Name;
}

TEST_F(SysDnsTest, NudgeChangesAndChangesBack) {
  Services({{"Wi-Fi", true, {"127.0.0.1"}},
            {"Ethernet", true, {"127.0.0.1", "::1"}},
            {"Other", true, {"8.8.8.8"}}});
  std::vector<Servers> during;
  // During the 500 ms wait each service pointing here is switched (Wi-Fi gains ::1, Ethernet loses
  // it) and Other is untouched; afterwards both are switched back, 2 services × 2 sets = 4 calls.
  clock.during = [&] { during = {DNSOf("Wi-Fi"), DNSOf("Ethernet"), DNSOf("Other")}; };
  ASSERT_TRUE(dns.Nudge().ok());
  EXPECT_THAT(clock.slept, ElementsAre(500));
  EXPECT_THAT(during,
              ElementsAre(Servers{"127.0.0.1", "::1"}, Servers{"127.0.0.1"}, Servers{"8.8.8.8"}));
  EXPECT_EQ(DNSOf("Wi-Fi"), Servers{"127.0.0.1"});
  EXPECT_EQ(DNSOf("Ethernet"), (Servers{"127.0.0.1", "::1"}));
  EXPECT_EQ(Calls("networksetup", "-setdnsservers"), 4);
}

TEST_F(SysDnsTest, NudgeNeverPrompts) {
  Services({{"Other", true, {"8.8.8.8"}}});
  // Nothing points here, so there is no sleep and no set call.
  ASSERT_TRUE(dns.Nudge().ok());
  EXPECT_TRUE(clock.slept.empty());
  EXPECT_EQ(Calls("networksetup", "-setdnsservers"), 0);

  Services({{"Wi-Fi", true, {"127.0.0.1"}, true, SetMode::Refused}});
  // A refused set fails with "Permission is needed" and never opens the prompt or sleeps.
  EXPECT_EQ(dns.Nudge().error(), "Permission is needed");
  EXPECT_TRUE(clock.slept.empty());
  EXPECT_EQ(Calls("osascript"), 0);

  Change([](FakeWorld& w) { w.ListFails = true; });
  EXPECT_FALSE(dns.Nudge().ok());
}

}  // namespace
}  // namespace brelvane
