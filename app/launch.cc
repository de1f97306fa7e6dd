#include "app/launch.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/base/host_os.h"
#include "core/base/port_text.h"
#include "core/system/runner.h"
#include "core/update/config.h"

namespace brelvane {
namespace {

bool isSet(const EnvironmentReader& environment, const char* name) {
  auto value = environment(name);
  return value && !value->empty();
}

std::optional<std::string> homeFolder(const EnvironmentReader& environment) {
  if (auto home = environment("HOME"); home && !home->empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return std::string(pw->pw_dir);
  }
  return std::nullopt;
}

std::string badPortText(const char* variable, const std::string& value, int lowest) {
  return std::string(variable) + " is “" + value + "”, which is not a port: set it to a whole " +
         "number from " + std::to_string(lowest) + " to 65535" +
         (lowest == 0 ? " (0 for any free port)" : "") + ", or unset it.";
}

}  // namespace

LaunchFlags ParseLaunchFlags(std::span<const std::string> args) {
  LaunchFlags flags;
  for (const std::string& arg : args) {
    if (arg == "--background") flags.background = true;
    if (arg == "--quit") flags.quit = true;
    if (arg == "--remove-login-item") flags.removeLoginItem = true;
    if (arg == "--install-update") flags.installUpdate = true;
  }
  return flags;
}

Result<CommandLine> ParseCommandLine(std::span<const std::string> args) {
  static constexpr std::string_view kFlags[] = {"--background", "--quit", "--remove-login-item",
                                                "--install-update"};
  CommandLine line;
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      line.help = true;
    } else if (arg == "--version") {
      line.version = true;
    } else if (std::find(std::begin(kFlags), std::end(kFlags), arg) == std::end(kFlags)) {
      const bool option = arg.starts_with("-");
      return Fail(ErrorKind::Invalid,
                  std::string(option ? "unknown option " : "unexpected argument ") + "“" + arg +
                      "”. Try “brelvane --help”.");
    }
  }
  line.flags = ParseLaunchFlags(args);
  return line;
}

std::string UsageText() {
  return "Usage: brelvane [OPTION]...\n"
         "Blocks ads, trackers and malware for this computer by answering its DNS queries, and\n"
         "shows what it does in a window (or, without a display, on a local web page).\n"
         "\n"
         "Options:\n"
         "  --background         start without showing the window (the menu-bar item only)\n"
         "  --quit               quit the running Brelvane; it puts the DNS settings back first\n"
         "  --remove-login-item  stop Brelvane from starting at login\n"
         "  --install-update     have the running Brelvane install a downloaded update\n"
         "  -h, --help           show this help and exit\n"
         "  --version            show the version and exit\n"
         "\n"
         "Environment:\n"
         "  BRELVANE_PORT          the DNS port, 1 to 65535 (default 53, or 5553 where this user\n"
         "                         may not use port 53)\n"
         "  BRELVANE_KIT           \"gtk\" insists on the window; \"web\" serves the interface on\n"
         "                         127.0.0.1 instead (the default without a display)\n"
         "  BRELVANE_UI_PORT       the web interface's port, 0 for any free one (default: the\n"
         "                         last run's)\n"
         "  BRELVANE_PAGE_PORT     the block page's port, 0 for none (default 80 on port 53)\n"
         "  BRELVANE_NO_AUTOSETUP  when set, protection and start at login are never changed\n"
         "                         by themselves\n"
         "  BRELVANE_DEBUG         when set, debug lines are logged\n"
         "  XDG_CONFIG_HOME        the folder that holds the data folder app.brelvane.desktop\n"
         "                         (default ~/.config)\n";
}

std::string VersionText() {
  return std::string("brelvane ") + kAppVersion + "\n";
}

std::optional<std::string> SystemEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<uint16_t> DnsPortFrom(const EnvironmentReader& environment, bool mayBindPort53) {
  auto text = environment("BRELVANE_PORT");
  if (!text || text->empty()) return mayBindPort53 ? kDefaultDnsPort : kUnprivilegedDnsPort;
  std::optional<uint16_t> port = ParsePortText(*text);
  if (!port || *port == 0) return Fail(ErrorKind::Invalid, badPortText("BRELVANE_PORT", *text, 1));
  return *port;
}

Result<std::optional<uint16_t>> InterfacePortFrom(const EnvironmentReader& environment) {
  auto text = environment("BRELVANE_UI_PORT");
  if (!text || text->empty()) return std::optional<uint16_t>();
  std::optional<uint16_t> port = ParsePortText(*text);
  if (!port) return Fail(ErrorKind::Invalid, badPortText("BRELVANE_UI_PORT", *text, 0));
  return port;
}

bool MayBindPort53From(std::string_view processStatus,
                       const std::optional<std::string>& unprivilegedPortStart) {
  constexpr int kNetBindService = 10;
  constexpr std::string_view kEffective = "\nCapEff:";
  if (size_t at = processStatus.find(kEffective); at != std::string_view::npos) {
    std::string_view rest = TrimSpace(processStatus.substr(at + kEffective.size()));
    rest = rest.substr(0, rest.find('\n'));
    uint64_t bits = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), bits, 16);
    if (error == std::errc() && ((bits >> kNetBindService) & 1) != 0) return true;
  }
  if (unprivilegedPortStart) {
    std::string_view text = TrimSpace(*unprivilegedPortStart);
    unsigned start = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), start);
    if (error == std::errc() && end == text.data() + text.size() && start <= 53) return true;
  }
  return false;
}

bool MayBindPort53() {
  if constexpr (kHostOS == HostOS::MacOS) return true;
  auto read = [](const char* path) -> std::optional<std::string> {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  return MayBindPort53From(read("/proc/self/status").value_or(""),
                           read("/proc/sys/net/ipv4/ip_unprivileged_port_start"));
}

Result<std::string> ConfigFolder(const EnvironmentReader& environment) {
  std::string base;
  if (auto xdg = environment("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    base = *xdg;
  } else {
    auto home = homeFolder(environment);
    if (!home) return Fail(ErrorKind::NotFound, "No home folder");
    base = *home + "/.config";
  }
  ::mkdir(base.c_str(), 0700);
  return base;
}

Result<std::string> DataDir(const EnvironmentReader& environment) {
  auto base = ConfigFolder(environment);
  if (!base.ok()) return base;
  return *base + "/" + kAppId;
}

bool AutomaticSetupAllowed(const EnvironmentReader& environment) {
  return !isSet(environment, "BRELVANE_NO_AUTOSETUP");
}

bool DebugEnabled(const EnvironmentReader& environment) {
  return isSet(environment, "BRELVANE_DEBUG");
}

}  // namespace brelvane
