#include "core/system/resolv_conf.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/files.h"
#include "core/base/netaddr.h"
#include "core/base/system_error.h"
#include "core/system/root_files.h"

namespace brelvane {

namespace {

// The views point into content, which must outlive them. "a\n\nb\n" gives "a", "", "b": a trailing
// newline adds no empty line.
std::vector<std::string_view> linesOf(std::string_view content) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// The text after "nameserver" and its blanks up to the next blank; nullopt for other lines.
std::optional<std::string_view> nameserverValue(std::string_view line) {
  // The keyword must be followed by a blank or tab, so "nameservers x" and a bare "nameserver" are
  // rejected.
  constexpr std::string_view kKeyword = "nameserver";
  if (!line.starts_with(kKeyword) || line.size() == kKeyword.size() ||
      !isBlank(line[kKeyword.size()])) {
    return std::nullopt;
  }
  std::string_view rest = line.substr(kKeyword.size());
  size_t start = 0;
  while (start < rest.size() && isBlank(rest[start])) start++;
  size_t end = start;
  while (end < rest.size() && !isBlank(rest[end]) && rest[end] != '\r') end++;
  return rest.substr(start, end - start);
}

}  // namespace

std::vector<std::string> ParseNameservers(std::string_view content) {
  std::vector<std::string> servers;
  for (std::string_view line : linesOf(content)) {
    std::optional<std::string_view> value = nameserverValue(line);
    // Values that IPAddr::Parse rejects, such as host names, are dropped here, though
    // ReplaceNameservers still removes those lines.
    if (value && IPAddr::Parse(*value).has_value()) servers.emplace_back(*value);
  }
  return servers;
}

std::string ReplaceNameservers(std::string_view content, const std::vector<std::string>& servers) {
  std::string out;
  bool placed = false;
  auto place = [&] {
    for (const std::string& server : servers) out += "nameserver " + server + "\n";
    placed = true;
  };
  for (std::string_view line : linesOf(content)) {
    if (nameserverValue(line)) {
      if (!placed) place();
      continue;
    }
    out += line;
    out += '\n';
  }
  if (!placed) place();
  return out;
}

Result<void> ReplaceFileContent(const std::string& path, std::string_view content,
                                mode_t defaultMode) {
  return ReplaceFile(path, content, {.mode = defaultMode, .keepOldMode = true});
}

bool ResolvConfPointsHere(std::string_view content) {
  std::vector<std::string> servers = ParseNameservers(content);
  return !servers.empty() && servers.front() == kResolvConfHere;
}

Result<bool> PointResolvConfHere(const std::string& file, const std::string& kept,
                                 bool onlyWhileKept) {
  Result<std::string> now = ReadOwnFile(file, kMaxResolvConfBytes);
  BV_RETURN_IF_ERROR(now);
  struct stat st {};
  // lstat does not follow a link, and any entry at `kept` counts as bytes being kept.
  const bool keeping = lstat(kept.c_str(), &st) == 0;
  if (onlyWhileKept && !keeping) return false;
  if (ResolvConfPointsHere(*now) && ParseNameservers(*now).size() == 1) return false;
  // What it holds now is what a put-back restores, unless it pointed here already.
  if (!ResolvConfPointsHere(*now)) {
    // `kept` is written before the file is changed, so a failure while pointing leaves the
    // original file with its copy already saved.
    BV_RETURN_IF_ERROR(MakeOwnFolder(FolderOf(kept)));
    BV_RETURN_IF_ERROR(WriteOwnFile(kept, *now, 0644));
  }
  BV_RETURN_IF_ERROR(WriteOwnFile(file, ReplaceNameservers(*now, {kResolvConfHere}), 0644));
  return true;
}

Result<void> PutResolvConfBack(const std::string& file, const std::string& kept,
                               const std::vector<std::string>& servers) {
  Result<std::string> now = ReadOwnFile(file, kMaxResolvConfBytes);
  BV_RETURN_IF_ERROR(now);
  // A file that no longer points here is left untouched, but `kept` is still deleted.
  if (ResolvConfPointsHere(*now)) {
    Result<std::string> original = ReadOwnFile(kept, kMaxResolvConfBytes);
    // A missing `kept` falls back to rebuilding from `servers`. Any other read error returns
    // before `kept` is deleted.
    if (!original && original.kind() != ErrorKind::NotFound) return Error{original.failure()};
    const std::string content = original ? *original : ReplaceNameservers(*now, servers);
    BV_RETURN_IF_ERROR(WriteOwnFile(file, content, 0644));
  }
  return RemoveOwnFile(kept);
}

}  // namespace brelvane
