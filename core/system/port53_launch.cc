#include "core/system/port53_launch.h"

namespace brelvane {

namespace {

// The session's place, language, display, buses and look; nothing that names code to load.
constexpr std::string_view kKeptNames[] = {"HOME",
                                           "USER",
                                           "LOGNAME",
                                           "SHELL",
                                           "PATH",
                                           "LANG",
                                           "LANGUAGE",
                                           "TZ",
                                           "TERM",
                                           "COLORTERM",
                                           "DISPLAY",
                                           "WAYLAND_DISPLAY",
                                           "XAUTHORITY",
                                           "DESKTOP_SESSION",
                                           "DBUS_SESSION_BUS_ADDRESS",
                                           "AT_SPI_BUS_ADDRESS",
                                           "NO_AT_BRIDGE",
                                           "GTK_THEME",
                                           "GDK_BACKEND",
                                           "GDK_SCALE",
                                           "GDK_DPI_SCALE"};
// The way out to the network and the certificates to trust: data that list downloads and encrypted
// lookups read, long after the capability is gone.
constexpr std::string_view kNetworkNames[] = {
    "http_proxy",  "https_proxy", "all_proxy", "no_proxy",      "HTTP_PROXY",
    "HTTPS_PROXY", "ALL_PROXY",   "NO_PROXY",  "SSL_CERT_FILE", "SSL_CERT_DIR"};
// LC_* (locale), XDG_* (the session's folders and desktop), BRELVANE_* (the program's own).
constexpr std::string_view kKeptPrefixes[] = {"LC_", "XDG_", "BRELVANE_"};

}  // namespace

bool KeptByPort53Launcher(std::string_view entry) {
  const size_t equals = entry.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  const std::string_view name = entry.substr(0, equals);
  for (std::string_view kept : kKeptNames) {
    if (name == kept) return true;
  }
  for (std::string_view kept : kNetworkNames) {
    if (name == kept) return true;
  }
  for (std::string_view prefix : kKeptPrefixes) {
    if (name.size() > prefix.size() && name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace brelvane
