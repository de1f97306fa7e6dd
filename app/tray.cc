/*
 * Builds the menu-bar item and the application menu, and keeps the item current from a detached
 * thread. buildTray fills a shared TrayMenu whose item ids the refresh loop later edits. Each
 * round reads the engine's status and last-day counts, maps them through TrayViewFor, and applies
 * the result on the main thread through RunOnMain. The loop then waits on the process-wide
 * TrayKick, so a Signal from the pause or resume items cuts the wait short.
 */
#include "app/tray.h"

#include <chrono>
#include <memory>
#include <span>

#include "core/base/log.h"
#include "core/engine/engine.h"

// The icon's bytes and their count, declared with C linkage; TrayIconPng views them in place.
extern "C" const uint8_t brelvane_tray_icon[];
extern "C" const uint64_t brelvane_tray_icon_size;

namespace brelvane {
namespace {

constexpr auto kRefreshInterval = std::chrono::seconds(3);

// The item's menu and the positions of the entries the refresh changes.
struct TrayMenu {
  kit::Menu menu;
  kit::Menu::ItemId status = 0;
  kit::Menu::ItemId pauseShort = 0;
  kit::Menu::ItemId pauseLong = 0;
  kit::Menu::ItemId resume = 0;
};

void onNewThread(const std::function<void()>& work) {
  if (work) std::thread(work).detach();
}

}  // namespace

// Inactive wins over paused: when active is false the label is "Off" whatever the other values
// are. Example: active, not paused, 12 blocked gives label "12" and status "12 blocked today",
// with pause enabled and resume disabled.
TrayView TrayViewFor(bool active, bool paused, int64_t blockedCount,
                     std::string_view computerWord) {
  TrayView view;
  if (!active) {
    view.label = "Off";
    view.statusLine = "This " + std::string(computerWord) + " isn\u2019t protected";
  } else if (paused) {
    view.label = "Paused";
    view.statusLine = "Blocking is paused";
    view.resumeEnabled = true;
  } else {
    view.label = std::to_string(blockedCount);
    view.statusLine = view.label + " blocked today";
    view.pauseEnabled = true;
  }
  return view;
}

// The flag is set under the lock, which is released at the end of the statement before the notify,
// so a waiter between its check and its wait cannot miss it.
void TrayKick::Signal() {
  *Locked(pending_) = true;
  cv_.notify_one();
}

bool TrayKick::WaitFor(std::chrono::milliseconds timeout) {
  Locked pending(pending_);
  const bool signalled = cv_.wait_for(pending.guard(), timeout, [&] { return *pending; });
  *pending = false;
  return signalled;
}

TrayKick& trayKick() {
  static TrayKick kick;
  return kick;
}

std::string_view TrayIconPng() {
  return std::string_view(reinterpret_cast<const char*>(brelvane_tray_icon),
                          brelvane_tray_icon_size);
}

void buildAppMenu(kit::Kit& kit) {
  kit::Menu menu;
  menu.AddRole(kit::MenuRole::kApplication);
  menu.AddRole(kit::MenuRole::kEdit);
  menu.AddRole(kit::MenuRole::kWindow);
  kit::Menu& help = menu.AddSubmenu("Help");
  help.AddItem("Brelvane Help", [&kit] {
    if (auto opened = kit.OpenAddress(kHelpAddress); !opened.ok()) {
      LogLine("could not open the website: " + opened.error());
    }
  });
  kit.SetApplicationMenu(menu);
}

void buildTray(kit::Kit& kit, Engine& engine, TrayActions actions) {
  // Shared with the refresh thread, which keeps the menu and its item ids alive after this
  // function returns.
  auto tray = std::make_shared<TrayMenu>();
  kit::Menu& menu = tray->menu;
  tray->status = menu.AddItem("Brelvane", nullptr);
  menu.SetEnabled(tray->status, false);
  menu.AddSeparator();
  menu.AddItem("Open Brelvane", [showMain = actions.showMain] { onNewThread(showMain); });
  // Each pause and resume signals the kick, so the menu shows the new state at once rather than up
  // to 3 s later.
  tray->pauseShort = menu.AddItem("Pause for 5 minutes", [&engine] {
    engine.Pause(5);
    trayKick().Signal();
  });
  tray->pauseLong = menu.AddItem("Pause for 1 hour", [&engine] {
    engine.Pause(60);
    trayKick().Signal();
  });
  tray->resume = menu.AddItem("Resume blocking", [&engine] {
    engine.Resume();
    trayKick().Signal();
  });
  // Resume starts disabled; the first refresh sets the real enabled states.
  menu.SetEnabled(tray->resume, false);
  menu.AddSeparator();
  menu.AddItem("Quit Brelvane", [quit = actions.quit] { onNewThread(quit); });

  const std::string_view icon = TrayIconPng();
  kit.SetTrayIcon(std::span(reinterpret_cast<const uint8_t*>(icon.data()), icon.size()));
  kit.SetTrayTooltip("Brelvane");
  kit.SetTrayMenu(menu);

  std::thread([&kit, &engine, tray] {
    for (;;) {
      const Status status = engine.Status();
      auto counts = engine.reports().LastDayCounts();
      // A failed count read shows as zero rather than skipping the refresh.
      const int64_t blocked = counts.ok() ? counts->Blocked : 0;
      const TrayView view = TrayViewFor(status.Protection.Active, status.PausedUntil.has_value(),
                                        blocked, status.ComputerName);
      kit.RunOnMain([&kit, &tray, &view] {
        tray->menu.SetText(tray->status, view.statusLine);
        tray->menu.SetEnabled(tray->pauseShort, view.pauseEnabled);
        tray->menu.SetEnabled(tray->pauseLong, view.pauseEnabled);
        tray->menu.SetEnabled(tray->resume, view.resumeEnabled);
        kit.SetTrayMenu(tray->menu);
        kit.SetTrayLabel(view.label);
      });
      trayKick().WaitFor(kRefreshInterval);
    }
  }).detach();
}

}  // namespace brelvane
