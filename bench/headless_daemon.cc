// The headless DNS daemon that brelvane was before it became the desktop application: the engine
// and the DNS service alone, stopped by SIGINT or SIGTERM. bench/shell_start.sh starts it beside
// the desktop application to measure what the shell adds to start-up and memory.
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "core/base/log.h"
#include "core/base/process.h"
#include "core/base/result.h"
#include "core/engine/engine.h"
#include "core/services/server.h"

namespace {

using namespace brelvane;

constexpr const char* kAppId = "app.brelvane.desktop";
constexpr uint16_t kDefaultDnsPort = 53;

// "BRELVANE_PORT": a decimal number from 0 to 65535; anything else keeps 53.
uint16_t dnsPortFromEnvironment() {
  const char* text = std::getenv("BRELVANE_PORT");
  if (text == nullptr || *text == '\0') return kDefaultDnsPort;
  unsigned long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return kDefaultDnsPort;
    value = value * 10 + static_cast<unsigned long>(*p - '0');
    if (value > 65535) return kDefaultDnsPort;
  }
  return static_cast<uint16_t>(value);
}

std::optional<std::string> homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return std::string(pw->pw_dir);
  }
  return std::nullopt;
}

// The user's configuration folder ($XDG_CONFIG_HOME, else ~/.config) and our folder inside it.
Result<std::string> dataFolder() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    auto home = homeFolder();
    if (!home) return Fail(ErrorKind::NotFound, "No home folder");
    base = *home + "/.config";
  }
  ::mkdir(base.c_str(), 0700);
  return base + "/" + kAppId;
}

// The receive loops, up to a thousand handlers and the log writer all allocate. glibc would give
// most of them an arena of their own (up to eight per core), each keeping the memory it once
// needed; a few shared arenas keep the resident size close to what is in use. Measured under
// load, four cost no throughput (one or two do: the loops then wait for each other's arena).
constexpr int kMallocArenas = 4;

void limitMallocArenas() {
  mallopt(M_ARENA_MAX, kMallocArenas);
}

}  // namespace

int main() {
  limitMallocArenas();  // before any thread starts
  const uint16_t port = dnsPortFromEnvironment();
  auto folder = dataFolder();
  if (!folder.ok()) {
    LogPlain(folder.error());
    return 1;
  }
  RaiseOpenFileLimit();

  // Signals are taken by sigwait below, never by another thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto engine = NewEngine(*folder, port);
  if (!engine.ok()) {
    LogPlain(engine.error());
    return 1;
  }
  Engine& e = **engine;
  Logf("DNS on port %u, data in %s", static_cast<unsigned>(port), folder->c_str());

  std::stop_source stop;
  std::thread service([&] { Run(stop.get_token(), e); });

  int received = 0;
  sigwait(&signals, &received);
  Logf("stopping (signal %d)", received);
  stop.request_stop();
  service.join();
  e.protection().RestoreForQuit(/*promptAllowed=*/false);
  e.Close();
  ExitNow(0);
}
