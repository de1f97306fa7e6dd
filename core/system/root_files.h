// How the root side writes its own files, so that nothing root later reads or runs can be
// changed by another user: every file is written fresh (a temporary file created exclusively,
// never through a link, owned by the writing process, with a fixed mode, flushed, then renamed
// over the old one), never by reusing an existing file's owner or mode; a link or a folder where
// a file is expected is refused; and the folders are checked to belong to the writer and to be
// writable by nobody else.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace brelvane {

// Writes the file fresh as above, with ReplaceFile (core/base/files.h). A file that is a mount
// point (a container's bind-mounted resolv.conf), or one in a read-only folder, is rewritten in
// place instead: only a regular file, opened without following a link, given the fixed mode and
// the writer as owner.
Result<void> WriteOwnFile(const std::string& path, std::string_view content, mode_t mode);

// The folder and the folders above it belong to this process's user (or root) and are writable
// by nobody else; a link anywhere on the way is refused.
Result<void> CheckOwnFolder(const std::string& folder);

// Creates the folder (mode 0755) when it is missing, then checks it with CheckOwnFolder.
Result<void> MakeOwnFolder(const std::string& folder);

// Removes the file; a missing one is fine.
Result<void> RemoveOwnFile(const std::string& path);

// The file's bytes, read without following a link; at most maxBytes.
Result<std::string> ReadOwnFile(const std::string& path, size_t maxBytes);

}  // namespace brelvane
