/*
 * Tests WriteTrayIcon and TrayIconFolderFrom against real folders, in a fresh temporary root that
 * SetUp makes and TearDown deletes for each test, so no test sees another's icons. The write tests
 * check four things: the icon folder ends up owner-only even when it already existed wide open;
 * identical bytes reuse the same untouched file; different bytes get a second name; and a damaged
 * file under the right name is rewritten. Links and folders owned by another user are refused. The
 * folder test walks the fallback order from the runtime folder to the cache folder.
 */
#include "kit/gtk/tray_icon_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fakes/root_only.h"

namespace brelvane::kit {
namespace {

namespace fs = std::filesystem;

class TrayIconFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing X's in place, so the pattern must be a writable array; on
    // success it holds the new folder's path.
    char pattern[] = "/tmp/tray_icon_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file byte for byte, so the comparisons see exactly what WriteTrayIcon wrote.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string root_;
  // Only the content matters here, for comparing and for naming by content; it need not be a whole
  // image.
  const std::vector<uint8_t> png_ = {0x89, 'P', 'N', 'G', 1, 2, 3};
};

TEST_F(TrayIconFileTest, WritesOnceIntoAPrivateFolderAndNamesByContent) {
  const std::string folder = root_ + "/icons";
  auto first = WriteTrayIcon(folder, png_);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(contents(*first), std::string(png_.begin(), png_.end()));
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  // Masking with 0777 drops the file-type bits, leaving only permissions; 0700 means the owner
  // alone can enter.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // The same bytes again: the file is left as it is.
  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  // Sets both access and modification time to 1000 seconds; if the second write touched the file,
  // its mtime would jump to now and the check below would fail.
  ASSERT_EQ(utimensat(AT_FDCWD, first->c_str(), old, 0), 0);
  auto again = WriteTrayIcon(folder, png_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  ASSERT_EQ(stat(first->c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1000);

  // Other bytes get a name of their own; a damaged file of the right name is replaced.
  std::vector<uint8_t> other = png_;
  other.push_back(9);
  auto changed = WriteTrayIcon(folder, other);
  ASSERT_TRUE(changed.ok());
  EXPECT_NE(*changed, *first);
  // Same name, wrong bytes: the next write must compare content, not just see that the name
  // exists.
  std::ofstream(*first, std::ios::binary | std::ios::trunc) << "junk";
  auto repaired = WriteTrayIcon(folder, png_);
  ASSERT_TRUE(repaired.ok());
  EXPECT_EQ(contents(*repaired), std::string(png_.begin(), png_.end()));
  // Exactly two entries, one per distinct content, so the repair replaced the file rather than
  // adding a third.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

TEST_F(TrayIconFileTest, TakesAwayOthersAccessToItsOwnFolder) {
  const std::string folder = root_ + "/icons";
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  // mkdir alone is cut down by the umask, so chmod is needed to really make the folder 0777.
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  ASSERT_TRUE(WriteTrayIcon(folder, png_).ok());
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(TrayIconFileTest, RefusesALinkOrAFolderOfAnotherUser) {
  const std::string target = root_ + "/elsewhere";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  const std::string link = root_ + "/icons";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(WriteTrayIcon(link, png_).ok());
  // The target stays empty, so nothing was written through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(target));

  // Everything below is skipped when not running as root.
  BRELVANE_SKIP_UNLESS_ROOT("giving a folder to another user needs root");
  const std::string foreign = root_ + "/foreign";
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  auto written = WriteTrayIcon(foreign, png_);
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find("another user"), std::string::npos);
  EXPECT_EQ(written.kind(), ErrorKind::Denied);
}

// The runtime folder when the session names one; else the login manager's folder of this user,
// when it is the user's own and private; else the user's cache folder. Never /tmp, where another
// user could make the folder first and so keep the icon out.
TEST_F(TrayIconFileTest, FolderIsOneNoOtherUserCanMakeFirst) {
  const uint32_t uid = geteuid();
  const std::string runUser = root_ + "/run-user";
  ASSERT_EQ(mkdir(runUser.c_str(), 0755), 0);
  // Only the runtime and cache values vary; the login-manager parent, home and uid stay fixed.
  auto places = [&](std::string xdg, std::string cache) {
    return IconPlaces{std::move(xdg), runUser, std::move(cache), "/home/a", uid};
  };
  EXPECT_EQ(TrayIconFolderFrom(places("/run/user/1000", "")), "/run/user/1000/brelvane-icons");
  // A relative runtime value is ignored; with no cache value and no per-user folder yet, the
  // result falls back to home plus .cache.
  EXPECT_EQ(TrayIconFolderFrom(places("relative", "")), "/home/a/.cache/brelvane-icons");
  EXPECT_EQ(TrayIconFolderFrom(places("", "/home/a/cache")), "/home/a/cache/brelvane-icons");

  const std::string own = runUser + "/" + std::to_string(uid);
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  // Once the per-user folder exists with mode 0700 and this user's uid as its name, it wins over
  // the cache.
  EXPECT_EQ(TrayIconFolderFrom(places("", "")), own + "/brelvane-icons");
  ASSERT_EQ(chmod(own.c_str(), 0755), 0);  // readable by others: not a private folder
  EXPECT_EQ(TrayIconFolderFrom(places("", "")), "/home/a/.cache/brelvane-icons");
}

TEST_F(TrayIconFileTest, MakesTheCacheFolderItLivesIn) {
  const std::string folder = root_ + "/cache/brelvane-icons";
  // Neither the cache folder nor the icon folder exists beforehand, so both must be created.
  auto written = WriteTrayIcon(folder, png_);
  ASSERT_TRUE(written.ok()) << written.error();
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace brelvane::kit
