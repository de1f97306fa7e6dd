// The window's menu bar, from the kit's menu: the standard menus by role ("Brelvane" with its
// Quit, "Edit" with the page's editing commands, "Window" with Minimise and Close), submenus and
// items with click actions. Each item is an action of the application ("app.menu-<n>"); a menu
// handed again replaces the whole bar. Main thread only; click actions run there.
#pragma once

#include <gtk/gtk.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "kit/kit.h"

namespace brelvane::kit {

// What the standard items do; the kit supplies them.
struct StandardActions {
  std::function<void()> quit;                            // asks the application to end
  std::function<void()> minimise;                        // un-shown windows ignore it
  std::function<void()> close;                           // as the window's close button
  std::function<void(const char* editingCommand)> edit;  // WEBKIT_EDITING_COMMAND_*
};

class ApplicationMenu {
 public:
  ApplicationMenu(GtkApplication* application, std::string appName, StandardActions actions);
  ~ApplicationMenu();
  ApplicationMenu(const ApplicationMenu&) = delete;
  ApplicationMenu& operator=(const ApplicationMenu&) = delete;

  void Set(const Menu& menu);

 private:
  GMenu* build(const Menu& menu);
  void addStandard(GMenu* bar, MenuRole role);
  std::string addAction(std::function<void()> run, bool enabled);
  void removeActions();

  GtkApplication* const application_;
  const std::string appName_;
  const StandardActions standard_;
  std::vector<std::string> actionNames_;
  std::deque<std::function<void()>> actions_;  // stays in place while actions point at it
};

}  // namespace brelvane::kit
