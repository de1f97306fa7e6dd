// The reply of a bridge call as JSON text. Encoding never throws across the bridge: text that is
// not valid UTF-8 (a stored name, say) is replaced with U+FFFD, and any other failure becomes an
// error reply. A reply larger than the limit is refused rather than handed to the page, where a
// text of that size would stall the window.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/base/result.h"

namespace brelvane {

Result<std::string> EncodeReply(const nlohmann::json& reply, size_t maxBytes);

}  // namespace brelvane
