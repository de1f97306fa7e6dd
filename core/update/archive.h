// Unpacking a verified update archive (gzip-compressed tar) into a folder, refusing every entry
// that would leave it. Names are cleaned as paths inside the folder ("/x" lands at "x", "../x" is
// refused); symbolic links must be relative and point inside the folder; every folder on the way
// to an entry is opened without following links, so no entry, not even one behind a link made
// earlier in the same archive, is written outside. Directories get mode 0755 and files their own
// mode masked to 0755; macOS resource-fork entries ("._name"), hard links and special files are
// skipped. Nothing is undone on an error: the caller removes the folder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/update/config.h"

namespace brelvane {

// Unpacks the archive into the existing folder `target`. A file longer than fileCap fails the
// unpack with kTooLargeUpdateError.
Result<void> untar(std::string_view data, const std::string& target,
                   size_t fileCap = kUpdateArchiveCap);

}  // namespace brelvane
