/*
 * Extracts a gzip-compressed tar held in memory into an existing folder through libarchive, doing
 * every write relative to folder descriptors. untar reads the headers in order and hands each one
 * to unpackEntry. unpackEntry skips unwanted types, cleans the name with cleanInside, opens the
 * chain of parent folders with openFolders, and then creates a folder, a file or a symbolic link.
 * Each folder is opened with O_NOFOLLOW starting from the root descriptor, so a later entry never
 * follows a link that an earlier one created. The first failing entry stops the unpack and leaves
 * in place whatever was already written.
 */
#include "core/update/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/system_error.h"
#include "core/base/unique_fd.h"

namespace brelvane {

namespace {

constexpr const char* kUnsafePathError = "the update contains an unsafe path: ";
constexpr const char* kUnsafeLinkError = "the update contains an unsafe link: ";
// Applied to every folder made here; the process umask still narrows it.
constexpr mode_t kFolderMode = 0755;
// Keeps the owner's rwx and the group and other r-x bits, dropping setuid, setgid, sticky and
// group or other write.
constexpr mode_t kFileModeMask = 0755;
// Size of each chunk read from libarchive.
constexpr size_t kCopyBuffer = 64 * 1024;

// Lets unique_ptr free the libarchive reader on every return path.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The name's path elements inside the target folder: empty and "." elements dropped, ".." taking
// back the one before. nullopt when a ".." would leave the folder.
std::optional<std::vector<std::string>> cleanInside(std::vector<std::string> base,
                                                    std::string_view name) {
  // Examples: "/x" gives [x], "a/./b/" gives [a, b], "a/../b" gives [b], and "../x" with an empty
  // base gives nullopt. Started from a link's parent folder, the same walk checks the link's
  // target.
  while (!name.empty()) {
    const size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (base.empty()) return std::nullopt;
      base.pop_back();
      continue;
    }
    base.emplace_back(part);
  }
  return base;
}

// Trailing slashes are stripped first, so "a/b/" gives "b", while "/" stays "/".
std::string_view lastElement(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Opens (creating where missing) each folder of `parts` below `root`, never following a link:
// a link or a file on the way fails with the unsafe-path error.
Result<UniqueFd> openFolders(int root, const std::vector<std::string>& parts, size_t count,
                             const std::string& name) {
  // Duplicated so that the returned descriptor is owned on its own and closing it never closes
  // root; unpackEntry passes a count one short, so the entry's own name is not opened here.
  UniqueFd current(::dup(root));
  if (current.get() < 0) return SystemError("open " + name, errno);
  for (size_t i = 0; i < count; i++) {
    const char* part = parts[i].c_str();
    int fd = ::openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A missing folder is made and then opened again. EEXIST from mkdirat is accepted because the
    // folder may exist by then, and the second openat still refuses a link.
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(current.get(), part, kFolderMode) != 0 && errno != EEXIST) {
        return SystemError("mkdir " + name, errno);
      }
      fd = ::openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      // O_NOFOLLOW turns a link into ELOOP and a plain file gives ENOTDIR, so both are reported as
      // an unsafe path rather than as a system error.
      if (errno == ELOOP || errno == ENOTDIR)
        return Fail(ErrorKind::Invalid, kUnsafePathError + name);
      return SystemError("open " + name, errno);
    }
    current = UniqueFd(fd);
  }
  return current;
}

