#include "core/base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "core/base/system_error.h"
#include "tests/fakes/root_only.h"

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

// The in-place rewrite, reached the two ways a rename cannot replace a file: the file is a mount
// point (a container's bind-mounted resolv.conf: the rename gives EBUSY), or its folder is
// read-only while the file is not (the temporary file cannot be made: EROFS). Run in a child in
// private mounts, which need root; the child reports what it found wrong as text.
class InPlaceTest : public FilesTest {
 protected:
  std::string inPrivateMounts(const std::function<void(std::ostringstream&)>& checks) {
    int report[2];
    if (pipe(report) != 0) return "pipe";
    const pid_t child = fork();
    if (child == 0) {
      close(report[0]);
      std::ostringstream failures;
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("none", root_.c_str(), "tmpfs", 0, nullptr) != 0) {
        failures << "private mounts could not be made\n";
      } else {
        checks(failures);
      }
      const std::string text = failures.str();
      (void)!write(report[1], text.data(), text.size());
      _exit(0);
    }
    close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status)) text += "the child did not finish\n";
    return text;
  }

  // Everything in the folder: no temporary file may be left beside the file.
  static size_t entries(const std::string& folder) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
  }

  static void put(std::ostringstream& out, const std::string& path, std::string_view text,
                  mode_t mode) {
    if (!WriteFileAtomically(path, path + ".tmp", text, mode).ok()) out << "writing " << path;
  }

  static uid_t ownerOf(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_uid : uid_t(-1);
  }
};

constexpr uid_t kNobody = 65534;
constexpr const char* kLonger = "nameserver 192.0.2.1\nnameserver 8.8.8.8\n";
constexpr const char* kShorter = "nameserver 127.0.0.1\n";

TEST_F(InPlaceTest, AMountedFileIsRewrittenWholeInPlace) {
  BRELVANE_SKIP_UNLESS_ROOT("private mounts need root");
  const std::string failures = inPrivateMounts([&](std::ostringstream& out) {
    const std::string folder = root_ + "/etc", path = folder + "/resolv.conf";
    const std::string source = root_ + "/container-resolv.conf";
    mkdir(folder.c_str(), 0755);
    put(out, source, kLonger, 0640);
    put(out, path, "", 0644);
    chown(source.c_str(), kNobody, kNobody);
    if (mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      out << "bind mount\n";
      return;
    }
    // Kept mode and owner; the old, longer content gone to the last byte.
    Result<void> kept = ReplaceFile(path, kShorter, {.mode = 0600, .keepOldMode = true});
    if (!kept.ok()) out << "rewrite: " << kept.error() << "\n";
    if (ReadWholeFile(source) != kShorter) out << "content: " << *ReadWholeFile(source) << "\n";
    if (modeOf(source) != 0640) out << "mode " << std::oct << modeOf(source) << "\n";
    if (ownerOf(source) != kNobody) out << "the owner changed without being asked\n";
    if (entries(folder) != 1) out << "a temporary file was left in the folder\n";
    // Root's own file: the writer becomes its owner and the mode asked for is set.
    Result<void> owned = ReplaceFile(path, kLonger, {.mode = 0600, .ownedByWriter = true});
    if (!owned.ok()) out << "owned rewrite: " << owned.error() << "\n";
    if (ReadWholeFile(source) != kLonger) out << "owned content\n";
    if (ownerOf(source) != geteuid()) out << "ownedByWriter did not make the writer the owner\n";
    if (modeOf(source) != 0600) out << "owned mode " << std::oct << modeOf(source) << "\n";
    if (entries(folder) != 1) out << "a temporary file was left after the owned rewrite\n";
  });
  EXPECT_EQ(failures, "");
}

TEST_F(InPlaceTest, AReadOnlyFolderFallsBackOnlyForARegularFile) {
  BRELVANE_SKIP_UNLESS_ROOT("private mounts and device files need root");
  const std::string failures = inPrivateMounts([&](std::ostringstream& out) {
    const std::string folder = root_ + "/etc";
    const std::string file = folder + "/resolv.conf", link = folder + "/linked.conf";
    const std::string device = folder + "/device.conf", target = root_ + "/target";
    mkdir(folder.c_str(), 0755);
    put(out, file, kLonger, 0644);
    put(out, target, kLonger, 0644);
    symlink(target.c_str(), link.c_str());
    mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3));  // what /dev/null is
    // The folder read-only, the file itself writable (its own mount).
    if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      out << "read-only folder\n";
      return;
    }
    Result<void> written = ReplaceFile(file, kShorter, {.mode = 0644});
    if (!written.ok()) out << "no fallback in a read-only folder: " << written.error() << "\n";
    if (ReadWholeFile(file) != kShorter) out << "content: " << *ReadWholeFile(file) << "\n";
    // A link is never written through, and a file that is not a regular one is left alone.
    if (ReplaceFile(link, kShorter, {}).ok()) out << "the rewrite followed a link\n";
    if (ReadWholeFile(target) != kLonger) out << "the link's target was changed\n";
    Result<void> odd = ReplaceFile(device, kShorter, {});
    if (odd.ok() || odd.error() != device + ": not a regular file") {
      out << "a device file was opened as a regular one: " << (odd.ok() ? "" : odd.error()) << "\n";
    }
  });
  EXPECT_EQ(failures, "");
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
