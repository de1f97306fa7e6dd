#include "app/bridge_json.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "app/bridge.h"

namespace brelvane {

Result<std::string> EncodeReply(const nlohmann::json& reply, size_t maxBytes) {
  std::string text;
  try {
    text = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail(std::string("the reply could not be encoded: ") + e.what());
  }
  if (text.size() > maxBytes) return Fail(kReplyTooLargeError);
  return text;
}

}  // namespace brelvane
