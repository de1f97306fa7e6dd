#include "core/base/files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "core/base/system_error.h"

namespace brelvane {

namespace {

void syncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Where writing a file failed: the step and the system's error number.
struct Failure {
  const char* step;
  int err;
};

constexpr const char* kRenameStep = "rename";

// Gives the open file the writer as owner (when asked) and the mode (when one is given), writes
// all of the content and flushes it to disk.
std::optional<Failure> fill(int fd, std::string_view content, std::optional<mode_t> mode,
                            bool ownedByWriter) {
  if (ownedByWriter && fchown(fd, geteuid(), getegid()) != 0) return Failure{"chown", errno};
  if (mode && fchmod(fd, *mode) != 0) return Failure{"chmod", errno};
  if (!WriteAll(fd, content)) return Failure{"write", errno};
  if (fsync(fd) != 0) return Failure{"sync", errno};
  return std::nullopt;
}

// Fills the open temporary file and closes it, renames it over path and flushes the folder, so
// the rename itself survives a crash. The temporary file is removed on failure.
std::optional<Failure> replaceWith(int fd, const std::string& temporary, const std::string& path,
                                   std::string_view content, mode_t mode, bool ownedByWriter) {
  std::optional<Failure> failed = fill(fd, content, mode, ownedByWriter);
  if (close(fd) != 0 && !failed) failed = Failure{"close", errno};
  if (!failed && rename(temporary.c_str(), path.c_str()) != 0) failed = Failure{kRenameStep, errno};
  if (failed) {
    unlink(temporary.c_str());
    return failed;
  }
  syncFolder(FolderOf(path));
  return std::nullopt;
}

// The file's content replaced where it stands, for a file that a rename cannot replace: never
// through a link, only a regular file (O_NONBLOCK: opening a FIFO does not wait for a reader).
// A file that keeps its old mode is not given one, so a writer that may write the file but does
// not own it can still change its content.
Result<void> rewriteInPlace(const std::string& path, std::string_view content, mode_t mode,
                            const ReplaceOptions& options) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return SystemError(path);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return SystemError(path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Fail(ErrorKind::Invalid, path + ": not a regular file");
  }
  std::optional<Failure> failed;
  if (ftruncate(fd, 0) != 0) failed = Failure{"truncate", errno};
  if (!failed) {
    failed = fill(fd, content, options.keepOldMode ? std::nullopt : std::optional<mode_t>(mode),
                  options.ownedByWriter);
  }
  close(fd);
  if (failed) return SystemError(path, failed->err);
  return Ok();
}

}  // namespace

const char kNotAbsolutePathText[] = ": not an absolute path";

std::string FolderOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string SiblingPath(std::string_view path, std::string_view name) {
  const size_t slash = path.rfind('/');
  std::string sibling(slash == std::string_view::npos ? std::string_view()
                                                      : path.substr(0, slash + 1));
  sibling += name;
  return sibling;
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

Result<void> MakeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(ErrorKind::Invalid, "cannot create a folder without a path");
  size_t next = 0;
  while (next != std::string::npos) {
    next = path.find('/', next + 1);
    std::string part = path.substr(0, next);
    if (part.empty() || part == "/") continue;
    if (mkdir(part.c_str(), mode) == 0) continue;
    if (errno != EEXIST) return SystemError("cannot create " + part);
    struct stat info;
    if (stat(part.c_str(), &info) != 0) return SystemError("cannot create " + part);
    if (!S_ISDIR(info.st_mode)) return SystemError("cannot create " + part, ENOTDIR);
  }
  return Ok();
}

Result<void> MakePrivateFolder(const std::string& path) {
  constexpr mode_t kPrivate = 0700;
  if (Result<void> made = MakeFolders(path, kPrivate); !made) return made;
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return SystemError("stat " + path);
  if (info.st_uid != geteuid() || (info.st_mode & 07777) == kPrivate) return Ok();
  if (chmod(path.c_str(), kPrivate) != 0) return SystemError("chmod " + path);
  return Ok();
}

std::string_view InstalledProgramPath(std::string_view kernelName) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (kernelName.ends_with(kDeleted)) kernelName.remove_suffix(kDeleted.size());
  return kernelName;
}

std::optional<std::string> RunningProgramPath(const std::string& exeLink) {
  char target[PATH_MAX];
  const ssize_t length = readlink(exeLink.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return std::nullopt;
  return std::string(InstalledProgramPath(std::string_view(target, static_cast<size_t>(length))));
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return content;
}

Result<void> WriteFileAtomically(const std::string& path, const std::string& temporaryPath,
                                 std::string_view content, mode_t mode) {
  int fd = open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return SystemError("open " + temporaryPath);
  // The mode of a file that was left behind earlier is set again.
  if (std::optional<Failure> failed = replaceWith(fd, temporaryPath, path, content, mode, false)) {
    return SystemError(std::string(failed->step) + " " + temporaryPath, failed->err);
  }
  return Ok();
}

Result<void> ReplaceFile(const std::string& path, std::string_view content,
                         const ReplaceOptions& options) {
  mode_t mode = options.mode;
  struct stat old {};
  if (options.keepOldMode && stat(path.c_str(), &old) == 0) mode = old.st_mode & 0777;

  std::string temporary = JoinPath(FolderOf(path), ".brelvane-XXXXXX");
  // mkostemp creates the name exclusively (O_EXCL), so no link or earlier file is followed.
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == EROFS) return rewriteInPlace(path, content, mode, options);
    return SystemError(path, err);
  }
  if (std::optional<Failure> failed =
          replaceWith(fd, temporary, path, content, mode, options.ownedByWriter)) {
    if (failed->step == kRenameStep && (failed->err == EBUSY || failed->err == EXDEV)) {
      return rewriteInPlace(path, content, mode, options);
    }
    return SystemError(path, failed->err);
  }
  return Ok();
}

bool PathExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

bool WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(size_t(n));
  }
  return true;
}

bool FileHolds(const std::string& path, std::string_view text) {
  std::optional<std::string> onDisk = ReadWholeFile(path);
  return onDisk && *onDisk == text;
}

}  // namespace brelvane
