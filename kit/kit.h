// The desktop kit: the one small interface through which the application reaches the desktop.
// It decides how the process holds a single instance (argument hand-over to the running one), how
// the one window, the application menu, the menu-bar item, notifications and the dock icon are
// driven, how work reaches the main thread, and how the page's one bound call
// `main.App.Call(command, argsText)` reaches the application.
//
// Two backends implement it: "gtk" (a GTK window with a WebKit view, kit/gtk/) and "web" (a
// headless HTTP server on 127.0.0.1 that serves the same page and writes window, tray, dock and
// notification changes to the log, kit/web/). CreateKit chooses one: BRELVANE_KIT=web|gtk, else
// gtk when a display can be opened, else web.
//
// Threads: the thread that calls CreateKit is the main thread; Run() runs the event loop on it.
// Every window, menu, tray and clipboard operation may be called from any thread: it is carried
// out on the main thread and waited for (at once when the caller is the main thread, also before
// Run() starts). ShowNotification and SetDockIconVisible never wait. Handlers given in the
// settings are called on the main thread unless said otherwise, and must return quickly: work
// that may wait (a quit that restores DNS settings, a hide requested while handling an event)
// belongs on a thread of its own. Each page call runs on a thread of its own, never on the main
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace brelvane::kit {

// The page's one bound call: the command name and the JSON text of its argument object in, the
// JSON text of the reply or an error (whose text the page shows) out. Called on a thread of the
// kit's own, one per call, possibly several at once.
using CallHandler =
    std::function<Result<std::string>(std::string_view command, std::string_view argsText)>;

// ---- Menus ----------------------------------------------------------------------------------

// A kit-provided menu, added by its role.
enum class MenuRole { kApplication, kEdit, kWindow };

// A menu as plain data. The application builds it, changes texts and enabled states, and hands it
// to the kit again (SetApplicationMenu, SetTrayMenu) to apply the change; a menu of the same shape
// is updated in place. Click actions run on the main thread.
class Menu {
 public:
  using ItemId = int;  // an item's position in items()

  enum class Kind { kItem, kSeparator, kRole, kSubmenu };

  struct Item {
    Kind kind = Kind::kItem;
    std::string text;  // the item's text, or the submenu's title
    bool enabled = true;
    std::function<void()> onClick;           // kItem only; may be empty
    MenuRole role = MenuRole::kApplication;  // kRole only
    std::shared_ptr<Menu> submenu;           // kSubmenu only
  };

  ItemId AddItem(std::string text, std::function<void()> onClick);
  void AddSeparator();
  void AddRole(MenuRole role);
  // Adds a submenu with a title and returns it for filling.
  Menu& AddSubmenu(std::string title);

  void SetEnabled(ItemId item, bool enabled);
  void SetText(ItemId item, std::string text);

  const std::vector<Item>& items() const { return items_; }

 private:
  std::vector<Item> items_;
};

// ---- Settings -------------------------------------------------------------------------------

enum class CloseAction { kClose, kCancel };

struct AppSettings {
  std::string name = "Brelvane";
  // The single-instance id: names the lock and socket in the runtime folder.
  std::string uniqueId = "app.brelvane.desktop";
  // The dock icon (taskbar presence) is hidden from the start, as for "--background".
  bool startWithoutDockIcon = false;

  CallHandler call;
  // The program's data folder: the web backend keeps its page token and port there, so that a
  // page left open gets in again after a restart. Empty: nothing is kept.
  std::string dataFolder;
  // A later launch's whole argument list (program path first) and its working folder.
  std::function<void(std::vector<std::string> args, std::string workingFolder)> onSecondLaunch;
  // Whether a later launch with this argument list opens the interface, so that it is told
  // where the interface is (Kit::InterfaceNote) and prints it. Empty: every later launch is told.
  std::function<bool(const std::vector<std::string>& args)> secondLaunchOpensInterface;
  // Asked before the application may end, whatever asked for the end (Quit(), the window
  // system, the end of the session); true lets the quit proceed. Empty: every quit proceeds.
  std::function<bool()> shouldQuit;
  // Once, when the event loop has started.
  std::function<void()> onStarted;
  // SIGINT: the user asked to quit from a terminal. Empty: treated as Quit().
  std::function<void()> onInterrupt;
};

struct WindowSettings {
  std::string name = "main";
  std::string title = "Brelvane";
  int width = 1120;
  int height = 760;
  int minWidth = 820;
  int minHeight = 560;
  bool hidden = true;  // created hidden; ShowWindow shows it
  // The user (or the window system) asks to close the window; kCancel keeps it open.
  std::function<CloseAction()> onClosing;
};

// ---- The kit --------------------------------------------------------------------------------

class Kit {
 public:
  virtual ~Kit() = default;

  // "gtk" or "web".
  virtual std::string_view BackendName() const = 0;

  // The event loop, on the main thread, until a quit is accepted (the loop returns Ok; the
  // caller ends the process) or the loop cannot run (an error).
  virtual Result<void> Run() = 0;
  // Asks the application to end: shouldQuit decides. Returns at once; never called from a
  // handler that must wait for the answer.
  virtual void Quit() = 0;

  // Queues work on the main thread without waiting; work queued in order runs in order.
  virtual void PostToMain(std::function<void()> work) = 0;
  // Runs work on the main thread and waits for it (at once on the main thread).
  virtual void RunOnMain(std::function<void()> work) = 0;

  // The one window. CreateWindow is called once, before Run().
  virtual Result<void> CreateWindow(const WindowSettings& settings) = 0;
  virtual void ShowWindow() = 0;
  virtual void HideWindow() = 0;
  virtual void RestoreWindow() = 0;  // un-minimise
  virtual void FocusWindow() = 0;

  virtual void SetApplicationMenu(const Menu& menu) = 0;

  // The menu-bar item: made by the first call of any of these.
  virtual void SetTrayIcon(std::span<const uint8_t> png) = 0;
  virtual void SetTrayTooltip(std::string_view text) = 0;
  virtual void SetTrayLabel(std::string_view text) = 0;
  virtual void SetTrayMenu(const Menu& menu) = 0;

  // Opens an address in the default browser.
  virtual Result<void> OpenAddress(std::string_view address) = 0;
  virtual Result<void> SetClipboardText(std::string_view text) = 0;

  // A desktop notification; never waits; notifications appear in the order posted.
  virtual void ShowNotification(std::string_view title, std::string_view body) = 0;
  // The dock icon (on Linux: the window's taskbar entry). On the main thread at once, otherwise
  // queued there without waiting.
  virtual void SetDockIconVisible(bool visible) = 0;
  // True while the end of the login session asks the application to end (the session manager's
  // end-of-session request, SIGTERM or SIGHUP).
  virtual bool SessionIsEnding() const = 0;

  // Where the interface is, as a line a later launch of the same user prints: the web backend's
  // address line, its secret included; empty for a window. The line only ever travels over the
  // single-instance socket, which admits this user alone.
  virtual std::string InterfaceNote() const { return {}; }
};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every thread started from it
// afterwards; the kit reads them from a signalfd. Call first in main, before any thread starts.
void BlockQuitSignals();

// Tells the user why the application cannot start, before any kit exists, where they look: in
// the window mode (chosen as CreateKit chooses) a dialog that this waits on until it is closed.
// The caller has written the text to the log already, which is all a headless run shows.
void ShowStartupFailure(std::string_view title, std::string_view text);

// Takes the single-instance lock and makes the kit. When another instance holds the lock, hands
// it `args` and the working folder, prints what it answers (its InterfaceNote) and returns a
// null kit: the caller ends with status 0.
// `args` is the whole argument list, program path first.
Result<std::unique_ptr<Kit>> CreateKit(AppSettings settings, std::vector<std::string> args);

// For a launch that only carries instructions for a running instance: hands `args` (program path
// first) to this user's running instance as CreateKit would, without taking the lock, making a
// folder or starting a backend, and prints what it answers. False when no instance runs.
Result<bool> HandToRunningInstance(const std::string& dataFolder, const std::string& uniqueId,
                                   std::vector<std::string> args);

}  // namespace brelvane::kit
