// The header fields of an HTTP/1.1 request head, read one way for every local server (the block
// page and the web kit's), so that no two readers can disagree on what a request says.
//
// One field a line ("\r\n" between lines; empty lines are skipped): the name before the first
// ":", not empty and without white space, in lower case; the value trimmed of spaces and tabs. A
// field that decides access must come once: a repeated Host or Origin, or a repeat of any name in
// `single`, refuses the whole head. Another repeated field keeps its first value.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace brelvane {

using HttpFields = std::map<std::string, std::string, std::less<>>;

// `lines`: the head after the request line, without the blank line that ends it.
Result<HttpFields> ParseHttpFields(std::string_view lines,
                                   std::initializer_list<std::string_view> single = {});

}  // namespace brelvane
