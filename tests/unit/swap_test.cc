/*
 * Tests ReplaceApp, which puts a newly unpacked app bundle in place of the running one inside a
 * temporary folder. Each test starts with an old bundle and a new one under a hidden update
 * folder, each holding a version file, so the tests can tell which bundle ended up where. The
 * cases cover a full swap, a failed move of the new bundle, where the old bundle must be moved
 * back, and a failed move of the running bundle, which must leave both untouched.
 */
#include "core/update/swap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace brelvane {
namespace {

namespace fs = std::filesystem;

class ReplaceAppTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/swap-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    running_ = dir_ / "Brelvane.app";
    fresh_ = dir_ / ".brelvane-update-1" / "Brelvane.app";
    write(running_ / "version", "old");
    write(fresh_ / "version", "new");
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  static std::string read(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_, running_, fresh_;
};

TEST_F(ReplaceAppTest, PutsTheNewBundleInPlaceAndDropsTheOld) {
  // A leftover .old folder must not block the swap, and it is gone afterwards.
  write(dir_ / "Brelvane.app.old" / "leftover", "from an earlier install");
  ASSERT_TRUE(ReplaceApp(running_, fresh_).ok());
  EXPECT_EQ(read(running_ / "version"), "new");
  EXPECT_FALSE(fs::exists(fresh_));
  EXPECT_FALSE(fs::exists(dir_ / "Brelvane.app.old"));
}

TEST_F(ReplaceAppTest, MovesTheOldBundleBackWhenTheNewOneCannotMove) {
  fs::remove_all(fresh_);  // the second rename fails: nothing to move
  Result<void> r = ReplaceApp(running_, fresh_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("rename " + fresh_.string()), std::string::npos) << r.error();
  EXPECT_EQ(read(running_ / "version"), "old");
  EXPECT_FALSE(fs::exists(dir_ / "Brelvane.app.old"));
}

TEST_F(ReplaceAppTest, ChangesNothingWhenTheRunningBundleCannotMove) {
  Result<void> r = ReplaceApp(dir_ / "Missing.app", fresh_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(read(fresh_ / "version"), "new");
  EXPECT_EQ(read(running_ / "version"), "old");
}

}  // namespace
}  // namespace brelvane
