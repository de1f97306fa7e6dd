/*
 * Checks LoadOrMakePageToken, which returns the token saved at a path when it can be used.
 * Otherwise it makes one with the given function, saves it as a private regular file and gives a
 * note saying why the saved one was not used. Each test gets its own temporary folder from SetUp,
 * which TearDown removes. LooksLikePageToken decides which text counts as a token.
 */
#include "kit/web/page_token_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include "core/base/files.h"

namespace brelvane::kit {
namespace {

const std::string kSaved(43, 'S');
const std::string kFresh(43, 'F');

class PageTokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/bv-page-token-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    path_ = JoinPath(root_, kPageTokenFileName);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The stream creates the file with whatever mode the process allows, so chmod then sets the
  // exact bits each case needs.
  void write(const std::string& path, const std::string& content, mode_t mode) {
    std::ofstream(path) << content;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  // lstat reports a link itself rather than its target. A failed call gives 0, which never equals
  // S_IFREG | 0600.
  static mode_t modeOf(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode;
  }
  Result<PageTokenSource> load() {
    return LoadOrMakePageToken(path_, [] { return kFresh; });
  }

  std::string root_;
  std::string path_;
};

TEST_F(PageTokenFileTest, ANewTokenIsSavedPrivatelyAndReadBackByTheNextRun) {
  auto first = load();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->token, kFresh);
  EXPECT_EQ(first->note, "");
  EXPECT_EQ(modeOf(path_), S_IFREG | 0600);
  EXPECT_EQ(ReadWholeFile(path_), kFresh + "\n");

  // The second call has a different maker yet returns the saved token, so a good file is read and
  // not made again.
  auto second = LoadOrMakePageToken(path_, [] { return std::string(43, 'X'); });
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->token, kFresh);
  EXPECT_EQ(second->note, "");
}

// Each case puts something at the token's path that must not be trusted: the saved token is not
// used, the entry is replaced by a private file with a fresh token, and the note says why.
TEST_F(PageTokenFileTest, AFileThatCannotBeTrustedIsReplacedNeverRead) {
  const std::string target = JoinPath(root_, "elsewhere");
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* why;
    bool givesTheFileAway = false;  // only root may
  };
  const Case cases[] = {
      {"readable by others", [&] { write(path_, kSaved, 0644); }, "others may read or change it"},
      {"writable by the group", [&] { write(path_, kSaved, 0620); },
       "others may read or change it"},
      {"another owner",
       [&] {
         write(path_, kSaved, 0600);
         ASSERT_EQ(chown(path_.c_str(), getuid() + 1, getgid()), 0);
       },
       "it belongs to another user", true},
      {"a link to a private file",
       [&] {
         write(target, kSaved, 0600);
         ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
       },
       "it is a link"},
      {"a dangling link",
       [&] { ASSERT_EQ(symlink(JoinPath(root_, "nowhere").c_str(), path_.c_str()), 0); },
       "it is a link"},
      {"no token inside", [&] { write(path_, "short\n", 0600); }, "it holds no token"},
      {"an empty file", [&] { write(path_, "", 0600); }, "it holds no token"},
      {"a fifo", [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); }, "it is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving the file to the next user id needs root, so this case is skipped for other users.
    // When BRELVANE_REQUIRE_ROOT_TESTS is set, the skip is also a failure.
    if (c.givesTheFileAway && geteuid() != 0) {
      if (std::getenv("BRELVANE_REQUIRE_ROOT_TESTS") != nullptr) {
        ADD_FAILURE() << "the test command asked for the root-only cases";
      }
      std::cout << "skipped \"" << c.name << "\": giving a file to another user needs root\n";
      continue;
    }
    // Both paths are cleared so each case starts with nothing left by the one before.
    std::filesystem::remove(path_);
    std::filesystem::remove(target);
    c.prepare();
    auto source = load();
    ASSERT_TRUE(source.ok()) << source.error();
    EXPECT_EQ(source->token, kFresh);
    EXPECT_NE(source->note.find(c.why), std::string::npos) << source->note;
    EXPECT_EQ(modeOf(path_), S_IFREG | 0600);
    EXPECT_EQ(ReadWholeFile(path_), kFresh + "\n");
    // The link's target still holds the saved token, so replacing the entry removed the link
    // without writing through it.
    if (std::filesystem::exists(target)) {
      EXPECT_EQ(ReadWholeFile(target), kSaved);
    }
  }
}

TEST_F(PageTokenFileTest, WhenNoFileCanBeKeptTheTokenLivesInMemory) {
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);  // a folder cannot be unlinked
  auto source = load();
  ASSERT_TRUE(source.ok());
  EXPECT_EQ(source->token, kFresh);
  EXPECT_NE(source->note.find("in memory only"), std::string::npos) << source->note;

  // A path whose folder does not exist cannot be saved either, yet it still yields a token with
  // the same note.
  const std::string missing = JoinPath(JoinPath(root_, "gone"), kPageTokenFileName);
  auto unsaved = LoadOrMakePageToken(missing, [] { return kFresh; });
  ASSERT_TRUE(unsaved.ok());
  EXPECT_NE(unsaved->note.find("in memory only"), std::string::npos);

  // A maker that returns an empty string makes the call fail rather than hand out an empty token.
  EXPECT_FALSE(LoadOrMakePageToken(JoinPath(root_, "other"), [] { return std::string(); }).ok());
}

TEST(PageTokenText, OnlyLongUrlSafeTextCounts) {
  // Texts of 43 and 46 characters made of letters, digits, "-" and "_" pass. A 42-character text
  // fails, and so does a 43rd character of "+" or space.
  EXPECT_TRUE(LooksLikePageToken(std::string(43, 'a')));
  EXPECT_TRUE(LooksLikePageToken("Az09-_" + std::string(40, 'q')));
  EXPECT_FALSE(LooksLikePageToken(std::string(42, 'a')));
  EXPECT_FALSE(LooksLikePageToken(std::string(42, 'a') + "+"));
  EXPECT_FALSE(LooksLikePageToken(std::string(42, 'a') + " "));
}

}  // namespace
}  // namespace brelvane::kit
