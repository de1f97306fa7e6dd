/*
 * Tests turning start-at-login on and off. On macOS this is a property list in
 * Library/LaunchAgents, and on Linux a desktop entry in the config folder's autostart.
 * LoginItemPlatform supplies the home folder, config folder, executable path and OS as callables,
 * which the fixture points into a fresh temporary home per test. setLoginItem rewrites a file only
 * when its content would change and returns failures as Result errors.
 */
#include "app/login_item.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>

#include "core/base/files.h"

namespace brelvane {
namespace {

namespace fs = std::filesystem;

// The file's content; empty when it cannot be read.
std::string readAll(const std::string& path) {
  // Mapping a missing file to "" lets tests compare contents without first checking that the file
  // exists.
  return ReadWholeFile(path).value_or("");
}

class LoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs and tests apart, and the folder is removed first in
    // case an earlier run left it behind.
    home_ = fs::path(::testing::TempDir()) /
            ("login_item_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  LoginItemPlatform platform(HostOS os = HostOS::MacOS) {
    // The callables capture this, so they read executable_ each time they run; a test can change
    // executable_ between setLoginItem calls.
    return LoginItemPlatform{
        [this] { return std::optional<std::string>(home_.string()); },
        [this] { return Result<std::string>((home_ / ".config").string()); },
        [this] { return Result<std::string>(executable_); },
        os,
    };
  }
  std::string plistPath() const { return (home_ / "Library/LaunchAgents/Brelvane.plist").string(); }
  std::string entryPath() const {
    return (home_ / ".config/autostart/app.brelvane.desktop.desktop").string();
  }

