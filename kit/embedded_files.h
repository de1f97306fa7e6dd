// The interface files built into the program: one folder (the built interface, or the placeholder
// page until it exists) embedded at build time, each file by its path relative to that folder
// ("index.html", "assets/app.js"). Both backends serve these, "index.html" at "/". The page
// runtime and the menu-bar icon are embedded beside them.
#pragma once

#include <span>
#include <string_view>

namespace brelvane::kit {

struct EmbeddedFile {
  std::string_view path;  // relative, "/"-separated, no leading "/"
  std::string_view bytes;
  std::string_view mimeType;
};

// Every embedded interface file, in path order.
std::span<const EmbeddedFile> EmbeddedFiles();

// The file at a request path ("/" and "" give "index.html"; a leading "/" is ignored); null when
// there is none. Paths are matched exactly: no "..", no decoding.
const EmbeddedFile* FindEmbeddedFile(std::string_view requestPath);

// The MIME type for a file name by its extension; "application/octet-stream" when unknown.
std::string_view MimeTypeFor(std::string_view path);

// kit/runtime.js: the script that defines `main` in the page.
std::string_view RuntimeScript();

}  // namespace brelvane::kit
