// Port numbers given as text (environment variables): unsigned decimal digits only, no sign, no
// spaces, leading zeros allowed, at most 65535. Anything else is not a port.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brelvane {

inline std::optional<uint16_t> ParsePortText(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace brelvane
