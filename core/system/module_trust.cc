#include "core/system/module_trust.h"

#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <initializer_list>

namespace brelvane {

namespace {

std::atomic<bool> socketsHeld{false};

// Whether nobody but root can change what the resolved path names: the path itself (a regular
// file, or the folder when folder is true) and every folder above it.
Result<void> onlyRootCanChange(const std::string& path, bool folder, const ModuleFileFacts& facts) {
  std::string part = path;
  for (bool first = true;; first = false) {
    const std::optional<ModuleFileStatus> st = facts.status(part);
    if (!st) return Fail(ErrorKind::Denied, part + " is not there");
    const bool wantFolder = folder || !first;
    if (wantFolder ? !S_ISDIR(st->mode) : !S_ISREG(st->mode)) {
      return Fail(ErrorKind::Denied, part + (wantFolder ? " is not a folder" : " is not a file"));
    }
    if (st->owner != 0) return Fail(ErrorKind::Denied, part + " does not belong to root");
    if ((st->mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Fail(ErrorKind::Denied, part + " may be changed by users other than root");
    }
    if (part == "/") return Ok();
    const size_t slash = part.rfind('/');
    if (slash == std::string::npos) return Fail(ErrorKind::Denied, path + " is not absolute");
    part = slash == 0 ? "/" : part.substr(0, slash);
  }
}

// GLib's order: the name as given, with the library suffix, with the libtool suffix; the first
// regular file wins.
std::optional<std::string> fileGLibWouldOpen(const std::string& name,
                                             const ModuleFileFacts& facts) {
  for (const std::string& named : {name, name + ".so", name + ".la"}) {
    const std::optional<std::string> resolved = facts.resolve(named);
    if (!resolved) continue;
    const std::optional<ModuleFileStatus> st = facts.status(*resolved);
    if (st && S_ISREG(st->mode)) return *resolved;
  }
  return std::nullopt;
}

}  // namespace

void MarkPrivilegedSocketsHeld() {
  socketsHeld.store(true, std::memory_order_release);
}

bool PrivilegedSocketsHeld() {
  return socketsHeld.load(std::memory_order_acquire);
}

ModuleFileFacts SystemModuleFileFacts() {
  return {
      [](const std::string& path) -> std::optional<std::string> {
        char buffer[PATH_MAX];
        if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
        return std::string(buffer);
      },
      [](const std::string& path) -> std::optional<ModuleFileStatus> {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
        return ModuleFileStatus{st.st_uid, st.st_mode};
      },
  };
}

Result<std::string> ModuleToLoad(std::string_view name, const ModuleFileFacts& facts) {
  const std::string given(name);
  if (given.find('/') == std::string::npos) {
    // The dynamic loader looks for a bare name in the system's library folders (the port-53
    // launcher dropped LD_LIBRARY_PATH), but GLib first looks in the current folder, and reads a
    // libtool file it finds there for the library's path. Only root may add files there.
    const std::optional<std::string> here = facts.resolve(".");
    if (!here) return Fail(ErrorKind::Denied, "the current folder is not there");
    Result<void> folder = onlyRootCanChange(*here, true, facts);
    if (!folder.ok()) return Fail(ErrorKind::Denied, "the current folder: " + folder.error());
    return given;
  }
  const std::optional<std::string> file = fileGLibWouldOpen(given, facts);
  if (!file) return Fail(ErrorKind::Denied, "no such file");
  BV_RETURN_IF_ERROR(onlyRootCanChange(*file, false, facts));
  return *file;
}

}  // namespace brelvane
