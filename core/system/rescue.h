// What the safety nets of both platforms share: the name their scripts ask the DNS server for, and
// how long the system net waits between its two probes. The macOS texts are in rescue_macos.h,
// the Linux ones in rescue_linux.h.
#pragma once

#include <cstdint>

#include "core/base/base64.h"
#include "core/system/sysdns.h"

namespace brelvane {

// The name the scripts ask the DNS server for; the DNS handler answers it itself (with a name
// error), so any answer means the server runs. The second form is the same name under .invalid.
inline constexpr const char* kHealthProbeName = "brelvane-health.local";
inline constexpr const char* kHealthProbeInvalidName = "brelvane-health.invalid";

// The system net's wait between its two probes, in seconds.
inline constexpr uint32_t kSystemRescueWaitSeconds = 20;

}  // namespace brelvane
