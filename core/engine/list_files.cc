/*
 * Keeps each list's body in folder_ as a file named after its id, such as "12.txt". Write goes
 * through a ".tmp" file beside it via WriteFileAtomically, and Remove unlinks the file and ignores
 * any failure. Sweep deletes files whose id the caller no longer knows. It reads the folder first
 * and asks for the known ids only if some file name parses as an id; a nullopt answer leaves every
 * file in place.
 */
#include "core/engine/list_files.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/files.h"

namespace brelvane {
namespace {

constexpr mode_t kListFileMode = 0644;
constexpr std::string_view kSuffix = ".txt";

// The list id a file in the lists folder is named after ("12.txt"), if it is one.
std::optional<int64_t> listIdOfFile(std::string_view fileName) {
  // "12.txt" and "+12.txt" both give 12, while ".txt", "a.txt" and "12.tmp" give nothing; the size
  // check guarantees a non-empty stem before front() is read.
  if (fileName.size() <= kSuffix.size() || !fileName.ends_with(kSuffix)) return std::nullopt;
  std::string_view stem = fileName.substr(0, fileName.size() - kSuffix.size());
  if (stem.front() == '+') stem.remove_prefix(1);
  if (stem.empty()) return std::nullopt;
  int64_t id = 0;
  auto [end, error] = std::from_chars(stem.data(), stem.data() + stem.size(), id);
  if (error != std::errc() || end != stem.data() + stem.size()) return std::nullopt;
  return id;
}

std::vector<std::string> folderEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  // An unreadable folder yields no names, so Sweep removes nothing.
  if (dir == nullptr) return names;
  while (struct dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
  closedir(dir);
  return names;
}

}  // namespace

std::string ListFiles::Path(int64_t id) const {
  return JoinPath(folder_, std::to_string(id) + std::string(kSuffix));
}

Result<void> ListFiles::Write(int64_t id, std::string_view body) const {
  const std::string path = Path(id);
  const std::string temporary = path.substr(0, path.size() - kSuffix.size()) + ".tmp";
  return WriteFileAtomically(path, temporary, body, kListFileMode);
}

void ListFiles::Remove(int64_t id) const {
  unlink(Path(id).c_str());
}

void ListFiles::Sweep(const std::function<std::optional<std::set<int64_t>>()>& knownIds) const {
  std::vector<std::pair<std::string, int64_t>> candidates;
  for (const std::string& name : folderEntries(folder_)) {
    if (std::optional<int64_t> id = listIdOfFile(name)) candidates.emplace_back(name, *id);
  }
  if (candidates.empty()) return;
  const std::optional<std::set<int64_t>> known = knownIds();
  if (!known) return;
  for (const auto& [name, id] : candidates) {
    if (!known->contains(id)) unlink(JoinPath(folder_, name).c_str());
  }
}

}  // namespace brelvane
