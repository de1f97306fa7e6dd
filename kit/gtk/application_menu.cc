/*
 * Builds the application's menu bar from a kit Menu and gives each clickable entry its own action
 * on the GtkApplication. Set first removes every action the previous build added, then build walks
 * the items recursively. Runs of items between separators become sections, and each standard role
 * expands to a fixed submenu with its shortcut keys. Each click callback is stored in the deque
 * actions_, and the action's activate handler reaches it through an ActionTarget that points into
 * that deque.
 */
#include "kit/gtk/application_menu.h"

#include <webkit2/webkit2.h>

namespace brelvane::kit {
namespace {

// Points at one element of actions_. Deque push_back never moves existing elements, so earlier
// targets stay valid as later actions are added.
struct ActionTarget {
  std::function<void()>* run;
};

void onMenuActionActivate(GSimpleAction*, GVariant*, gpointer data) {
  auto* target = static_cast<ActionTarget*>(data);
  std::function<void()> run = *target->run;  // the menu may be replaced while it runs
  if (run) run();
}

// Runs when the activate connection is destroyed, which frees the one ActionTarget allocated for
// that action in addAction.
void freeActionTarget(gpointer data, GClosure*) {
  delete static_cast<ActionTarget*>(data);
}

}  // namespace

ApplicationMenu::ApplicationMenu(GtkApplication* application, std::string appName,
                                 StandardActions actions)
    : application_(application), appName_(std::move(appName)), standard_(std::move(actions)) {}

ApplicationMenu::~ApplicationMenu() {
  removeActions();
}

void ApplicationMenu::Set(const Menu& menu) {
  removeActions();
  GMenu* bar = build(menu);
  gtk_application_set_menubar(application_, G_MENU_MODEL(bar));
  g_object_unref(bar);
}

GMenu* ApplicationMenu::build(const Menu& menu) {
  GMenu* out = g_menu_new();
  GMenu* section = g_menu_new();
  // Appends the current section only if it has items, so a leading separator or two separators in
  // a row add no empty section. For example, A, separator, separator, B gives two sections. It
  // then starts a fresh section.
  auto flush = [&] {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
      g_menu_append_section(out, nullptr, G_MENU_MODEL(section));
    }
    g_object_unref(section);
    section = g_menu_new();
  };
  for (const Menu::Item& item : menu.items()) {
    switch (item.kind) {
      case Menu::Kind::kSeparator:
        flush();
        break;
      case Menu::Kind::kRole:
        addStandard(section, item.role);
        break;
      case Menu::Kind::kSubmenu:
        // A submenu item with no menu behind it is skipped entirely, title included.
        if (item.submenu != nullptr) {
          GMenu* sub = build(*item.submenu);
          g_menu_append_submenu(section, item.text.c_str(), G_MENU_MODEL(sub));
          g_object_unref(sub);
        }
        break;
      case Menu::Kind::kItem: {
        // A disabled item still gets an action, created disabled, so it shows but cannot be
        // clicked.
        const std::string name = addAction(item.onClick, item.enabled);
        g_menu_append(section, item.text.c_str(), ("app." + name).c_str());
        break;
      }
    }
  }
  flush();
  // The final flush leaves a fresh empty section behind, which is released here.
  g_object_unref(section);
  return out;
}

void ApplicationMenu::addStandard(GMenu* bar, MenuRole role) {
  GMenu* menu = g_menu_new();
  auto add = [&](GMenu* to, const char* text, std::function<void()> run, const char* accel) {
    const std::string action = "app." + addAction(std::move(run), true);
    g_menu_append(to, text, action.c_str());
    if (accel != nullptr) {
      const char* accels[] = {accel, nullptr};
      gtk_application_set_accels_for_action(application_, action.c_str(), accels);
    }
  };
  auto edit = [this](const char* command) {
    return [this, command] {
      if (standard_.edit) standard_.edit(command);
    };
  };
  // A role outside the three cases below adds an untitled, empty submenu.
  const char* title = "";
  switch (role) {
    case MenuRole::kApplication:
      title = appName_.c_str();
      add(menu, ("Quit " + appName_).c_str(), standard_.quit, "<Primary>q");
      break;
    case MenuRole::kEdit: {
      title = "Edit";
      // The page's own keys already do these; the items only show the way.
      GMenu* history = g_menu_new();
      add(history, "Undo", edit(WEBKIT_EDITING_COMMAND_UNDO), nullptr);
      add(history, "Redo", edit(WEBKIT_EDITING_COMMAND_REDO), nullptr);
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(history));
      g_object_unref(history);
      GMenu* clipboard = g_menu_new();
      add(clipboard, "Cut", edit(WEBKIT_EDITING_COMMAND_CUT), nullptr);
      add(clipboard, "Copy", edit(WEBKIT_EDITING_COMMAND_COPY), nullptr);
      add(clipboard, "Paste", edit(WEBKIT_EDITING_COMMAND_PASTE), nullptr);
      add(clipboard, "Select All", edit(WEBKIT_EDITING_COMMAND_SELECT_ALL), nullptr);
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(clipboard));
      g_object_unref(clipboard);
      break;
    }
    case MenuRole::kWindow:
      title = "Window";
      add(menu, "Minimise", standard_.minimise, "<Primary>m");
      add(menu, "Close", standard_.close, "<Primary>w");
      break;
  }
  g_menu_append_submenu(bar, title, G_MENU_MODEL(menu));
  g_object_unref(menu);
}

std::string ApplicationMenu::addAction(std::function<void()> run, bool enabled) {
  // Names are numbered by the deque's size. Because removeActions empties it, each Set starts
  // again at "menu-0", after the old action of that name has already been removed from the
  // application.
  const std::string name = "menu-" + std::to_string(actions_.size());
  actions_.push_back(std::move(run));
  GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
  g_simple_action_set_enabled(action, enabled);
  g_signal_connect_data(action, "activate", G_CALLBACK(onMenuActionActivate),
                        new ActionTarget{&actions_.back()}, &freeActionTarget, GConnectFlags(0));
  g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action));
  g_object_unref(action);
  actionNames_.push_back(name);
  return name;
}

// Removes by name every action this menu added to the application, then drops their callbacks and
// the list of names together.
void ApplicationMenu::removeActions() {
  for (const std::string& name : actionNames_) {
    g_action_map_remove_action(G_ACTION_MAP(application_), name.c_str());
  }
  actionNames_.clear();
  actions_.clear();
}

}  // namespace brelvane::kit
