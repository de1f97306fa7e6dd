// Unpacks arbitrary bytes as an update archive into a fresh folder inside another one. Anything
// that appears beside the target, or a link in the target that points out of it, is a crash.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/update/archive.h"

namespace {

namespace fs = std::filesystem;

// True when the link's text, read from its own folder, stays inside root.
bool linkStaysInside(const fs::path& root, const fs::path& link) {
  std::error_code ec;
  const fs::path text = fs::read_symlink(link, ec);
  if (ec) return true;
  if (text.is_absolute()) return false;
  const fs::path resolved = (link.parent_path() / text).lexically_normal();
  const fs::path relative = resolved.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

void check(const fs::path& outer, const fs::path& target) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(outer, ec)) {
    if (e.path() != target) {
      std::fprintf(stderr, "written outside the target: %s\n", e.path().c_str());
      abort();
    }
  }
  for (auto it = fs::recursive_directory_iterator(target, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_symlink(ec) && !linkStaysInside(target, it->path())) {
      std::fprintf(stderr, "a link leads out of the target: %s\n", it->path().c_str());
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char pattern[] = "/tmp/untar-fuzz-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 0;
  const fs::path outer = pattern;
  const fs::path target = outer / "target";
  std::error_code ec;
  fs::create_directory(target, ec);
  // A small cap keeps runs quick; larger files only repeat the same path.
  (void)brelvane::untar(std::string_view(reinterpret_cast<const char*>(data), size), target,
                        1 << 20);
  check(outer, target);
  fs::remove_all(outer, ec);
  return 0;
}
