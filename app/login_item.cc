#include "app/login_item.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/launch.h"
#include "core/engine/engine.h"

namespace brelvane {
namespace {

constexpr const char* kLabel = "Brelvane";
constexpr const char* kBackgroundFlag = "--background";
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

std::string systemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

std::string escapeXml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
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

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Every missing folder of `folder` is made with `mode`.
Result<void> makeFolders(const std::string& folder, mode_t mode) {
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    const std::string part = folder.substr(0, at);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(systemError("cannot create " + part));
    }
  }
  return Ok();
}

// Writes the text unless the file holds it already: a temporary file beside it, then a rename, so
// a failed write never leaves a half-written file in place.
Result<void> writeIfChanged(const std::string& path, const std::string& text) {
  if (auto current = readFile(path); current && *current == text) return Ok();
  const std::string folder = path.substr(0, path.rfind('/'));
  if (auto made = makeFolders(folder, kFolderMode); !made.ok()) return made;
  const std::string temporary = path + ".tmp";
  int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return Fail(systemError("cannot write " + path));
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const bool ok = written == text.size() && fchmod(fd, kFileMode) == 0;
  const std::string error = ok ? "" : systemError("cannot write " + path);
  if (close(fd) != 0 || !ok) {
    unlink(temporary.c_str());
    return Fail(ok ? systemError("cannot write " + path) : error);
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    auto failed = systemError("cannot write " + path);
    unlink(temporary.c_str());
    return Fail(failed);
  }
  return Ok();
}

Result<void> removeFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(systemError("cannot remove " + path));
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
  if (!home || home->empty()) return Fail("cannot find the home folder");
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
  text += "  <array><string>" + escapeXml(executablePath) + "</string><string>" + kBackgroundFlag +
          "</string></array>\n";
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
  if (!executable.ok()) return Fail("cannot find executable path");
  return writeIfChanged(*path,
                        mac ? loginItemPlist(*executable) : autostartEntry(*executable, port));
}

}  // namespace brelvane
