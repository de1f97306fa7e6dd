#include "app/login_item.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace brelvane {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class LoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::path(::testing::TempDir()) /
            ("login_item_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  LoginItemPlatform platform() {
    return LoginItemPlatform{
        [this] { return std::optional<std::string>(home_.string()); },
        [this] { return Result<std::string>((home_ / ".config").string()); },
        [this] { return Result<std::string>(executable_); },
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

TEST_F(LoginItemTest, OnCreatesFoldersAndFilesWithTheirModes) {
  ASSERT_TRUE(setLoginItem(true, platform()).ok());
  EXPECT_EQ(readAll(plistPath()), loginItemPlist(executable_));
  EXPECT_EQ(readAll(entryPath()), autostartEntry(executable_));
  EXPECT_NE(readAll(entryPath()).find("Exec=" + executable_ + " --background\n"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((home_ / "Library/LaunchAgents").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(plistPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LoginItemTest, OnAgainWritesNothingButAMovedAppIsWrittenAgain) {
  ASSERT_TRUE(setLoginItem(true, platform()).ok());
  // An old modification time shows whether the file was written again.
  utimbuf old{1'000'000, 1'000'000};
  ASSERT_EQ(utime(plistPath().c_str(), &old), 0);
  ASSERT_EQ(utime(entryPath().c_str(), &old), 0);

  ASSERT_TRUE(setLoginItem(true, platform()).ok());
  struct stat st {};
  ASSERT_EQ(stat(plistPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1'000'000);
  ASSERT_EQ(stat(entryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1'000'000);

  executable_ = "/opt/Brelvane 2/brelvane";
  ASSERT_TRUE(setLoginItem(true, platform()).ok());
  EXPECT_EQ(readAll(plistPath()), loginItemPlist(executable_));
  EXPECT_NE(readAll(entryPath()).find("Exec=\"/opt/Brelvane 2/brelvane\" --background\n"),
            std::string::npos);
}

TEST_F(LoginItemTest, OffRemovesBothAndAMissingFileIsFine) {
  ASSERT_TRUE(setLoginItem(false, platform()).ok());
  ASSERT_TRUE(setLoginItem(true, platform()).ok());
  ASSERT_TRUE(setLoginItem(false, platform()).ok());
  EXPECT_FALSE(fs::exists(plistPath()));
  EXPECT_FALSE(fs::exists(entryPath()));
}

TEST_F(LoginItemTest, FailuresAreReturned) {
  LoginItemPlatform noHome = platform();
  noHome.homeDir = [] { return std::optional<std::string>(); };
  EXPECT_FALSE(setLoginItem(true, noHome).ok());

  LoginItemPlatform noExecutable = platform();
  noExecutable.executablePath = [] { return Result<std::string>(Fail("gone")); };
  auto set = setLoginItem(true, noExecutable);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "cannot find executable path");
}

TEST(AutostartEntryTest, ExecIsQuotedAsDesktopEntriesRequire) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/brelvane", "Exec=/usr/bin/brelvane --background"},
      {"/a b/brelvane", "Exec=\"/a b/brelvane\" --background"},
      {"/a$b/x\"y", "Exec=\"/a\\\\$b/x\\\\\"y\" --background"},
      {"/100%/brelvane", "Exec=/100%%/brelvane --background"},
  };
  for (const auto& [path, line] : cases) {
    EXPECT_NE(autostartEntry(path).find("\n" + line + "\n"), std::string::npos)
        << path << "\n"
        << autostartEntry(path);
  }
}

}  // namespace
}  // namespace brelvane
