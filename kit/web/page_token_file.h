// The page token kept across restarts, so that a page left open in the browser gets in again when
// the program runs again (the address it printed stays the same). The token lives in one file of
// the data folder that only this user may read. A file this process cannot trust (a link, another
// owner, readable or writable by others, not a regular file) is never read: it is removed and a
// new token written in its place; so is a file whose content is no token. When no file can be
// kept, the token of this run lives in memory only and the page must be opened again after a
// restart.
#pragma once

#include <functional>
#include <string>

#include "core/base/result.h"

namespace brelvane::kit {

inline constexpr const char* kPageTokenFileName = "page-token";

// Whether the text has the form of a page token: 43 or more URL-safe base64 characters.
bool LooksLikePageToken(std::string_view text);

struct PageTokenSource {
  std::string token;
  // Why the token is not the saved one, for the log; empty when it was read or saved.
  std::string note;
};

// The saved token of the file at `path`, else a new one from `makeToken` saved there (created
// with O_EXCL and mode 0600, never through a link). Fails only when `makeToken` gives no token.
Result<PageTokenSource> LoadOrMakePageToken(const std::string& path,
                                            const std::function<std::string()>& makeToken);

}  // namespace brelvane::kit
