// The desktop shell's life: showing and hiding the window (with the dock icon), the user's quit,
// start at login kept in step with protection, the start-up protection thread, and the handlers
// the kit calls (application started, a later launch, should-quit, window closing, Ctrl-C).
//
// The application lives in the menu bar: closing the window or a quit request from the window
// system only hides it. The process ends only through the menu-bar item's Quit, a later launch
// with "--quit", a successful update install (each sets allowQuit first), or the end of the
// login session (SIGTERM, SIGHUP), which leaves the DNS settings to the safety net; where no net
// watches them (Linux without a scheduler), or while a change of protection is under way (its net
// not yet in place), it quits as Quit does, restoring them first. Handlers
// called during the main thread's event handling never hide or quit themselves: they start that
// on a thread of its own and return.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/bridge.h"
#include "app/launch.h"
#include "app/login_item.h"
#include "core/update/config.h"
#include "kit/kit.h"

namespace brelvane {

class Engine;

inline constexpr const char* kUpdatesNotSetUp = kUpdatesNotSetUpError;

struct ShellOptions {
  EnvironmentReader environment = SystemEnvironment;
  LoginItemPlatform loginItem = LoginItemPlatform::System();
  // The start-up protection thread's wait between listener checks.
  std::function<void(int64_t ms)> sleep;
  // Installs the update that is ready; a success ends the process. Empty: not set up.
  std::function<Result<void>()> installUpdate;
  // The update check, run on a thread of its own once the application has started.
  std::function<void()> checkForUpdates;
};

class Shell final : public ShellHooks {
 public:
  Shell(Engine& engine, ShellOptions options = {});

  // The kit, once it exists (before any handler can run).
  void attach(kit::Kit& kit) { kit_ = &kit; }

  // ---- Operations ----
  void hideToMenuBar();
  void showMain();
  // Restores the DNS settings, allows the quit and asks the kit to quit. Never on the main thread.
  void quit();
  // macOS: start at login follows the wish, written before protection is applied. Linux: the
  // autostart entry exists only while protection is active, so only "off" acts here and
  // protectionSettled writes it once protection became active.
  void syncAutostart(bool on) override;
  void protectionSettled() override;
  Result<void> installUpdate() override;
  void refreshTray() override;
  // Called before the DNS service starts: when the start will apply protection, it shows as
  // busy from now on, so no status read before startProtection runs says "not protected".
  void holdProtectionForStart();
  // Waits for the DNS listener (at most 100 checks, 100 ms apart), then applies protection.
  void startProtection();

  // Set by quit and by a successful update install; never cleared.
  void allowQuit() { allowQuit_ = true; }
  bool quitAllowed() const { return allowQuit_.load(); }

  // ---- Handlers given to the kit ----
  void onStarted(bool background);
  void onSecondLaunch(const std::vector<std::string>& args);
  // A later launch shows the window unless it asks for an update install or a quit, or carries
  // "--background" (the start at login and the safety net's start find a copy running: it stays
  // where it is); only a launch that shows it is told where the interface is.
  static bool SecondLaunchShowsWindow(const std::vector<std::string>& args);
  bool shouldQuit();
  kit::CloseAction onClosing();
  void onInterrupt();

 private:
  void sleepMS(int64_t ms);
  void writeAutostart(bool on);
  bool autostartFollowsActive() const;
  bool startAppliesProtection() const;

  Engine& engine_;
  ShellOptions options_;
  kit::Kit* kit_ = nullptr;
  std::atomic<bool> allowQuit_{false};
  // The end of the session started the quit that restores the settings (no safety net).
  std::atomic<bool> endingRestore_{false};
};

}  // namespace brelvane
