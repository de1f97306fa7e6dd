/*
 * Swaps bundles by two renames and restores the old bundle when the second rename fails.
 */
#include "core/update/swap.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/base/system_error.h"

namespace brelvane {

namespace {

Error renameError(const std::string& from, const std::string& to, int err) {
  return SystemError("rename " + from + " " + to, err);
}

void removeAll(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace

Result<void> ReplaceApp(const std::string& runningBundle, const std::string& newBundle) {
  const std::string old = runningBundle + ".old";
  // Any existing .old is removed first so the first rename has a free target.
  removeAll(old);
  if (std::rename(runningBundle.c_str(), old.c_str()) != 0) {
    return renameError(runningBundle, old, errno);
  }
  if (std::rename(newBundle.c_str(), runningBundle.c_str()) != 0) {
    // errno is saved before the rename back, which may overwrite it.
    const int err = errno;
    std::rename(old.c_str(), runningBundle.c_str());
    return renameError(newBundle, runningBundle, err);
  }
  removeAll(old);
  return Ok();
}

}  // namespace brelvane
