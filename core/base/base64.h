// Standard base64 (with padding, no line breaks), as the safety net's texts, the root helper's
// arguments and signed update files carry bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brelvane {

// Standard base64 with padding and no line breaks.
std::string Base64(std::string_view bytes);
// The bytes of standard base64 with padding; nullopt for anything else (white space included).
std::optional<std::string> FromBase64(std::string_view text);

}  // namespace brelvane
