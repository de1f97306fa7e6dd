// The macOS safety net's texts: the user agent's script (probe, relaunch, wait, probe, restore,
// clean up once the executable is gone), the system daemon's script (probe, wait, probe,
// restore), the property list that runs a script every 30 s, and the administrator command that
// installs the daemon. Each is a pure function of its inputs, so the engine can compare it byte for
// byte with what is on disk. Every path, service name and server placed in a script goes through
// shQuote.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/system/rescue.h"
#include "core/system/sysdns.h"

namespace brelvane {

inline constexpr const char* kRescueLabel = "app.brelvane.rescue";
inline constexpr const char* kSystemRescueLabel = "app.brelvane.rescue.system";
inline constexpr const char* kSystemRescueFolder = "/Library/Application Support/Brelvane";
inline constexpr const char* kSystemRescueScriptPath =
    "/Library/Application Support/Brelvane/rescue.sh";
inline constexpr const char* kSystemRescuePlistPath =
    "/Library/LaunchDaemons/app.brelvane.rescue.system.plist";
inline constexpr const char* kSystemInstallPrompt =
    "Brelvane needs permission once more, so this computer stays online even if it stops.";

// The settings of the user script.
struct RescueConfig {
  std::string Exe;           // the running application's executable
  std::string Networksetup;  // "/usr/sbin/networksetup"
  std::string Launchctl;     // "/bin/launchctl"
  uint16_t Port = 53;        // the local DNS server's port
  uint32_t WaitSeconds = 15;
  std::string Script;   // the user script's path
  std::string Plist;    // the user agent's property list's path
  std::string Process;  // "brelvane": the name a running copy has
};

// One line per saved service that puts its servers back while its first server is 127.0.0.1.
std::string restoreLines(std::string_view quotedTool, const std::vector<Adapter>& saved);
// A loop that sets every enabled service still pointing here to automatic.
std::string fallbackRestore(std::string_view quotedTool);

std::string RescueScript(const RescueConfig& config, const std::vector<Adapter>& saved);
std::string SystemRescueScript(std::string_view exe, std::string_view tool, uint16_t port,
                               uint32_t waitSeconds, const std::vector<Adapter>& saved);

// The property list that runs "/bin/sh <script>" every 30 s under the label.
std::string labelledPlist(std::string_view label, std::string_view scriptPath);
std::string RescuePlist(std::string_view scriptPath);

// The AppleScript (for osascript -e) that writes the system script and its property list as root
// from base64 and reloads the daemon.
std::string SystemRescueInstall(std::string_view systemScript);

}  // namespace brelvane