  fs::path home_;
  std::string executable_ = "/Applications/Brelvane.app/Contents/MacOS/Brelvane";
};

TEST_F(LoginItemTest, PropertyListIsByteExact) {
  // The expected text shows the escaping: '&', '<' and '>' become entities, while double quotes
  // and apostrophes stay. The path is the first program argument, followed by "--background".
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "  <dict>\n"
      "  <key>Label</key>\n"
      "  <string>Brelvane</string>\n"
      "  <key>AssociatedBundleIdentifiers</key>\n"
      "  <array></array>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array><string>/A &amp; B/&lt;x&gt; \"q\" "
      "'a'</string><string>--background</string></array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  </dict>\n"
      "</plist>";
  EXPECT_EQ(loginItemPlist("/A & B/<x> \"q\" 'a'"), expected);
}

TEST_F(LoginItemTest, OnCreatesFoldersAndTheFileWithTheirModes) {
  // The property list never contains the port, since loginItemPlist takes only the path; the
  // folder gets mode 0755 and the file 0644.
  ASSERT_TRUE(setLoginItem(true, platform(), 53).ok());
  EXPECT_EQ(readAll(plistPath()), loginItemPlist(executable_));
  EXPECT_FALSE(fs::exists(entryPath()));
  struct stat st {};
  ASSERT_EQ(stat((home_ / "Library/LaunchAgents").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(plistPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LoginItemTest, LinuxKeepsOnlyTheAutostartEntryWithTheRunningPort) {
  // The Linux entry carries the port in its Exec line through env BRELVANE_PORT. Turning it on
  // again with 53 rewrites the file, and no macOS folder is created.
  ASSERT_TRUE(setLoginItem(true, platform(HostOS::Linux), 5553).ok());
  EXPECT_EQ(readAll(entryPath()), autostartEntry(executable_, 5553));
  EXPECT_NE(
      readAll(entryPath()).find("\nExec=env BRELVANE_PORT=5553 " + executable_ + " --background\n"),
      std::string::npos);
  EXPECT_FALSE(fs::exists(home_ / "Library"));
  struct stat st {};
  ASSERT_EQ(stat(entryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_TRUE(setLoginItem(true, platform(HostOS::Linux), 53).ok());
  EXPECT_EQ(readAll(entryPath()), autostartEntry(executable_, 53));
  ASSERT_TRUE(setLoginItem(false, platform(HostOS::Linux), 53).ok());
  EXPECT_FALSE(fs::exists(entryPath()));
}

TEST_F(LoginItemTest, OnAgainWritesNothingButAMovedAppIsWrittenAgain) {
  for (HostOS os : {HostOS::MacOS, HostOS::Linux}) {
    SCOPED_TRACE(HostOSName(os));
    executable_ = "/Applications/Brelvane.app/Contents/MacOS/Brelvane";
    const std::string path = os == HostOS::MacOS ? plistPath() : entryPath();
    ASSERT_TRUE(setLoginItem(true, platform(os), 53).ok());
    // An old modification time shows whether the file was written again.
    utimbuf old{1'000'000, 1'000'000};
    ASSERT_EQ(utime(path.c_str(), &old), 0);

    ASSERT_TRUE(setLoginItem(true, platform(os), 53).ok());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1'000'000);

    executable_ = "/opt/Brelvane 2/brelvane";
    // A new executable path changes the content, so this "on" must rewrite the file for either OS.
    ASSERT_TRUE(setLoginItem(true, platform(os), 53).ok());
    EXPECT_EQ(readAll(path),
              os == HostOS::MacOS ? loginItemPlist(executable_) : autostartEntry(executable_, 53));
  }
}

TEST_F(LoginItemTest, OffRemovesTheFileAndAMissingFileIsFine) {
  for (HostOS os : {HostOS::MacOS, HostOS::Linux}) {
    // "Off" with no file succeeds, and "on" then "off" leaves no file on either platform.
    ASSERT_TRUE(setLoginItem(false, platform(os), 53).ok());
    ASSERT_TRUE(setLoginItem(true, platform(os), 53).ok());
    ASSERT_TRUE(setLoginItem(false, platform(os), 53).ok());
  }
  EXPECT_FALSE(fs::exists(plistPath()));
  EXPECT_FALSE(fs::exists(entryPath()));
}

TEST_F(LoginItemTest, FailuresAreReturned) {
  LoginItemPlatform noHome = platform();
  // Without a home folder, "on" fails.
  noHome.homeDir = [] { return std::optional<std::string>(); };
  EXPECT_FALSE(setLoginItem(true, noHome, 53).ok());

  LoginItemPlatform noExecutable = platform();
  noExecutable.executablePath = [] {
    return Result<std::string>(Fail(ErrorKind::NotFound, "gone"));
  };
  // An executable path failure is reported with a fixed text, not the underlying "gone".
  auto set = setLoginItem(true, noExecutable, 53);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "cannot find executable path");
}

TEST(AutostartEntryTest, ExecIsQuotedAsDesktopEntriesRequire) {
  // Plain paths stay unquoted. A path with a space is wrapped in double quotes, and inside them
  // '$' and '"' get a backslash, which the entry's string escaping doubles to two. '%' is doubled
  // in every path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/brelvane", "Exec=env BRELVANE_PORT=53 /usr/bin/brelvane --background"},
      {"/a b/brelvane", "Exec=env BRELVANE_PORT=53 \"/a b/brelvane\" --background"},
      {"/a$b/x\"y", "Exec=env BRELVANE_PORT=53 \"/a\\\\$b/x\\\\\"y\" --background"},
      {"/100%/brelvane", "Exec=env BRELVANE_PORT=53 /100%%/brelvane --background"},
  };
  for (const auto& [path, line] : cases) {
    EXPECT_NE(autostartEntry(path, 53).find("\n" + line + "\n"), std::string::npos)
        << path << "\n"
        << autostartEntry(path, 53);
  }
}

// A removed program's entry is skipped by the desktop: TryExec names it, as a plain string.
TEST(AutostartEntryTest, TryExecNamesTheProgram) {
  // TryExec is never quoted: spaces and double quotes stay as they are, and only a backslash is
  // doubled.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/brelvane", "TryExec=/usr/bin/brelvane"},
      {"/a b/brelvane", "TryExec=/a b/brelvane"},
      {"/a\\b/x\"y", "TryExec=/a\\\\b/x\"y"},
  };
  for (const auto& [path, line] : cases) {
    EXPECT_NE(autostartEntry(path, 53).find("\n" + line + "\n"), std::string::npos)
        << autostartEntry(path, 53);
  }
}

}  // namespace
}  // namespace brelvane
