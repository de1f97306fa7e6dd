// File handling every concern shares: joining paths, making folders, reading a file whole, and
// writing a file whole under a temporary name that is then renamed into place, so a reader
// (launchd, the next rebuild of the list index, the desktop's autostart) sees either the old
// content or the new one, never a part. Failures carry the system's text and kind
// (core/base/system_error.h).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace brelvane {

// folder + "/" + name, without doubling a trailing "/".
std::string JoinPath(std::string_view folder, std::string_view name);

// The folder holding path: the text before its last "/"; "/" for a path just under the root, "."
// for a bare name.
std::string FolderOf(std::string_view path);

// ": not an absolute path", put after a path that does not start with "/". Defined in files.cc,
// so its users do not see its length: a text of known length is built from 8-byte immediates in
// the optimised build, where lintian then reads the piece "absolut" as a misspelling.
extern const char kNotAbsolutePathText[];

// The path of name beside path, in the same folder: name alone when path has no folder.
std::string SiblingPath(std::string_view path, std::string_view name);

// The path of a running program as the kernel names it in /proc/PID/exe, without the
// " (deleted)" the kernel adds once the file was replaced or removed under it (a package upgrade
// while the program runs): the path where the program is installed, taken off once.
std::string_view InstalledProgramPath(std::string_view kernelName);

// The program a process runs: readlink of its /proc/PID/exe (or /proc/self/exe) through
// InstalledProgramPath; nullopt when the link cannot be read.
std::optional<std::string> RunningProgramPath(const std::string& exeLink);

// Creates the folder and its missing parents with the mode (less the umask).
Result<void> MakeFolders(const std::string& path, mode_t mode);

// Creates the folder (and its missing parents) for this user only (0700). An existing folder of
// this user that others may enter or read is narrowed to 0700; one of another owner is left alone.
Result<void> MakePrivateFolder(const std::string& path);

// The whole content; nullopt when the file cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path);

// Writes the content to temporaryPath (never through a link there) with the mode, flushes it to
// disk, renames it over path and flushes the folder. On failure the temporary file is removed and
// path is unchanged.
Result<void> WriteFileAtomically(const std::string& path, const std::string& temporaryPath,
                                 std::string_view content, mode_t mode);

// How ReplaceFile sets the new file's permissions and owner.
struct ReplaceOptions {
  mode_t mode = 0644;
  // The old file's permission bits (less any special bit) instead of mode, where there is an old
  // file. Never its owner: a writer as root would otherwise hand a user a file that root reads.
  bool keepOldMode = false;
  // The writer's effective user and group also where the file is rewritten in place (which
  // otherwise keeps its owner): root's own files.
  bool ownedByWriter = false;
};

// Writes the file fresh: a temporary file of a unique name, created exclusively in the same
// folder (so neither a link nor an earlier file there is followed), with the mode, flushed,
// renamed over path, and the folder flushed; a reader sees the old content or the new, never a
// part. Where a rename cannot replace the file, because it is a mount point (a container's
// bind-mounted resolv.conf: the rename gives EBUSY or EXDEV) or its folder is read-only while the
// file is not (creating the temporary file gives EROFS), the file is rewritten in place instead:
// opened without following a link, only when it is a regular file, with the mode and owner as
// above, flushed. On failure no temporary file is left; the error names path.
Result<void> ReplaceFile(const std::string& path, std::string_view content,
                         const ReplaceOptions& options);

// Whether the path can be examined (any failure counts as missing).
bool PathExists(const std::string& path);

// Writes all of content to the descriptor, again after an interruption; false on an error.
bool WriteAll(int fd, std::string_view content);

// Whether the file can be read and holds exactly the text.
bool FileHolds(const std::string& path, std::string_view text);

}  // namespace brelvane
