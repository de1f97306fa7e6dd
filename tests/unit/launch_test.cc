#include "app/launch.h"

#include <gtest/gtest.h>

#include <map>

namespace brelvane {
namespace {

EnvironmentReader environmentOf(std::map<std::string, std::string> values) {
  return [values](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(LaunchTest, DnsPortTakesDigitsOnlyUpTo65535) {
  const std::vector<std::pair<std::optional<std::string>, uint16_t>> cases = {
      {"5353", 5353}, {"65535", 65535}, {"0", 0},           {"0053", 53},
      {"65536", 53},  {"-1", 53},       {"53a", 53},        {" 53", 53},
      {"+53", 53},    {"", 53},         {std::nullopt, 53}, {"99999999999999999999", 53},
  };
  for (const auto& [text, port] : cases) {
    std::map<std::string, std::string> env;
    if (text) env["BRELVANE_PORT"] = *text;
    EXPECT_EQ(DnsPortFrom(environmentOf(env)), port) << (text ? *text : "(absent)");
  }
}

TEST(LaunchTest, WithoutPort53TheDefaultIsAnUncommonPort) {
  EXPECT_EQ(DnsPortFrom(environmentOf({}), false), kUnprivilegedDnsPort);
  EXPECT_EQ(DnsPortFrom(environmentOf({{"BRELVANE_PORT", "53a"}}), false), kUnprivilegedDnsPort);
  EXPECT_EQ(DnsPortFrom(environmentOf({{"BRELVANE_PORT", "53"}}), false), 53);
  EXPECT_NE(kUnprivilegedDnsPort, 5353);  // the desktop's multicast DNS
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
