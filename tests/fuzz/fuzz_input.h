// What the fuzz targets share: a broken promise stops the run where the fuzzer (or the corpus
// replay) sees it and keeps the input, and the input read as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brelvane::fuzz {

inline void check(bool condition) {
  if (!condition) __builtin_trap();
}

inline std::string_view inputText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace brelvane::fuzz
