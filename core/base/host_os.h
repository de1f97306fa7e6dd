// Which operating system the program serves. Both system layers are built everywhere (the macOS
// one is tested here against fake tools); the running program picks its own, and tests choose
// the other one through the records that carry this value.
#pragma once

namespace brelvane {

enum class HostOS { MacOS, Linux };

#if defined(__APPLE__)
inline constexpr HostOS kHostOS = HostOS::MacOS;
#else
inline constexpr HostOS kHostOS = HostOS::Linux;
#endif

// "macos" or "linux", as the status reports it.
constexpr const char* HostOSName(HostOS os) {
  return os == HostOS::MacOS ? "macos" : "linux";
}

}  // namespace brelvane
