// The menu-bar item and the application menu. The item shows the blocked count of the last 24
// hours (or "Paused", "Off") beside its icon, and a menu with a status line, open, pause for 5
// minutes or an hour, resume and quit. A refresh thread brings it up to date every 3 s, or at once
// when trayKick is signalled (the bridge after commands that change what it shows, the pause and
// resume items). What it shows is a pure function of the status (TrayViewFor), so the item keeps
// no state of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/guarded.h"
#include "kit/kit.h"

namespace brelvane {

class Engine;

// The menu-bar item's texts and enabled states.
struct TrayView {
  std::string label;
  std::string statusLine;
  bool pauseEnabled = false;
  bool resumeEnabled = false;

  friend bool operator==(const TrayView&, const TrayView&) = default;
};

// active: the system's DNS settings point here; paused: a pause lasts; blockedCount: blocked
// queries of the last 24 hours; computerWord: the model name, else "computer".
TrayView TrayViewFor(bool active, bool paused, int64_t blockedCount, std::string_view computerWord);

// A one-slot wake-up: Signal never waits, and several signals before a Wait count as one.
class TrayKick {
 public:
  void Signal();
  // Waits until a signal is pending (taking it) or the time passes; true when signalled.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  Guarded<bool> pending_;
  std::condition_variable cv_;  // waits on pending_'s lock
};

// The process's one wake-up signal, made before the application starts.
TrayKick& trayKick();

inline constexpr const char* kHelpAddress = "https://brelvane.app/help";

// The standard application, edit and window menus and "Help › Brelvane Help".
void buildAppMenu(kit::Kit& kit);

struct TrayActions {
  std::function<void()> showMain;  // run on a new thread by "Open Brelvane"
  std::function<void()> quit;      // run on a new thread by "Quit Brelvane"
};

// Makes the menu-bar item and starts its refresh thread, which runs until the process ends.
void buildTray(kit::Kit& kit, Engine& engine, TrayActions actions);

// The embedded 32x32 icon (PNG).
std::string_view TrayIconPng();

}  // namespace brelvane
