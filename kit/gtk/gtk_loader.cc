// NewGtkKit for the program: loads the window module and asks it for the kit. The module lies
// beside the program in the build folder and in the libexec folder of an installed copy, found
// from the program's own path so a copy installed under any prefix finds its own module. A module
// that cannot be loaded (not built, or the desktop libraries missing) is an error like a display
// that cannot be opened: the factory then serves the interface over HTTP.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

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

// Where the module may be, in order: beside the program (the build folder), then the install
// layout's libexec folder relative to the program's folder (BRELVANE_MODULE_FOLDER_FROM_PROGRAM,
// from the build: "../libexec/brelvane" for the usual layout).
std::vector<std::string> modulePaths() {
  const std::string folder = programFolder();
  return {folder + "/" + kGtkModuleFile,
          folder + "/" BRELVANE_MODULE_FOLDER_FROM_PROGRAM "/" + kGtkModuleFile};
}

// The first module that loads; when none does, every path's reason.
Result<void*> openModule() {
  std::string reasons;
  for (const std::string& path : modulePaths()) {
    if (void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
    const char* why = ::dlerror();
    reasons += (reasons.empty() ? "" : "; ") + std::string(why != nullptr ? why : path);
  }
  return Fail(ErrorKind::NotFound, "the window module could not be loaded: " + reasons);
}

// Loaded once and never unloaded: GTK registers types and exit handlers that outlive a dlclose.
// The first call decides for the whole process.
template <typename T>
struct LoadOnce {
  T value = nullptr;
  std::string failure;
};

Result<void*> loadModule() {
  static Guarded<LoadOnce<void*>> once;
  Locked loaded(once);
  if (loaded->value != nullptr) return loaded->value;
  if (!loaded->failure.empty()) return Fail(ErrorKind::NotFound, loaded->failure);
  Result<void*> opened = openModule();
  if (!opened.ok()) {
    loaded->failure = opened.error();
    return Fail(ErrorKind::NotFound, loaded->failure);
  }
  loaded->value = *opened;
  return loaded->value;
}

Result<NewGtkKitEntry> loadEntry() {
  Result<void*> module = loadModule();
  BV_RETURN_IF_ERROR(module);
  static Guarded<LoadOnce<NewGtkKitEntry>> once;
  Locked loaded(once);
  if (loaded->value != nullptr) return loaded->value;
  if (!loaded->failure.empty()) return Fail(ErrorKind::NotFound, loaded->failure);
  loaded->value = reinterpret_cast<NewGtkKitEntry>(::dlsym(*module, kGtkModuleEntry));
  if (loaded->value == nullptr) {
    loaded->failure = std::string("the window module has no entry ") + kGtkModuleEntry;
    return Fail(ErrorKind::NotFound, loaded->failure);
  }
  return loaded->value;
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
  if (kit == nullptr)
    return Fail(ErrorKind::Other, error.empty() ? "the window could not be made" : error);
  return std::unique_ptr<Kit>(kit);
}

Result<void> ShowGtkStartupFailure(std::string_view title, std::string_view text) {
  Result<void*> module = loadModule();
  BV_RETURN_IF_ERROR(module);
  auto show = reinterpret_cast<ShowStartupFailureEntry>(::dlsym(*module, kGtkStartupFailureEntry));
  if (show == nullptr) return Fail(ErrorKind::NotFound, "the window module has no start-up dialog");
  if (!show(std::string(title).c_str(), std::string(text).c_str())) {
    return Fail(ErrorKind::Io, "GTK cannot open the display");
  }
  return Ok();
}

}  // namespace brelvane::kit
