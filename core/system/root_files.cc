#include "core/system/root_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/files.h"
#include "core/base/system_error.h"

namespace brelvane {

namespace {

// Root's folders, or this process's own (a test's folder), writable by nobody else. A folder
// with the sticky bit (/tmp) lets others add names but not replace ours.
bool trustedFolder(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
}

// The file as it is now: missing, or a regular file (no link, no folder, no device).
Result<void> checkTarget(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return SystemError(path, errno);
  }
  if (!S_ISREG(st.st_mode)) return Fail(ErrorKind::Invalid, path + ": not a regular file");
  return Ok();
}

}  // namespace

Result<void> CheckOwnFolder(const std::string& folder) {
  if (folder.empty() || folder.front() != '/') {
    return Fail(ErrorKind::Invalid, folder + kNotAbsolutePathText);
  }
  size_t start = 0;
  for (;;) {
    // Never empty: the path starts with "/" and the next one is looked for after it.
    const size_t end = folder.find('/', start + 1);
    const std::string at = folder.substr(0, end);
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0) return SystemError(at, errno);
    if (!trustedFolder(st)) {
      return Fail(ErrorKind::Denied, at + ": not a folder that only root may change");
    }
    if (end == std::string::npos || end + 1 >= folder.size()) return Ok();
    start = end;
  }
}

Result<void> MakeOwnFolder(const std::string& folder) {
  BV_RETURN_IF_ERROR(CheckOwnFolder(FolderOf(folder)));
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return SystemError(folder, errno);
  return CheckOwnFolder(folder);
}

Result<void> WriteOwnFile(const std::string& path, std::string_view content, mode_t mode) {
  const std::string folder = FolderOf(path);
  BV_RETURN_IF_ERROR(CheckOwnFolder(folder));
  BV_RETURN_IF_ERROR(checkTarget(path));
  return ReplaceFile(path, content, {.mode = mode, .ownedByWriter = true});
}

Result<void> RemoveOwnFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return SystemError(path, errno);
  return Ok();
}

Result<std::string> ReadOwnFile(const std::string& path, size_t maxBytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return SystemError(path, errno);
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return SystemError(path, err);
    }
    if (n == 0) break;
    content.append(buffer, size_t(n));
    if (content.size() > maxBytes) {
      close(fd);
      return Fail(ErrorKind::Invalid, path + ": too large");
    }
  }
  close(fd);
  return content;
}

}  // namespace brelvane
