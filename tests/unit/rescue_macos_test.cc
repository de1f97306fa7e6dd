/*
 * Checks the macOS rescue texts byte for byte against stored fixtures: the user and system
 * scripts, the launchd property lists, and the admin AppleScript that installs the system net.
 * Fixture files are read from the source tree. The install test decodes the base64 payloads
 * carried in the command, so it checks both their contents and the surrounding command shape.
 */
#include "core/system/rescue_macos.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>

#include "tests/fakes/fake_tools.h"

namespace brelvane {
namespace {

// Looks under BRELVANE_SOURCE_DIR, or the current directory if that is unset. A missing file
// records a failure and yields an empty string, so the comparison that follows fails too.
std::string fixture(const std::string& name) {
  const char* root = std::getenv("BRELVANE_SOURCE_DIR");
  std::string path = std::string(root ? root : ".") + "/tests/fixtures/rescue/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << path;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One service has no saved servers and one has two. The apostrophe in the first name exercises
// shell quoting in the restore lines.
const std::vector<Adapter> kSaved = {{"Bob's iPhone", {}}, {"Wi-Fi", {"192.168.1.1", "1.1.1.1"}}};
constexpr const char* kExe = "/Applications/Brelvane.app/Contents/MacOS/brelvane";

RescueConfig userConfig() {
  RescueConfig c;
  c.Exe = kExe;
  c.Networksetup = "/usr/sbin/networksetup";
  c.Launchctl = "/bin/launchctl";
  c.Port = 5353;
  c.WaitSeconds = 15;
  c.Script = "/Users/bob/Library/Application Support/app.brelvane.desktop/rescue.sh";
  c.Plist = "/Users/bob/Library/LaunchAgents/app.brelvane.rescue.plist";
  c.Process = "brelvane";
  return c;
}

TEST(RescueText, UserScriptByteForByte) {
  EXPECT_EQ(RescueScript(userConfig(), kSaved), fixture("user_rescue.sh"));
  // The same inputs always give the same bytes.
  EXPECT_EQ(RescueScript(userConfig(), kSaved), RescueScript(userConfig(), kSaved));
}

TEST(RescueText, SystemScriptByteForByte) {
  EXPECT_EQ(SystemRescueScript(kExe, "/usr/sbin/networksetup", 53, 20, kSaved),
            fixture("system_rescue.sh"));
}

TEST(RescueText, WithoutSavedServicesTheFallbackFollowsTheSecondProbe) {
  // With no saved services there are no restore lines, so the script falls back to listing every
  // network service after the second probe.
  EXPECT_EQ(restoreLines("'/t'", {}), "");
  std::string script = RescueScript(userConfig(), {});
  EXPECT_THAT(script, ::testing::HasSubstr("sleep 15\nhealthy && exit 0\n'/usr/sbin/networksetup' "
                                           "-listallnetworkservices | /usr/bin/tail -n +2"));
  std::string system = SystemRescueScript(kExe, "/usr/sbin/networksetup", 53, 20, {});
  EXPECT_THAT(system, ::testing::HasSubstr("sleep 20\nhealthy && exit 0\n'/usr/sbin/networksetup' "
                                           "-listallnetworkservices"));
}

TEST(RescueText, QuotesPathsThatHoldQuotes) {
  RescueConfig c = userConfig();
  c.Exe = "/Users/o'neil/Brelvane";
  c.Plist = "LaunchAgents.plist";  // no folder: the login item stands beside it
  std::string script = RescueScript(c, {});
  // The executable path's apostrophe must come out as '\'' in the -x test.
  EXPECT_THAT(script, ::testing::HasSubstr("if [ -x '/Users/o'\\''neil/Brelvane' ] && "));
  // The login item path is built in the plist's folder. With "/agent.plist" that folder is the
  // root, giving '/Brelvane.plist'.
  EXPECT_THAT(script, ::testing::HasSubstr(" 'LaunchAgents.plist' 'Brelvane.plist'\n"));
  c.Plist = "/agent.plist";
  EXPECT_THAT(RescueScript(c, {}), ::testing::HasSubstr(" '/agent.plist' '/Brelvane.plist'\n"));
}

TEST(RescueText, PropertyLists) {
  // The path holds &, <, > and double quotes, which the plist must escape as XML.
  EXPECT_EQ(RescuePlist("/Users/bob/A&B <x>/\"q\"/rescue.sh"), fixture("user_rescue.plist"));
  EXPECT_EQ(labelledPlist(kSystemRescueLabel, kSystemRescueScriptPath),
            fixture("system_rescue.plist"));
}

TEST(RescueText, Base64) {
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foobar"), "Zm9vYmFy");
  // These bytes produce + and / in the output, which shows the standard alphabet rather than the
  // URL-safe one.
  EXPECT_EQ(Base64("\xfb\xff"), "+/8=");
  // 100 bytes encode to more than 76 characters, and the output must not be wrapped into lines.
  EXPECT_EQ(Base64(std::string(100, 'a')).find('\n'), std::string::npos);
}

std::string decodeBase64(const std::string& text) {
  // The decoded form is never longer than the text, so a buffer of text.size() bytes is enough. It
  // is cut down to the real length afterwards.
  std::string out(text.size(), '\0');
  size_t len = 0;
  // The ORIGINAL variant requires the standard alphabet with padding. The nullptr ignore list
  // means any stray character, such as a newline, fails the decode.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    ADD_FAILURE() << "not standard padded base64: " << text;
    return "";
  }
  out.resize(len);
  return out;
}

TEST(RescueText, SystemInstallCarriesTheScriptAndItsPropertyList) {
  std::string script = SystemRescueScript(kExe, "/usr/sbin/networksetup", 53, 20, kSaved);
  std::string apple = SystemRescueInstall(script);
  std::string command, prompt;
  ASSERT_TRUE(fakes::ParseAdminAppleScript(apple, &command, &prompt)) << apple;
  EXPECT_EQ(prompt,
            "Brelvane needs permission once more, so this computer stays online even if it stops.");

  // Each payload is echoed through base64 -D into a file. The regex captures the encoded text up
  // to the first space.
  std::regex payload("/bin/echo ([^ ]+) \\| /usr/bin/base64 -D -o ");
  std::vector<std::string> payloads;
  for (std::sregex_iterator it(command.begin(), command.end(), payload), end; it != end; ++it) {
    payloads.push_back((*it)[1]);
  }
  // Exactly two payloads are expected: the script first, then its property list.
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(decodeBase64(payloads[0]), script);
  EXPECT_EQ(decodeBase64(payloads[1]), fixture("system_rescue.plist"));

  // Each payload is swapped for a placeholder so the rest of the command can be compared with a
  // fixed fixture, even though the script bytes vary with the inputs.
  std::string shape = command;
  shape.replace(shape.find(payloads[0]), payloads[0].size(), "SCRIPT_BASE64");
  shape.replace(shape.find(payloads[1]), payloads[1].size(), "PLIST_BASE64");
  EXPECT_EQ(shape, fixture("system_install_command.txt"));
}

}  // namespace
}  // namespace brelvane
