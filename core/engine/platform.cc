// The real behaviour of each member of the platform record.
#include "core/engine/platform.h"

#include <errno.h>
#include <ifaddrs.h>
#include <limits.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/base/files.h"
#include "core/base/system_error.h"
#include "core/lists/lists.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace brelvane {

// HOME wins when it is set and non-empty; otherwise the home folder comes from the password
// database entry of the real user id.
std::optional<std::string> Platform::SystemHomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::string(home);
  }
  struct passwd entry;
  struct passwd* found = nullptr;
  // A fixed 16 KiB buffer: an entry that does not fit makes getpwuid_r fail, which gives nullopt
  // just like a missing entry.
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

Result<std::string> Platform::SystemExecutablePath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // The first call, with no buffer, only writes the needed size into size.
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0)
    return Fail(ErrorKind::NotFound, "executable path not found");
  // The filled buffer may hold a NUL before its end, so the string is cut at the first one.
  path.resize(std::strlen(path.c_str()));
  char resolved[PATH_MAX];
  // A path that realpath cannot resolve is returned as it stands, not as an error.
  if (realpath(path.c_str(), resolved) == nullptr) return path;
  return std::string(resolved);
#else
  // After an upgrade under the running copy the kernel names the replaced file; the nets and the
  // autostart entry want the installed program, which the new package put at the same path.
  std::optional<std::string> path = RunningProgramPath("/proc/self/exe");
  if (!path) return SystemError("executable path not found");
  return *path;
#endif
}

uint32_t Platform::SystemUserId() {
  return static_cast<uint32_t>(getuid());
}

uint32_t Platform::SystemEffectiveUserId() {
  return static_cast<uint32_t>(geteuid());
}

std::vector<IPAddr> Platform::SystemOwnAddresses() {
  std::vector<IPAddr> addresses;
  struct ifaddrs* list = nullptr;
  // A failed interface listing gives an empty list, not an error.
  if (getifaddrs(&list) != 0) return addresses;
  for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    // Only IPv4 and IPv6 entries are kept; other families get length 0 and are skipped. An address
    // on several interfaces is added once for each of them.
    socklen_t length = family == AF_INET    ? sizeof(sockaddr_in)
                       : family == AF_INET6 ? sizeof(sockaddr_in6)
                                            : 0;
    if (length == 0) continue;
    if (std::optional<IPAddr> address = IPAddr::FromSockaddr(entry->ifa_addr, length)) {
      addresses.push_back(*address);
    }
  }
  freeifaddrs(list);
  return addresses;
}

Result<std::string> Platform::SystemDownload(std::stop_token stop, std::string_view url) {
  return Download(std::move(stop), url);
}

Result<void> Platform::SystemRandom(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may fill less than asked, so the loop asks again for the rest; an interrupted call
    // is retried, and an empty span returns at once.
    ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return SystemError("could not read the secure random source");
    }
    filled += static_cast<size_t>(got);
  }
  return Ok();
}

std::optional<std::string> Platform::SystemGetenv(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to an empty value gives an empty string, not nullopt.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<int64_t> Platform::SystemFileSystemBytes(const std::string& folder) {
  struct statvfs fs {};
  if (statvfs(folder.c_str(), &fs) != 0) {
    return SystemError("could not read the size of the disk that holds " + folder);
  }
  // This is the whole file system's size, not its free space: 1000 blocks of 4096 bytes give
  // 4096000.
  return static_cast<int64_t>(fs.f_blocks) * static_cast<int64_t>(fs.f_frsize);
}

}  // namespace brelvane
