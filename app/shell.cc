#include "app/shell.h"

#include <chrono>
#include <thread>

#include "app/tray.h"
#include "core/base/log.h"
#include "core/engine/engine.h"

namespace brelvane {
namespace {

constexpr int kListenerChecks = 100;
constexpr int64_t kListenerCheckMS = 100;

// The argument list as "[a b c]".
std::string listText(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += " ";
    out += args[i];
  }
  return out + "]";
}

// A debug line: no prefix, written only while BRELVANE_DEBUG is set (checked by the caller through
// the shell's environment seam).
void debugLine(const std::string& text) {
  LogPlain(text);
}

bool holds(const std::vector<std::string>& args, const char* flag) {
  for (const std::string& arg : args) {
    if (arg == flag) return true;
  }
  return false;
}

}  // namespace

Shell::Shell(Engine& engine, ShellOptions options)
    : engine_(engine), options_(std::move(options)) {}

void Shell::hideToMenuBar() {
  kit_->HideWindow();
  kit_->SetDockIconVisible(false);
}

void Shell::showMain() {
  kit_->SetDockIconVisible(true);
  kit_->ShowWindow();
  kit_->RestoreWindow();
  kit_->FocusWindow();
}

void Shell::quit() {
  engine_.protection().RestoreForQuit(/*promptAllowed=*/true);
  allowQuit();
  kit_->Quit();
}

void Shell::writeAutostart(bool on) {
  if (!AutomaticSetupAllowed(options_.environment)) return;
  if (auto set = setLoginItem(on, options_.loginItem, engine_.Port()); !set.ok()) {
    LogLine("could not update start at login: " + set.error());
  }
}

bool Shell::autostartFollowsActive() const {
  return options_.loginItem.os == HostOS::Linux;
}

void Shell::syncAutostart(bool on) {
  if (autostartFollowsActive() && on) return;
  writeAutostart(on);
}

void Shell::protectionSettled() {
  if (!autostartFollowsActive()) return;
  writeAutostart(engine_.Status().Protection.Active);
}

Result<void> Shell::installUpdate() {
  if (!options_.installUpdate) return Fail(ErrorKind::NotFound, kUpdatesNotSetUp);
  return options_.installUpdate();
}

void Shell::refreshTray() {
  trayKick().Signal();
}

void Shell::sleepMS(int64_t ms) {
  if (options_.sleep) {
    options_.sleep(ms);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

bool Shell::startAppliesProtection() const {
  return AutomaticSetupAllowed(options_.environment) && engine_.protection().Enabled();
}

void Shell::holdProtectionForStart() {
  if (startAppliesProtection()) engine_.protection().SetBusy(true);
}

void Shell::startProtection() {
  if (!startAppliesProtection()) return;
  syncAutostart(true);
  engine_.protection().SetBusy(true);
  for (int check = 0; check < kListenerChecks; ++check) {
    if (engine_.Status().Listening) break;
    sleepMS(kListenerCheckMS);
  }
  engine_.protection().Apply(/*promptAllowed=*/true);
  engine_.protection().SetBusy(false);
  protectionSettled();
}

void Shell::onStarted(bool background) {
  if (background) {
    hideToMenuBar();
  } else {
    showMain();
  }
  std::thread([this] { startProtection(); }).detach();
  if (options_.checkForUpdates) std::thread(options_.checkForUpdates).detach();
}

bool Shell::SecondLaunchShowsWindow(const std::vector<std::string>& args) {
  return !holds(args, "--install-update") && !holds(args, "--quit") && !holds(args, "--background");
}

void Shell::onSecondLaunch(const std::vector<std::string>& args) {
  if (DebugEnabled(options_.environment)) debugLine("second instance: " + listText(args));
  if (holds(args, "--remove-login-item")) {
    if (auto removed = setLoginItem(false, options_.loginItem, engine_.Port()); !removed.ok()) {
      LogLine("could not remove the login item: " + removed.error());
    }
  }
  if (holds(args, "--install-update")) {
    std::thread([this] {
      if (auto installed = installUpdate(); !installed.ok()) {
        LogLine("update failed: " + installed.error());
      }
    }).detach();
    return;
  }
  if (holds(args, "--quit")) {
    std::thread([this] { quit(); }).detach();
    return;
  }
  if (SecondLaunchShowsWindow(args)) showMain();
}

bool Shell::shouldQuit() {
  const bool ending = kit_->SessionIsEnding();
  const bool allowed = quitAllowed();
  if (DebugEnabled(options_.environment)) {
    debugLine(std::string("should quit? allowed=") + (allowed ? "true" : "false") +
              " session ending=" + (ending ? "true" : "false"));
  }
  if (allowed) return true;
  if (ending) {
    // The end of the session leaves the settings to the safety net; where there is none, nothing
    // else would put them back, so the quit does that first. So too while a change is under way
    // (an administrator's prompt open, the start's apply): its net is not in place yet, and the
    // quit ends the change and puts back what it did.
    const Protection protection = engine_.protection().State();
    if (!protection.NoSafetyNet && !protection.Busy) return true;
    if (!endingRestore_.exchange(true)) std::thread([this] { quit(); }).detach();
    return false;
  }
  std::thread([this] { hideToMenuBar(); }).detach();
  return false;
}

kit::CloseAction Shell::onClosing() {
  std::thread([this] { hideToMenuBar(); }).detach();
  return kit::CloseAction::kCancel;
}

void Shell::onInterrupt() {
  std::thread([this] { quit(); }).detach();
}

}  // namespace brelvane
