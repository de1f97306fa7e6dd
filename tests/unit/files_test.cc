#include "core/base/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/base/system_error.h"

namespace brelvane {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/bv-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static mode_t modeOf(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
  }

  std::string root_;
};

TEST(FolderOfTest, TakesTheTextBeforeTheLastSlash) {
  const struct {
    const char* path;
    const char* folder;
  } cases[] = {
      {"/etc/resolv.conf", "/etc"},
      {"/var/lib/brelvane/", "/var/lib/brelvane"},
      {"/etc", "/"},
      {"resolv.conf", "."},
      {"data/file", "data"},
  };
  for (const auto& c : cases) EXPECT_EQ(FolderOf(c.path), c.folder) << c.path;
}

TEST(SiblingPathTest, StandsInTheSameFolder) {
  EXPECT_EQ(SiblingPath("/usr/bin/brelvane", "brelvane-helper"), "/usr/bin/brelvane-helper");
  EXPECT_EQ(SiblingPath("/agent.plist", "Brelvane.plist"), "/Brelvane.plist");
  EXPECT_EQ(SiblingPath("agent.plist", "Brelvane.plist"), "Brelvane.plist");
}

TEST(InstalledProgramPathTest, TakesTheKernelsDeletedMarkOffOnce) {
  const struct {
    const char* kernel;
    const char* installed;
  } cases[] = {
      {"/usr/bin/brelvane", "/usr/bin/brelvane"},
      {"/usr/bin/brelvane (deleted)", "/usr/bin/brelvane"},
      {"/opt/my (deleted) apps/brelvane (deleted)", "/opt/my (deleted) apps/brelvane"},
      {"/usr/bin/brelvane (deleted) (deleted)", "/usr/bin/brelvane (deleted)"},
      {"/usr/bin/brelvane(deleted)", "/usr/bin/brelvane(deleted)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(InstalledProgramPath(c.kernel), c.installed) << c.kernel;
}

// A process whose program file was replaced, as dpkg replaces it during an upgrade: the kernel's
// link names the old file "… (deleted)", the path read back is where the program is installed.
TEST_F(FilesTest, RunningProgramPathOfAReplacedProgramIsWhereItIsInstalled) {
  const std::string program = root_ + "/brelvane";
  std::filesystem::copy_file("/bin/sleep", program);
  chmod(program.c_str(), 0755);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // Wait until the child runs the copy (not the test's own program, before its exec).
  for (int i = 0; i < 500 && RunningProgramPath(link) != program; i++) usleep(10'000);
  EXPECT_EQ(RunningProgramPath(link), program);
  // dpkg's way: the new file under a temporary name, renamed over the old one.
  std::filesystem::copy_file("/bin/sleep", program + ".dpkg-new");
  std::filesystem::rename(program + ".dpkg-new", program);
  char raw[4096] = {};
  ASSERT_GT(readlink(link.c_str(), raw, sizeof raw - 1), 0);
  EXPECT_EQ(std::string(raw), program + " (deleted)");
  EXPECT_EQ(RunningProgramPath(link), program);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(RunningProgramPath(root_ + "/no-such-link"), std::nullopt);
}

TEST_F(FilesTest, MakeFoldersMakesParentsAndRefusesAFileInTheWay) {
  const std::string deep = JoinPath(JoinPath(root_, "a/"), "b/c");
  EXPECT_EQ(deep, root_ + "/a/b/c");
  ASSERT_TRUE(MakeFolders(deep, 0700).ok());
  EXPECT_TRUE(MakeFolders(deep, 0700).ok());  // already there
  EXPECT_EQ(modeOf(root_ + "/a/b"), 0700u);

  ASSERT_TRUE(WriteFileAtomically(root_ + "/file", root_ + "/file.tmp", "x", 0600).ok());
  Result<void> blocked = MakeFolders(root_ + "/file/below", 0700);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "cannot create " + root_ + "/file: Not a directory");
  EXPECT_EQ(blocked.kind(), ErrorKind::Io);
  EXPECT_EQ(MakeFolders("", 0700).kind(), ErrorKind::Invalid);
}

TEST_F(FilesTest, MakePrivateFolderNarrowsAnOpenFolder) {
  const std::string folder = root_ + "/private";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  ASSERT_TRUE(MakePrivateFolder(folder).ok());
  EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(FilesTest, WriteFileAtomicallyReplacesWholeAndLeavesNoTemporary) {
  const std::string path = root_ + "/list.txt";
  const std::string temporary = path + ".tmp";
  ASSERT_TRUE(WriteFileAtomically(path, temporary, "old", 0644).ok());
  ASSERT_TRUE(WriteFileAtomically(path, temporary, "new content", 0600).ok());
  EXPECT_EQ(ReadWholeFile(path), "new content");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(PathExists(temporary));

  // A link where the temporary file goes is not written through.
  const std::string target = root_ + "/target";
  ASSERT_EQ(symlink(target.c_str(), temporary.c_str()), 0);
  EXPECT_FALSE(WriteFileAtomically(path, temporary, "evil", 0600).ok());
  EXPECT_FALSE(PathExists(target));
  EXPECT_EQ(ReadWholeFile(path), "new content");

  Result<void> missing = WriteFileAtomically(root_ + "/no/such", root_ + "/no/such.tmp", "", 0600);
  EXPECT_EQ(missing.kind(), ErrorKind::NotFound);
  EXPECT_EQ(ReadWholeFile(root_ + "/no/such"), std::nullopt);
}

TEST_F(FilesTest, ReplaceFileWritesFreshWithTheModeAskedFor) {
  const std::string path = root_ + "/resolv.conf";
  ASSERT_TRUE(WriteFileAtomically(path, path + ".tmp", "old\n", 0640).ok());

  // The old file's permissions are kept when asked, else the mode given is set.
  ASSERT_TRUE(ReplaceFile(path, "kept\n", {.mode = 0600, .keepOldMode = true}).ok());
  EXPECT_EQ(ReadWholeFile(path), "kept\n");
  EXPECT_EQ(modeOf(path), 0640u);
  ASSERT_TRUE(ReplaceFile(path, "fixed\n", {.mode = 0600, .ownedByWriter = true}).ok());
  EXPECT_EQ(ReadWholeFile(path), "fixed\n");
  EXPECT_EQ(modeOf(path), 0600u);
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_), {}), 1);

  // A link at the path is replaced, never written through.
  const std::string target = root_ + "/target";
  ASSERT_TRUE(WriteFileAtomically(target, target + ".tmp", "theirs", 0644).ok());
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  ASSERT_TRUE(ReplaceFile(path, "ours", {.mode = 0644}).ok());
  EXPECT_EQ(ReadWholeFile(target), "theirs");
  struct stat info {};
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));

  Result<void> missing = ReplaceFile(root_ + "/no/such", "", {});
  EXPECT_EQ(missing.kind(), ErrorKind::NotFound);
  EXPECT_NE(missing.error().find(root_ + "/no/such"), std::string::npos) << missing.error();
}

TEST(SystemErrorTest, TextAndKind) {
  struct Case {
    int err;
    ErrorKind kind;
  };
  const Case cases[] = {{ENOENT, ErrorKind::NotFound}, {EEXIST, ErrorKind::Exists},
                        {EACCES, ErrorKind::Denied},   {EPERM, ErrorKind::Denied},
                        {EADDRINUSE, ErrorKind::Busy}, {EIO, ErrorKind::Io}};
  for (const Case& c : cases) EXPECT_EQ(SystemErrorKind(c.err), c.kind) << c.err;
  const Error error = SystemError("open /x", ENOENT);
  EXPECT_EQ(error.message, "open /x: No such file or directory");
  EXPECT_EQ(error.kind, ErrorKind::NotFound);
}

}  // namespace
}  // namespace brelvane
