#include "app/launch.h"

#include <gtest/gtest.h>

#include <map>

#include "core/update/config.h"

namespace brelvane {
namespace {

EnvironmentReader environmentOf(std::map<std::string, std::string> values) {
  return [values](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(LaunchTest, DnsPortIsAWholeNumberFrom1To65535OrRefusedByName) {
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
    EXPECT_EQ(got.error(), "BRELVANE_PORT is “" + *text +
                               "”, which is not a port: set it to a whole number from 1 to 65535, "
                               "or unset it.");
  }
}

TEST(LaunchTest, InterfacePortTakesZeroForAnyFreeOne) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<uint16_t>>> good = {
      {"0", 0}, {"8080", 8080}, {"", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& [text, port] : good) {
    std::map<std::string, std::string> env;
    if (text) env["BRELVANE_UI_PORT"] = *text;
    Result<std::optional<uint16_t>> got = InterfacePortFrom(environmentOf(env));
    ASSERT_TRUE(got.ok()) << text.value_or("(absent)");
    EXPECT_EQ(*got, port);
  }
  for (const char* bad : {"abc", "70000", "-1", " 5600"}) {
    Result<std::optional<uint16_t>> got =
        InterfacePortFrom(environmentOf({{"BRELVANE_UI_PORT", bad}}));
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.kind(), ErrorKind::Invalid);
    EXPECT_NE(got.error().find("BRELVANE_UI_PORT is “" + std::string(bad) + "”"),
              std::string::npos);
    EXPECT_NE(got.error().find("(0 for any free port)"), std::string::npos);
  }
}

TEST(LaunchTest, WithoutPort53TheDefaultIsAnUncommonPort) {
  EXPECT_EQ(*DnsPortFrom(environmentOf({}), false), kUnprivilegedDnsPort);
  EXPECT_EQ(*DnsPortFrom(environmentOf({{"BRELVANE_PORT", ""}}), false), kUnprivilegedDnsPort);
  EXPECT_EQ(*DnsPortFrom(environmentOf({{"BRELVANE_PORT", "53"}}), false), 53);
  EXPECT_FALSE(DnsPortFrom(environmentOf({{"BRELVANE_PORT", "53a"}}), false).ok());
  EXPECT_NE(kUnprivilegedDnsPort, 5353);  // the desktop's multicast DNS
}

TEST(LaunchTest, CommandLineTakesOnlyItsOptions) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> refusal;  // the error's text when refused
    bool help = false;
    bool version = false;
  };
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
  };
  for (const Case& c : cases) {
    const std::string shown = ::testing::PrintToString(c.args);
    Result<CommandLine> line = ParseCommandLine(c.args);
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

TEST(LaunchTest, UsageNamesEveryOptionAndVariable) {
  const std::string usage = UsageText();
  for (const char* name :
       {"--background", "--quit", "--remove-login-item", "--install-update", "-h, --help",
        "--version", "BRELVANE_PORT", "BRELVANE_KIT", "BRELVANE_UI_PORT", "BRELVANE_PAGE_PORT",
        "BRELVANE_NO_AUTOSETUP", "BRELVANE_DEBUG", "XDG_CONFIG_HOME"}) {
    EXPECT_NE(usage.find(name), std::string::npos) << name;
  }
  EXPECT_EQ(VersionText(), std::string("brelvane ") + kAppVersion + "\n");
}

TEST(LaunchTest, Port53NeedsTheBindCapabilityOrAnOpenRange) {
  const std::string root = "Name:\tx\nCapInh:\t0\nCapEff:\t000001ffffffffff\nCapBnd:\t0\n";
  const std::string granted = "Name:\tx\nCapEff:\t0000000000000400\n";
  const std::string plain = "Name:\tx\nCapEff:\t0000000000000000\n";
  struct Case {
    std::string status;
    std::optional<std::string> start;
    bool may;
  };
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
  const std::vector<std::string> args = {
      "--quit=now", "--QUIT", "-quit", "x--background", "--install-update ", "--remove-login-item"};
  LaunchFlags flags = ParseLaunchFlags(args);
  EXPECT_FALSE(flags.quit);
  EXPECT_FALSE(flags.background);
  EXPECT_FALSE(flags.installUpdate);
  EXPECT_TRUE(flags.removeLoginItem);
  EXPECT_TRUE(flags.onlyInstructions());

  const std::vector<std::string> background = {"--background"};
  flags = ParseLaunchFlags(background);
  EXPECT_TRUE(flags.background);
  EXPECT_FALSE(flags.onlyInstructions());

  const std::vector<std::string> all = {"a", "--install-update", "b", "--quit"};
  flags = ParseLaunchFlags(all);
  EXPECT_TRUE(flags.installUpdate && flags.quit);
}

TEST(LaunchTest, DataDirUsesAnAbsoluteConfigHomeElseHome) {
  const std::string base = ::testing::TempDir() + "launch_test_config";
  auto dir = DataDir(environmentOf({{"XDG_CONFIG_HOME", base}, {"HOME", "/nowhere"}}));
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, base + "/app.brelvane.desktop");

  const std::string home = ::testing::TempDir() + "launch_test_home";
  dir = DataDir(environmentOf({{"XDG_CONFIG_HOME", "relative/config"}, {"HOME", home}}));
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, home + "/.config/app.brelvane.desktop");
}

TEST(LaunchTest, SwitchesCountWhenNotEmpty) {
  EXPECT_TRUE(AutomaticSetupAllowed(environmentOf({})));
  EXPECT_TRUE(AutomaticSetupAllowed(environmentOf({{"BRELVANE_NO_AUTOSETUP", ""}})));
  EXPECT_FALSE(AutomaticSetupAllowed(environmentOf({{"BRELVANE_NO_AUTOSETUP", "1"}})));
  EXPECT_FALSE(DebugEnabled(environmentOf({{"BRELVANE_DEBUG", ""}})));
  EXPECT_TRUE(DebugEnabled(environmentOf({{"BRELVANE_DEBUG", "yes"}})));
}

}  // namespace
}  // namespace brelvane
