#include "app/launch.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/base/port_text.h"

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

uint16_t DnsPortFrom(const EnvironmentReader& environment) {
  auto text = environment("BRELVANE_PORT");
  if (!text) return kDefaultDnsPort;
  return ParsePortText(*text).value_or(kDefaultDnsPort);
}

Result<std::string> ConfigFolder(const EnvironmentReader& environment) {
  std::string base;
  if (auto xdg = environment("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    base = *xdg;
  } else {
    auto home = homeFolder(environment);
    if (!home) return Fail("No home folder");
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
