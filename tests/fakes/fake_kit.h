// A kit that records what the application asks of it, for tests without a display. Work for the
// main thread runs at once on the caller's thread; Quit asks shouldQuit like a real kit.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kit/kit.h"

namespace brelvane::fakes {

// Implements kit::Kit without a display. Calls that would change what the user sees append a text
// line to an event log instead, which tests read back with events().
class FakeKit final : public kit::Kit {
 public:
  std::string_view BackendName() const override { return "fake"; }
  Result<void> Run() override { return Ok(); }
  void Quit() override {
    // With no shouldQuit callback, the quit is accepted; otherwise the callback decides. Only the
    // outcome is logged, since Run returns at once and there is no loop to stop.
    const bool accepted = !settings.shouldQuit || settings.shouldQuit();
    record(accepted ? "quit accepted" : "quit refused");
  }
  // Both run the work synchronously before returning, so its effects are visible to the test as
  // soon as the call comes back.
  void PostToMain(std::function<void()> work) override { work(); }
  void RunOnMain(std::function<void()> work) override { work(); }
  Result<void> CreateWindow(const kit::WindowSettings&) override { return Ok(); }
  void ShowWindow() override { record("show window"); }
  void HideWindow() override { record("hide window"); }
  void RestoreWindow() override { record("restore window"); }
  void FocusWindow() override { record("focus window"); }
  void SetApplicationMenu(const kit::Menu&) override {}
  void SetTrayIcon(std::span<const uint8_t>) override {}
  void SetTrayTooltip(std::string_view) override {}
  // For example, SetTrayLabel("3") logs "tray label 3".
  void SetTrayLabel(std::string_view text) override { record("tray label " + std::string(text)); }
  void SetTrayMenu(const kit::Menu&) override {}
  Result<void> OpenAddress(std::string_view address) override {
    record("open " + std::string(address));
    return Ok();
  }
  Result<void> SetClipboardText(std::string_view) override { return Ok(); }
  void ShowNotification(std::string_view title, std::string_view body) override {
    // Notifications go to their own list as (title, body) pairs, not to the event log.
    std::lock_guard lock(mu_);
    notifications_.emplace_back(title, body);
  }
  void SetDockIconVisible(bool visible) override { record(visible ? "dock shown" : "dock hidden"); }
  bool SessionIsEnding() const override { return sessionEnding; }

  std::vector<std::string> events() {
    // Returns a copy taken under the lock, so a test can read it while other threads keep
    // recording.
    std::lock_guard lock(mu_);
    return events_;
  }
  void clearEvents() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  std::vector<std::pair<std::string, std::string>> notifications() {
    std::lock_guard lock(mu_);
    return notifications_;
  }

  // Public so tests can set shouldQuit and sessionEnding directly; unlike the lists, these are not
  // guarded by mu_.
  kit::AppSettings settings;
  bool sessionEnding = false;

 private:
  void record(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }

  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::pair<std::string, std::string>> notifications_;
};

}  // namespace brelvane::fakes
