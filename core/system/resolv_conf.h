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

// The addresses of the "nameserver" lines in order (the keyword at the start of the line,
// followed by a blank or tab); entries that are not IP addresses are skipped.
std::vector<std::string> ParseNameservers(std::string_view content);

// Every "nameserver" line removed and one line per server put where the first one stood (at the
// end when there was none); every other line kept byte for byte. Each line ends with "\n".
std::string ReplaceNameservers(std::string_view content, const std::vector<std::string>& servers);

// What the administrator helper agrees to write as resolv.conf: at most kMaxResolvConfBytes,
// no NUL byte, and every "nameserver" line names an IP address.
bool ValidResolvConf(std::string_view content);

// Replaces the file's content: a temporary file in the same folder, with the old file's mode
// (defaultMode when there is none), flushed and renamed over it; when the rename is refused
// because the file is a mount point (EBUSY, EXDEV) or the folder cannot take a new file (EROFS),
// the file is rewritten in place. Errors are Denied for a permission refusal, else Io, with the
// path and the system's text.
Result<void> ReplaceFileContent(const std::string& path, std::string_view content,
                                mode_t defaultMode = 0644);

}  // namespace brelvane