Result<void> writeFile(archive* a, archive_entry* entry, int folder, const std::string& leaf,
                       const std::string& name, size_t fileCap) {
  // The declared size rejects an oversized file before anything is opened; the byte count in the
  // copy loop still applies when no size is declared or the data runs longer than declared.
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
      static_cast<uint64_t>(archive_entry_size(entry)) > fileCap) {
    return Fail(ErrorKind::Invalid, kTooLargeUpdateError);
  }
  const mode_t mode = archive_entry_perm(entry) & kFileModeMask;
  // O_NOFOLLOW refuses a link in the leaf's place, O_TRUNC empties an existing file, and mode only
  // takes effect when the file is created.
  UniqueFd file(
      ::openat(folder, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (file.get() < 0) {
    if (errno == ELOOP) return Fail(ErrorKind::Invalid, kUnsafePathError + name);
    return SystemError("open " + name, errno);
  }
  std::vector<char> buffer(kCopyBuffer);
  size_t written = 0;
  while (true) {
    const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    // Zero marks the end of this entry's data.
    if (n == 0) break;
    if (n < 0)
      return Fail(ErrorKind::Io, archive_error_string(a) ? archive_error_string(a) : "read error");
    written += static_cast<size_t>(n);
    // Checked before the chunk is written, so no more than fileCap bytes ever reach the file.
    if (written > fileCap) return Fail(ErrorKind::Invalid, kTooLargeUpdateError);
    const char* p = buffer.data();
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      const ssize_t w = ::write(file.get(), p, left);
      if (w < 0) {
        // An interrupted write is retried with the same pointer and length.
        if (errno == EINTR) continue;
        return SystemError("write " + name, errno);
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  // A failure reported by close fails the entry too.
  if (const int err = file.close(); err != 0) return SystemError("close " + name, err);
  return Ok();
}

Result<void> makeFolder(int folder, const std::string& leaf, const std::string& name) {
  // An existing folder counts as done, so an archive may list a folder after its contents. A link
  // in its place is refused, and any other kind of file fails with EEXIST.
  if (::mkdirat(folder, leaf.c_str(), kFolderMode) == 0) return Ok();
  if (errno != EEXIST) return SystemError("mkdir " + name, errno);
  struct stat st {};
  if (::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return SystemError("stat " + name, errno);
  }
  if (S_ISLNK(st.st_mode)) return Fail(ErrorKind::Invalid, kUnsafePathError + name);
  if (!S_ISDIR(st.st_mode)) return SystemError("mkdir " + name, EEXIST);
  return Ok();
}

Result<void> makeLink(archive_entry* entry, int folder, const std::vector<std::string>& parts,
                      const std::string& name) {
  const char* linkTarget = archive_entry_symlink(entry);
  const std::string_view text = linkTarget ? linkTarget : "";
  // Absolute and empty targets are refused outright.
  if (text.empty() || text.front() == '/') return Fail(ErrorKind::Invalid, kUnsafeLinkError + name);
  // The target is resolved from the link's own folder. For "a/b/l" pointing at "../../x", the walk
  // goes from [a, b] to [a], to [], to [x] and passes, while "../../../x" fails.
  std::vector<std::string> base(parts.begin(), parts.end() - 1);
  if (!cleanInside(std::move(base), text)) return Fail(ErrorKind::Invalid, kUnsafeLinkError + name);
  // The link text is stored as given, not cleaned; later entries reach nothing through it, because
  // openFolders, writeFile and makeFolder never follow links.
  if (::symlinkat(linkTarget, folder, parts.back().c_str()) != 0) {
    return SystemError("symlink " + name, errno);
  }
  return Ok();
}

Result<void> unpackEntry(archive* a, archive_entry* entry, int root, size_t fileCap) {
  const char* rawName = archive_entry_pathname(entry);
  const std::string name = rawName ? rawName : "";
  if (lastElement(name).starts_with("._")) return Ok();
  // Hard links (whatever type they report), devices, pipes and sockets are left out.
  if (archive_entry_hardlink(entry) != nullptr) return Ok();
  const mode_t type = archive_entry_filetype(entry);
  // Anything but a folder, a regular file or a symbolic link is skipped silently, not refused.
  if (type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK) return Ok();

  const std::optional<std::vector<std::string>> parts = cleanInside({}, name);
  if (!parts) return Fail(ErrorKind::Invalid, kUnsafePathError + name);
  // A name such as "/" or "./" cleans to nothing, which is accepted only as a folder entry
  // standing for the target itself.
  if (parts->empty()) {
    if (type == AE_IFDIR) return Ok();  // the target folder itself
    return Fail(ErrorKind::Invalid, kUnsafePathError + name);
  }
  // Opens every folder above the entry, making any that the archive never listed.
  Result<UniqueFd> folder = openFolders(root, *parts, parts->size() - 1, name);
  BV_RETURN_IF_ERROR(folder);
  switch (type) {
    case AE_IFDIR:
      return makeFolder(folder->get(), parts->back(), name);
    case AE_IFREG:
      return writeFile(a, entry, folder->get(), parts->back(), name, fileCap);
    default:
      return makeLink(entry, folder->get(), *parts, name);
  }
}

}  // namespace

Result<void> untar(std::string_view data, const std::string& target, size_t fileCap) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return Fail(ErrorKind::Other, "out of memory");
  // Only gzip and tar are enabled, and the filter check after opening rejects an uncompressed tar
  // as well as any other format.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK ||
      archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return Fail(ErrorKind::Invalid, "gzip: invalid header");
  }
  // Root is opened once, and every entry is reached relative to this descriptor.
  UniqueFd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return SystemError("open " + target, errno);
  while (true) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return Ok();
    // Warnings fall through and the entry is still unpacked; only worse codes stop the read.
    if (rc < ARCHIVE_WARN) {
      const char* text = archive_error_string(a.get());
      return Fail(ErrorKind::Invalid, text ? text : "the update archive is unreadable");
    }
    // The first failing entry ends the unpack, and earlier entries stay on disk.
    if (Result<void> done = unpackEntry(a.get(), entry, root.get(), fileCap); !done) return done;
  }
}

}  // namespace brelvane
