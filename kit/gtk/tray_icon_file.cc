/*
 * Chooses the icon folder from the environment and writes a PNG into it under a name taken from
 * the FNV-1a hash of its bytes. WriteTrayIcon first makes the folder and checks it through one
 * open descriptor. It then asks holdsBytes whether a file of that name already holds the same
 * bytes. Only when it does not is a temporary file written and renamed into place.
 */
#include "kit/gtk/tray_icon_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/base/system_error.h"
#include "core/base/unique_fd.h"

namespace brelvane::kit {
namespace {

// FNV-1a, 64 bits: enough to tell our own few icons apart.
std::string hashName(std::span<const uint8_t> bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (uint8_t b : bytes) {
    hash ^= b;
    hash *= 1099511628211ull;
  }
  // The prefix, 16 hex digits and ".png" make 25 characters, which fit the buffer with its
  // terminating NUL.
  char name[40];
  std::snprintf(name, sizeof name, "tray-%016llx.png", static_cast<unsigned long long>(hash));
  return name;
}

bool holdsBytes(int folder, const std::string& name, std::span<const uint8_t> bytes) {
  // O_NOFOLLOW refuses a symbolic link in place of the icon. Any failure here only makes the
  // caller write the file again.
  UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return false;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<size_t>(info.st_size) != bytes.size()) {
    return false;
  }
  std::string text(bytes.size(), '\0');
  size_t have = 0;
  // A read may return fewer bytes than asked. An early end or an error counts as a mismatch.
  while (have < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + have, text.size() - have);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return std::memcmp(text.data(), bytes.data(), bytes.size()) == 0;
}

}  // namespace

std::string TrayIconFolderFrom(const IconPlaces& places) {
  // Only an absolute path counts, so an empty or relative variable falls through to the next
  // place.
  if (places.xdgRuntimeDir.starts_with('/')) return places.xdgRuntimeDir + "/brelvane-icons";
  const std::string runUser = places.runUserRoot + "/" + std::to_string(places.uid);
  struct stat st {};
  // lstat does not follow a link, and a folder with any group or other permission bit is passed
  // over.
  if (::lstat(runUser.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == places.uid &&
      (st.st_mode & 0077) == 0) {
    return runUser + "/brelvane-icons";
  }
  if (places.cacheHome.starts_with('/')) return places.cacheHome + "/brelvane-icons";
  return places.home + "/.cache/brelvane-icons";
}

std::string TrayIconFolder() {
  auto variable = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : "");
  };
  return TrayIconFolderFrom(IconPlaces{variable("XDG_RUNTIME_DIR"), "/run/user",
                                       variable("XDG_CACHE_HOME"), variable("HOME"), ::geteuid()});
}

Result<std::string> WriteTrayIcon(const std::string& folder, std::span<const uint8_t> png) {
  // The cache folder may not exist yet on a new account; it is the user's own, made private.
  if (const size_t slash = folder.rfind('/'); slash != 0 && slash != std::string::npos) {
    (void)::mkdir(folder.substr(0, slash).c_str(), 0700);
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return SystemError(
        "Could not make the icon folder"
        " " +
        folder);
  }
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0)
    return SystemError(
        "Could not open the icon folder"
        " " +
        folder);
  // These checks use the opened descriptor, so they apply to the folder actually opened, not to
  // whatever the path names later.
  struct stat info {};
  if (::fstat(dir.get(), &info) != 0)
    return SystemError(
        "Could not read the icon folder"
        " " +
        folder);
  if (info.st_uid != ::geteuid())
    return Fail(ErrorKind::Denied, "The icon folder " + folder + " belongs to another user");
  if ((info.st_mode & 0077) != 0 && ::fchmod(dir.get(), 0700) != 0) {
    return SystemError(
        "Could not make the icon folder private"
        " " +
        folder);
  }

  const std::string name = hashName(png);
  const std::string path = folder + "/" + name;
  if (holdsBytes(dir.get(), name, png)) return path;

  // The process id keeps two processes that write the same icon apart. A leftover from an earlier
  // run with the same id is removed first so that O_EXCL can succeed.
  const std::string temporary = name + "." + std::to_string(::getpid()) + ".tmp";
  ::unlinkat(dir.get(), temporary.c_str(), 0);
  UniqueFd file(::openat(dir.get(), temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0)
    return SystemError(
        "Could not write the icon"
        " " +
        path);
  size_t written = 0;
  while (written < png.size()) {
    const ssize_t n = ::write(file.get(), png.data() + written, png.size() - written);
    if (n <= 0) {
      ::unlinkat(dir.get(), temporary.c_str(), 0);
      return SystemError(
          "Could not write the icon"
          " " +
          path);
    }
    written += static_cast<size_t>(n);
  }
  // The rename replaces the name in one step, so the indicator never reads a partly written icon.
  if (::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    return SystemError(
        "Could not write the icon"
        " " +
        path);
  }
  return path;
}

}  // namespace brelvane::kit
