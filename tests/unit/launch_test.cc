/*
 * Tests what the program reads at launch: ports and switches from the environment, the command
 * line with its usage and version texts, the quick flag scan, whether port 53 may be bound, and
 * where the data folder goes. environmentOf builds an EnvironmentReader from a map, so each case
 * decides exactly which variables exist and with what text. The error messages are compared word
 * for word, quoting the rejected text.
 */
#include "app/launch.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/update/config.h"

namespace brelvane {
namespace {

// The reader answers nullopt for a name missing from the map and the stored text otherwise, so an
// empty variable and an unset one stay distinct inputs. The map is captured by value, so the
// reader keeps working after the argument is gone.
EnvironmentReader environmentOf(std::map<std::string, std::string> values) {
  return [values](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(LaunchTest, DnsPortIsAWholeNumberFrom1To65535OrRefusedByName) {
  // Only plain decimal digits are taken, with no sign or spaces, and leading zeros are allowed
  // ("0053" gives 53). Empty or absent gives 53. Zero, values above 65535 and a 20-digit number
  // that would overflow a 64-bit integer are all refused.
  const std::vector<std::pair<std::optional<std::string>, std::optional<uint16_t>>> cases = {
      {"5353", 5353},
      {"65535", 65535},
      {"0053", 53},
      {"1", 1},
      {"", 53},
      {std::nullopt, 53},
      {"0", std::nullopt},
      {"abc", std::nullopt},
      {"70000", std::nullopt},
      {"65536", std::nullopt},
      {"-1", std::nullopt},
      {" 5600", std::nullopt},
      {"5600 ", std::nullopt},
      {"+53", std::nullopt},
      {"53a", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, port] : cases) {
    std::map<std::string, std::string> env;
    if (text) env["BRELVANE_PORT"] = *text;
    Result<uint16_t> got = DnsPortFrom(environmentOf(env));
    const std::string shown = text ? *text : "(absent)";
    if (port) {
      ASSERT_TRUE(got.ok()) << shown << ": " << got.error();
      EXPECT_EQ(*got, *port) << shown;
      continue;
    }
    ASSERT_FALSE(got.ok()) << shown;
    EXPECT_EQ(got.kind(), ErrorKind::Invalid);
    // On this branch text is always present, because an absent variable never refuses; the message
    // quotes the raw text between typographic quotes.
    EXPECT_EQ(got.error(), "BRELVANE_PORT is “" + *text +
                               "”, which is not a port: set it to a whole number from 1 to 65535, "
                               "or unset it.");
  }
}

// The web interface's and the block page's ports take 0 (any free one; no page) and are refused by
// name as the DNS port is.
TEST(LaunchTest, InterfaceAndPagePortsTakeZeroAndRefuseTheRestByName) {
  // Pairs each variable with its reader and with the words the refusal uses to explain what 0
  // means for it.
  struct Variable {
    const char* name;
    std::function<Result<std::optional<uint16_t>>(const EnvironmentReader&)> read;
    const char* zero;
  };
  const std::vector<Variable> variables = {
      {"BRELVANE_UI_PORT", InterfacePortFrom, "(0 for any free port)"},
      {"BRELVANE_PAGE_PORT", PagePortFrom, "(0 for none)"},
  };
  // Unlike the DNS port, 0 is accepted here, and empty or absent gives nullopt instead of a
  // default number.
  const std::vector<std::pair<std::optional<std::string>, std::optional<uint16_t>>> good = {
      {"0", 0}, {"8080", 8080}, {"65535", 65535}, {"", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const Variable& variable : variables) {
    for (const auto& [text, port] : good) {
      std::map<std::string, std::string> env;
      if (text) env[variable.name] = *text;
      Result<std::optional<uint16_t>> got = variable.read(environmentOf(env));
      ASSERT_TRUE(got.ok()) << variable.name << "=" << text.value_or("(absent)");
      EXPECT_EQ(*got, port) << variable.name;
    }
    // These fail as they do for the DNS port: trailing letters, a leading space, a minus sign and
    // anything above 65535.
    for (const char* bad : {"abc", "70000", "65536", "-1", "53x", " 5600"}) {
      Result<std::optional<uint16_t>> got = variable.read(environmentOf({{variable.name, bad}}));
      ASSERT_FALSE(got.ok()) << variable.name << "=" << bad;
      EXPECT_EQ(got.kind(), ErrorKind::Invalid);
      EXPECT_EQ(got.error(), std::string(variable.name) + " is “" + bad +
                                 "”, which is not a port: set it to a whole number from 0 to "
                                 "65535 " +
                                 variable.zero + ", or unset it.");
    }
  }
}

TEST(LaunchTest, WithoutPort53TheDefaultIsAnUncommonPort) {
  // With false as the second argument, absent or empty falls back to kUnprivilegedDnsPort instead
  // of 53. An explicit 53 is still honoured, and bad text is still refused.
  EXPECT_EQ(*DnsPortFrom(environmentOf({}), false), kUnprivilegedDnsPort);
  EXPECT_EQ(*DnsPortFrom(environmentOf({{"BRELVANE_PORT", ""}}), false), kUnprivilegedDnsPort);
  EXPECT_EQ(*DnsPortFrom(environmentOf({{"BRELVANE_PORT", "53"}}), false), 53);
  EXPECT_FALSE(DnsPortFrom(environmentOf({{"BRELVANE_PORT", "53a"}}), false).ok());
  EXPECT_NE(kUnprivilegedDnsPort, 5353);  // the desktop's multicast DNS
}

TEST(LaunchTest, CommandLineTakesOnlyItsOptions) {
  // The defaults describe an accepted line with neither help nor version, on a build that offers
  // updates.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> refusal;  // the error's text when refused
    bool help = false;
    bool version = false;
    bool updatesOffered = true;  // whether the build has an update address
  };
  const std::string noUpdates =
      "“--install-update” can’t be used: updates aren’t set up in this version.";
  // Options match only as whole, case-sensitive words. Help or version is reported alongside other
  // options. "--help" is accepted even with "--install-update" on a build without updates, yet a
  // stray argument is still refused. After "--" any further argument is refused.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"--background", "--quit", "--remove-login-item", "--install-update"}, std::nullopt},
      {{"--help"}, std::nullopt, true},
      {{"-h"}, std::nullopt, true},
      {{"--version"}, std::nullopt, false, true},
      {{"--quit", "--version"}, std::nullopt, false, true},
      {{"--frobnicate"}, "unknown option “--frobnicate”. Try “brelvane --help”."},
      {{"--quit=now"}, "unknown option “--quit=now”. Try “brelvane --help”."},
      {{"-x"}, "unknown option “-x”. Try “brelvane --help”."},
      {{"--help", "stray"}, "unexpected argument “stray”. Try “brelvane --help”."},
      {{"--background", "--HELP"}, "unknown option “--HELP”. Try “brelvane --help”."},
      // "--" ends the options; the program takes no argument after it, not even an option.
      {{"--"}, std::nullopt},
      {{"--background", "--"}, std::nullopt},
      {{"--", "stray"}, "unexpected argument “stray”. Try “brelvane --help”."},
      {{"--", "--quit"}, "unexpected argument “--quit”. Try “brelvane --help”."},
      {{"--", "--"}, "unexpected argument “--”. Try “brelvane --help”."},
      // A build without an update address has no update to install.
      {{"--install-update"}, noUpdates, false, false, false},
      {{"--install-update", "--quit"}, noUpdates, false, false, false},
      {{"--install-update", "--help"}, std::nullopt, true, false, false},
      {{"--quit"}, std::nullopt, false, false, false},
  };
  for (const Case& c : cases) {
    const std::string shown = ::testing::PrintToString(c.args);
    // The build's OS is kHostOS, and updatesOffered decides whether "--install-update" is refused.
    Result<CommandLine> line = ParseCommandLine(c.args, UsageBuild{kHostOS, c.updatesOffered});
    if (c.refusal) {
      ASSERT_FALSE(line.ok()) << shown;
      EXPECT_EQ(line.kind(), ErrorKind::Invalid);
      EXPECT_EQ(line.error(), *c.refusal);
      continue;
    }
    ASSERT_TRUE(line.ok()) << shown << ": " << line.error();
    EXPECT_EQ(line->help, c.help) << shown;
    EXPECT_EQ(line->version, c.version) << shown;
  }
}

// --help names every option this build takes and every variable, in the platform's words, and
// ends with where to report problems; --version adds the copyright and licence lines.
TEST(LaunchTest, UsageNamesEveryOptionAndVariableInThePlatformsWords) {
  struct Case {
    UsageBuild build;
    const char* item;       // what holds the application while its window is hidden
    const char* otherItem;  // the other platform's word, never used
  };
  const std::vector<Case> cases = {
      {{HostOS::Linux, true}, "the tray icon", "menu-bar"},
      {{HostOS::Linux, false}, "the tray icon", "menu-bar"},
      {{HostOS::MacOS, true}, "the menu-bar item", "tray"},
  };
  for (const Case& c : cases) {
    // The text depends on both fields of the build: the OS picks the wording, and updatesOffered
    // decides whether "--install-update" is listed.
    const std::string usage = UsageText(c.build);
    for (const char* name :
         {"--background", "--quit", "--remove-login-item", "-h, --help", "--version", "  --  ",
          "BRELVANE_PORT", "BRELVANE_KIT", "BRELVANE_UI_PORT", "BRELVANE_PAGE_PORT",
          "BRELVANE_NO_AUTOSETUP", "BRELVANE_DEBUG", "XDG_CONFIG_HOME"}) {
      EXPECT_NE(usage.find(name), std::string::npos) << name;
    }
    EXPECT_EQ(usage.find("--install-update") != std::string::npos, c.build.updatesOffered);
    EXPECT_NE(usage.find(c.item), std::string::npos) << usage;
    EXPECT_EQ(usage.find(c.otherItem), std::string::npos) << usage;
    EXPECT_TRUE(usage.ends_with("\nReport problems to: " + std::string(kReportAddress) + "\n"))
        << usage;
    // Every line fits a terminal of 80 columns.
    size_t start = 0;
    // Each pass measures one newline-ended line in bytes, not characters. The empty tail after the
    // final "\n" is never measured.
    for (size_t end; (end = usage.find('\n', start)) != std::string::npos; start = end + 1) {
      EXPECT_LE(end - start, 80u) << usage.substr(start, end - start);
    }
  }
  const std::string version = VersionText();
  EXPECT_TRUE(version.starts_with(std::string("brelvane ") + kAppVersion + "\nCopyright (C) "))
      << version;
  EXPECT_NE(version.find("\nLicense: "), std::string::npos) << version;
}

TEST(LaunchTest, Port53NeedsTheBindCapabilityOrAnOpenRange) {
  // Each text uses the layout of a Linux process status file. MayBindPort53From reads the CapEff
  // field as hexadecimal. root sets many bits, granted sets a single bit, and plain sets none.
  const std::string root = "Name:\tx\nCapInh:\t0\nCapEff:\t000001ffffffffff\nCapBnd:\t0\n";
  const std::string granted = "Name:\tx\nCapEff:\t0000000000000400\n";
  const std::string plain = "Name:\tx\nCapEff:\t0000000000000000\n";
  struct Case {
    std::string status;
    std::optional<std::string> start;
    bool may;
  };
  // With no capability, a start value of 53 or below lets port 53 in and 54 does not. A missing
  // start value, an unreadable status or a CapEff that isn't hexadecimal all give false.
  const std::vector<Case> cases = {
      {root, "1024\n", true},       {granted, "1024\n", true}, {plain, "1024\n", false},
      {plain, "53\n", true},        {plain, "0\n", true},      {plain, "54\n", false},
      {plain, std::nullopt, false}, {"", "x", false},          {"CapEff:\tzz\n", "1024", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MayBindPort53From(c.status, c.start), c.may) << c.status << c.start.value_or("-");
  }
}

TEST(LaunchTest, FlagsCountOnlyAsWholeArguments) {
  // Each text differs from a flag by a suffix, case, a prefix or a trailing space, so only
  // "--remove-login-item" counts.
  const std::vector<std::string> args = {
      "--quit=now", "--QUIT", "-quit", "x--background", "--install-update ", "--remove-login-item"};
  LaunchFlags flags = ParseLaunchFlags(args);
  EXPECT_FALSE(flags.quit);
  EXPECT_FALSE(flags.background);
  EXPECT_FALSE(flags.installUpdate);
  EXPECT_TRUE(flags.removeLoginItem);
  // True here, where only removeLoginItem is set; the next call shows that adding background makes
  // it false.
  EXPECT_TRUE(flags.onlyInstructions());

  const std::vector<std::string> background = {"--background"};
  flags = ParseLaunchFlags(background);
  EXPECT_TRUE(flags.background);
  EXPECT_FALSE(flags.onlyInstructions());

  // Flags are found at any position, and the other arguments between them are ignored.
  const std::vector<std::string> all = {"a", "--install-update", "b", "--quit"};
  flags = ParseLaunchFlags(all);
  EXPECT_TRUE(flags.installUpdate && flags.quit);
}

TEST(LaunchTest, DataDirUsesAnAbsoluteConfigHomeElseHome) {
  const std::string base = ::testing::TempDir() + "launch_test_config";
  // An absolute XDG_CONFIG_HOME wins over HOME, and the application's folder name is appended to
  // it.
  auto dir = DataDir(environmentOf({{"XDG_CONFIG_HOME", base}, {"HOME", "/nowhere"}}));
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, base + "/app.brelvane.desktop");

  const std::string home = ::testing::TempDir() + "launch_test_home";
  // A relative XDG_CONFIG_HOME is ignored, so the folder goes under HOME/.config.
  dir = DataDir(environmentOf({{"XDG_CONFIG_HOME", "relative/config"}, {"HOME", home}}));
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, home + "/.config/app.brelvane.desktop");
}

TEST(LaunchTest, SwitchesCountWhenNotEmpty) {
  // A switch counts only when its variable is set and not empty, so an empty value acts like an
  // unset one. Any non-empty text, "1" or "yes", turns it on.
  EXPECT_TRUE(AutomaticSetupAllowed(environmentOf({})));
  EXPECT_TRUE(AutomaticSetupAllowed(environmentOf({{"BRELVANE_NO_AUTOSETUP", ""}})));
  EXPECT_FALSE(AutomaticSetupAllowed(environmentOf({{"BRELVANE_NO_AUTOSETUP", "1"}})));
  EXPECT_FALSE(DebugEnabled(environmentOf({{"BRELVANE_DEBUG", ""}})));
  EXPECT_TRUE(DebugEnabled(environmentOf({{"BRELVANE_DEBUG", "yes"}})));
}

}  // namespace
}  // namespace brelvane
