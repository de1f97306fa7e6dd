// The boundary between the program and its window module. GTK, WebKit and the indicator library
// cost some 45 MB of resident memory just by being loaded, so the window backend is a module of
// its own ("brelvane-kit-gtk.so" beside the program) that is loaded only when a window is wanted;
// a headless run never maps them. The module takes nothing from the program by symbol: what it
// needs of the program (the settings, the embedded files, the page runtime, the quit signals and
// the log) comes in this one record.
#pragma once

#include <string>
#include <string_view>

#include "kit/embedded_files.h"
#include "kit/kit.h"
#include "kit/quit_signals.h"

namespace brelvane::kit {

inline constexpr const char* kGtkModuleFile = "brelvane-kit-gtk.so";
inline constexpr const char* kGtkModuleEntry = "brelvane_new_gtk_kit";
// The module's second entry: shows a start that failed in a dialog and returns once it is closed;
// false when GTK cannot open a display.
inline constexpr const char* kGtkStartupFailureEntry = "brelvane_show_startup_failure";
using ShowStartupFailureEntry = bool (*)(const char* title, const char* text);

struct GtkModuleHost {
  AppSettings settings;
  const EmbeddedFile* (*findFile)(std::string_view requestPath) = nullptr;
  std::string_view runtimeScript;
  int (*openQuitSignalFd)() = nullptr;
  QuitSignal (*readQuitSignal)(int fd) = nullptr;
  void (*logLine)(std::string_view text) = nullptr;
  void (*logDebug)(std::string_view text) = nullptr;
};

// The module's one entry: the kit, or null with `error` set (GTK cannot open a display). Called
// on the main thread.
using NewGtkKitEntry = Kit* (*)(const GtkModuleHost& host, std::string& error);

}  // namespace brelvane::kit
