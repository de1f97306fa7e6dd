// GLib's module loading as the program's own: the program exports g_module_open and
// g_module_open_full (cmd/brelvane.cmake), and the dynamic loader looks in the program before any
// library, so GTK, GIO and the rest, loaded later by the window module, reach these. While the
// process holds sockets opened with the right to bind low ports, a module that the user's own
// files could name is refused (core/system/module_trust.h); everything else goes on to GLib's
// own functions unchanged. dlopen itself is left alone: the sanitizer runtimes intercept it.
//
// The types are GLib's, kept opaque so no GLib header is needed: GModule* and GError** are
// pointers, GModuleFlags an int-sized enumeration.
#include <dlfcn.h>

#include <string>

#include "core/base/log.h"
#include "core/system/module_trust.h"

namespace {

using OpenFn = void* (*)(const char* name, int flags);
using OpenFullFn = void* (*)(const char* name, int flags, void** error);
using QuarkFn = unsigned (*)();
using NewErrorFn = void* (*)(unsigned domain, int code, const char* message);

// GLib's functions, from libgmodule itself (the window module loads it with RTLD_LOCAL, so
// RTLD_NEXT would not find it). Whoever calls these linked libgmodule, so it is loaded by then.
struct GLibModule {
  OpenFn open = nullptr;
  OpenFullFn openFull = nullptr;  // GLib 2.70 and later
  QuarkFn errorQuark = nullptr;
  NewErrorFn newError = nullptr;  // from libglib, which libgmodule links
};

const GLibModule& glib() {
  static const GLibModule found = [] {
    GLibModule f;
    void* library = ::dlopen("libgmodule-2.0.so.0", RTLD_NOLOAD | RTLD_NOW);
    if (library == nullptr) return f;
    f.open = reinterpret_cast<OpenFn>(::dlsym(library, "g_module_open"));
    f.openFull = reinterpret_cast<OpenFullFn>(::dlsym(library, "g_module_open_full"));
    f.errorQuark = reinterpret_cast<QuarkFn>(::dlsym(library, "g_module_error_quark"));
    f.newError = reinterpret_cast<NewErrorFn>(::dlsym(library, "g_error_new_literal"));
    return f;
  }();
  return found;
}

constexpr int kModuleErrorFailed = 0;  // G_MODULE_ERROR_FAILED

// The name to hand on to GLib, or null (logged, and told through `error` where the caller asked
// for one) when the module must not load into this process.
const char* allowed(const char* name, std::string& kept, void** error) {
  if (name == nullptr || !brelvane::PrivilegedSocketsHeld()) return name;
  brelvane::Result<std::string> chosen =
      brelvane::ModuleToLoad(name, brelvane::SystemModuleFileFacts());
  if (chosen.ok()) {
    kept = std::move(*chosen);
    return kept.c_str();
  }
  const std::string why = std::string("did not load the module ") + name +
                          " while holding the sockets of the low ports: " + chosen.error();
  brelvane::LogLine(why);
  const GLibModule& g = glib();
  if (error != nullptr && g.errorQuark != nullptr && g.newError != nullptr) {
    *error = g.newError(g.errorQuark(), kModuleErrorFailed, why.c_str());
  }
  return nullptr;
}

// GLib's g_module_open calls g_module_open_full, which would reach ours again: both go straight to
// GLib's g_module_open_full where it has one.
void* openChecked(const char* name, int flags, void** error) {
  std::string kept;
  const char* named = allowed(name, kept, error);
  if (name != nullptr && named == nullptr) return nullptr;
  const GLibModule& g = glib();
  if (g.openFull != nullptr) return g.openFull(named, flags, error);
  return g.open != nullptr ? g.open(named, flags) : nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* g_module_open_full(const char* name,
                                                                           int flags,
                                                                           void** error) {
  return openChecked(name, flags, error);
}

extern "C" __attribute__((visibility("default"))) void* g_module_open(const char* name, int flags) {
  return openChecked(name, flags, nullptr);
}
