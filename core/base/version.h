// Comparison of dotted version texts ("0.4.10" against "0.4.9"), as the update check and the
// dismissal of update alerts use it. Each part reads as a signed decimal number (an optional "+"
// or "-", then digits); a missing or unreadable part counts as 0, and numbers beyond 64 bits clamp.
#pragma once

#include <string_view>

namespace brelvane {

// True when version a is newer than version b.
bool NewerVersion(std::string_view a, std::string_view b);

}  // namespace brelvane
