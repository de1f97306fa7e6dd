/*
 * Compares dotted version texts part by part. splitDots cuts each text at every dot, partValue
 * reads each part as a clamped signed number, and NewerVersion decides at the first part that
 * differs.
 */
#include "core/base/version.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace brelvane {
namespace {

// Empty parts are kept, so "1..2" gives "1", "", "2" and "" gives one empty part; partValue reads
// each empty part as 0.
std::vector<std::string_view> splitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// A signed decimal number: optional "+" or "-", then one or more digits and nothing else.
// Anything else reads as 0; values beyond 64 bits clamp to the nearest limit.
int64_t partValue(std::string_view part) {
  bool negative = false;
  size_t i = 0;
  if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
    negative = part[0] == '-';
    i = 1;
  }
  if (i == part.size()) return 0;
  // This is 2^63, the magnitude of the int64 minimum, so a negative number can reach that minimum
  // exactly.
  constexpr uint64_t kMaxMagnitude = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < part.size(); ++i) {
    char c = part[i];
    if (c < '0' || c > '9') return 0;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiply so magnitude never wraps. After an overflow the digits are still
    // checked, so a later non-digit still makes the whole part 0.
    if (!overflow && magnitude > (kMaxMagnitude - digit) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    if (overflow || magnitude >= kMaxMagnitude) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude);
  }
  if (overflow || magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(magnitude);
}

}  // namespace

bool NewerVersion(std::string_view a, std::string_view b) {
  std::vector<std::string_view> pa = splitDots(a);
  std::vector<std::string_view> pb = splitDots(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    // A part one side lacks counts as 0, so "1.0" and "1" are equal and neither is newer. For
    // "0.4.10" against "0.4.9", the third parts give 10 > 9, so the result is true.
    int64_t x = i < pa.size() ? partValue(pa[i]) : 0;
    int64_t y = i < pb.size() ? partValue(pb[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace brelvane
