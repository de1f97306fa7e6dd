// resolv.conf as text and as a file. Protection replaces only the "nameserver" lines and keeps
// every other line (search domains, options, comments) where it stood. The file is replaced the
// way resolver libraries expect: a complete new file renamed over the old one, so a reader never
// sees half of it; where the file is a mount point (a container's bind-mounted resolv.conf) a
// rename is refused, and the content is rewritten in place instead.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace brelvane {

inline constexpr size_t kMaxResolvConfBytes = 64 * 1024;
inline constexpr const char* kResolvConfHere = "127.0.0.1";

// The addresses of the "nameserver" lines in order (the keyword at the start of the line,
// followed by a blank or tab); entries that are not IP addresses are skipped.
std::vector<std::string> ParseNameservers(std::string_view content);

// Every "nameserver" line removed and one line per server put where the first one stood (at the
// end when there was none); every other line kept byte for byte. Each line ends with "\n".
std::string ReplaceNameservers(std::string_view content, const std::vector<std::string>& servers);

// Replaces the file's content with ReplaceFile (core/base/files.h): written fresh and renamed
// over it, owned by this process, with the old file's permissions (defaultMode when there is
// none); a mount point, or a file in a read-only folder, is rewritten in place.
Result<void> ReplaceFileContent(const std::string& path, std::string_view content,
                                mode_t defaultMode = 0644);

// Whether the first nameserver is 127.0.0.1.
bool ResolvConfPointsHere(std::string_view content);

// The root side's own pointing and putting back, from checked values only. Both write through
// WriteOwnFile (root_files.h) and read without following links. `kept` is the root-owned copy of
// the bytes the pointing replaced.
// Points the file at 127.0.0.1 (its other lines kept). When the file did not point here, its
// bytes are kept first (a rewrite by a DHCP client since is what a put-back restores then).
// onlyWhileKept: only when bytes are kept, so a file already put back is never pointed again by
// the safety net's correction. True when the file was written.
Result<bool> PointResolvConfHere(const std::string& file, const std::string& kept,
                                 bool onlyWhileKept);
// While the file points here: the kept bytes back, or, with none kept, the file with `servers`
// as its nameservers. Then the kept copy is removed.
Result<void> PutResolvConfBack(const std::string& file, const std::string& kept,
                               const std::vector<std::string>& servers);

}  // namespace brelvane
