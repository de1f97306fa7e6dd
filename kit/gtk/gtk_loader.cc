// NewGtkKit for the program: loads the window module from the program's own folder and asks it
// for the kit. A module that cannot be loaded (not built, or the desktop libraries missing) is an
// error like a display that cannot be opened: the factory then serves the interface over HTTP.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "core/base/guarded.h"
#include "core/base/log.h"
#include "kit/backends.h"
#include "kit/gtk/gtk_module.h"

namespace brelvane::kit {
namespace {

std::string programFolder() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  const std::string program(path, static_cast<size_t>(n));
  const size_t slash = program.rfind('/');
  return slash == std::string::npos ? "." : program.substr(0, slash);
}

// Loaded once and never unloaded: GTK registers types and exit handlers that outlive a dlclose.
Result<NewGtkKitEntry> loadEntry() {
  // The entry, or why there is none: the first call decides for the whole process.
  struct Loaded {
    NewGtkKitEntry entry = nullptr;
    std::string failure;
  };
  static Guarded<Loaded> once;
  auto loaded = once.lock();
  if (loaded->entry != nullptr) return loaded->entry;
  if (!loaded->failure.empty()) return Fail(loaded->failure);
  const std::string path = programFolder() + "/" + kGtkModuleFile;
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    loaded->failure = "the window module could not be loaded: " + std::string(why ? why : path);
    return Fail(loaded->failure);
  }
  loaded->entry = reinterpret_cast<NewGtkKitEntry>(::dlsym(module, kGtkModuleEntry));
  if (loaded->entry == nullptr) {
    loaded->failure = "the window module " + path + " has no entry";
    return Fail(loaded->failure);
  }
  return loaded->entry;
}

}  // namespace

Result<std::unique_ptr<Kit>> NewGtkKit(const AppSettings& settings) {
  auto entry = loadEntry();
  BV_RETURN_IF_ERROR(entry);
  GtkModuleHost host;
  host.settings = settings;
  host.findFile = &FindEmbeddedFile;
  host.runtimeScript = RuntimeScript();
  host.openQuitSignalFd = &OpenQuitSignalFd;
  host.readQuitSignal = &ReadQuitSignal;
  host.logLine = &LogLine;
  host.logDebug = &LogDebug;
  std::string error;
  Kit* kit = (*entry)(host, error);
  if (kit == nullptr) return Fail(error.empty() ? "the window could not be made" : error);
  return std::unique_ptr<Kit>(kit);
}

}  // namespace brelvane::kit
