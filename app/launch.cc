#include "app/launch.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/base/host_os.h"
#include "core/base/port_text.h"
#include "core/system/runner.h"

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

std::optional<std::string> SystemEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

uint16_t DnsPortFrom(const EnvironmentReader& environment, bool mayBindPort53) {
  const uint16_t fallback = mayBindPort53 ? kDefaultDnsPort : kUnprivilegedDnsPort;
  auto text = environment("BRELVANE_PORT");
  if (!text) return fallback;
  return ParsePortText(*text).value_or(fallback);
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
