#include "core/base/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/system_error.h"

namespace brelvane {

namespace {

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void syncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

std::string FolderOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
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
  fchmod(fd, mode);
  size_t written = 0;
  while (written < content.size()) {
    ssize_t put = write(fd, content.data() + written, content.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      Error failed = SystemError("write " + temporaryPath);
      close(fd);
      unlink(temporaryPath.c_str());
      return failed;
    }
    written += static_cast<size_t>(put);
  }
  if (fsync(fd) != 0) {
    Error failed = SystemError("sync " + temporaryPath);
    close(fd);
    unlink(temporaryPath.c_str());
    return failed;
  }
  if (close(fd) != 0) {
    Error failed = SystemError("close " + temporaryPath);
    unlink(temporaryPath.c_str());
    return failed;
  }
  if (rename(temporaryPath.c_str(), path.c_str()) != 0) {
    Error failed = SystemError("rename " + temporaryPath);
    unlink(temporaryPath.c_str());
    return failed;
  }
  syncFolder(parentOf(path));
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
