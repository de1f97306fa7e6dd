#include "app/login_item.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "app/launch.h"
#include "core/base/files.h"
#include "core/base/system_error.h"
#include "core/base/text.h"
#include "core/engine/engine.h"

namespace brelvane {
namespace {

constexpr const char* kLabel = "Brelvane";
constexpr const char* kBackgroundFlag = "--background";
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

// TryExec's value is a plain string of the desktop entry format: only the backslash and control
// characters are escaped, no quoting.
std::string tryExecValue(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// The Exec key's argument: quoted when it holds a reserved character, then escaped as a desktop
// entry string value (backslashes doubled), "%" doubled for the field codes.
std::string execArgument(std::string_view path) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  if (path.find_first_of(kReserved) == std::string_view::npos) {
    quoted = path;
  } else {
    quoted = "\"";
    for (char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += "\"";
  }
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes the text unless the file holds it already: a temporary file beside it, then a rename, so
// a failed write never leaves a half-written file in place.
Result<void> writeIfChanged(const std::string& path, const std::string& text) {
  if (ReadWholeFile(path) == text) return Ok();
  BV_RETURN_IF_ERROR(MakeFolders(FolderOf(path), kFolderMode));
  if (Result<void> written = WriteFileAtomically(path, path + ".tmp", text, kFileMode); !written) {
    return WithContext(written.failure(), "cannot write " + path);
  }
  return Ok();
}

Result<void> removeFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return SystemError("cannot remove " + path);
  }
  return Ok();
}

}  // namespace

LoginItemPlatform LoginItemPlatform::System() {
  return LoginItemPlatform{
      [] { return Platform::SystemHomeDir(); },
      [] { return ConfigFolder(SystemEnvironment); },
      [] { return Platform::SystemExecutablePath(); },
  };
}

Result<std::string> loginItemPath(const LoginItemPlatform& platform) {
  auto home = platform.homeDir();
  if (!home || home->empty()) return Fail(ErrorKind::NotFound, "cannot find the home folder");
  return *home + "/Library/LaunchAgents/" + kLabel + ".plist";
}

std::string loginItemPlist(std::string_view executablePath) {
  std::string text;
  text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text +=
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  text += "<plist version=\"1.0\">\n";
  text += "  <dict>\n";
  text += "  <key>Label</key>\n";
  text += std::string("  <string>") + kLabel + "</string>\n";
  text += "  <key>AssociatedBundleIdentifiers</key>\n";
  text += "  <array></array>\n";
  text += "  <key>ProgramArguments</key>\n";
  text += "  <array><string>" + EscapeXmlText(executablePath) + "</string><string>" +
          kBackgroundFlag + "</string></array>\n";
  text += "  <key>RunAtLoad</key>\n";
  text += "  <true/>\n";
  text += "  </dict>\n";
  text += "</plist>";
  return text;
}

Result<std::string> autostartEntryPath(const LoginItemPlatform& platform) {
  auto config = platform.configDir();
  if (!config.ok()) return config;
  return *config + "/autostart/" + kAppId + ".desktop";
}

std::string autostartEntry(std::string_view executablePath, uint16_t port) {
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Brelvane\n";
  text += "Comment=Blocks ads, trackers and malware for this computer\n";
  text += "Exec=env BRELVANE_PORT=" + std::to_string(port) + " " + execArgument(executablePath) +
          " " + kBackgroundFlag + "\n";
  // Once the program is gone (the package removed), the desktop skips the entry instead of
  // trying to start a missing program at every login.
  text += "TryExec=" + tryExecValue(executablePath) + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

Result<void> setLoginItem(bool on, const LoginItemPlatform& platform, uint16_t port) {
  const bool mac = platform.os == HostOS::MacOS;
  Result<std::string> path = mac ? loginItemPath(platform) : autostartEntryPath(platform);
  BV_RETURN_IF_ERROR(path);
  if (!on) return removeFile(*path);
  auto executable = platform.executablePath();
  if (!executable.ok()) return Fail(ErrorKind::NotFound, "cannot find executable path");
  return writeIfChanged(*path,
                        mac ? loginItemPlist(*executable) : autostartEntry(*executable, port));
}

}  // namespace brelvane
