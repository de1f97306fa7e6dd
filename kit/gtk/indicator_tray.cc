/*
 * Keeps one application indicator, made on first use, and a GTK menu built from the last kit Menu
 * handed in. SetMenu either rebuilds the GTK tree through build or, when sameShape finds the same
 * kinds, roles and submenus, lets update change labels and sensitivity in place. A clickable item
 * carries its index path, not its action. On activation itemAt walks menu_ along that path, so a
 * click runs the action of the most recently handed menu.
 */
#include "kit/gtk/indicator_tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <functional>

#include "kit/gtk/tray_icon_file.h"

namespace brelvane::kit {
namespace {

// What a menu item's activation needs to find the item again: the tray and the item's position,
// so a menu updated in place runs its newest action.
struct ClickTarget {
  // Indexes from the top menu down: {2, 0} is the first item of the third item's submenu.
  std::vector<int> path;
  std::function<void(const std::vector<int>&)> run;
};

void onTrayItemActivate(GtkMenuItem*, gpointer data) {
  auto* target = static_cast<ClickTarget*>(data);
  target->run(target->path);
}

// GLib calls this when the activate handler is disconnected, as when its widget is destroyed with
// an old menu; the target belongs to that connection alone.
void freeClickTarget(gpointer data, GClosure*) {
  delete static_cast<ClickTarget*>(data);
}

}  // namespace

IndicatorTray::~IndicatorTray() {
  if (built_ != nullptr && built_->menu != nullptr) g_object_unref(built_->menu);
  if (indicator_ != nullptr) g_object_unref(indicator_);
}

AppIndicator* IndicatorTray::indicator() {
  if (indicator_ == nullptr) {
    indicator_ = app_indicator_new(id_.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  return indicator_;
}

std::string IndicatorTray::SetIcon(std::span<const uint8_t> png) {
  auto path = WriteTrayIcon(TrayIconFolder(), png);
  if (!path.ok()) {
    if (logLine_ != nullptr) logLine_("could not write the tray icon: " + path.error());
    return "";
  }
  const std::string& file = *path;
  // The indicator takes a theme folder and an icon name. For …/brelvane-icons/tray-<hash>.png the
  // folder is …/brelvane-icons and the name is tray-<hash>.
  const size_t slash = file.rfind('/');
  const std::string folder = file.substr(0, slash);
  std::string name = file.substr(slash + 1);
  name.resize(name.size() - 4);  // the theme name is the file's name without ".png"
  app_indicator_set_icon_theme_path(indicator(), folder.c_str());
  app_indicator_set_icon_full(indicator(), name.c_str(), id_.c_str());
  return file;
}

void IndicatorTray::SetTooltip(std::string_view text) {
  // Panels show the indicator's title as its tooltip.
  app_indicator_set_title(indicator(), std::string(text).c_str());
}

void IndicatorTray::SetLabel(std::string_view text) {
  // The check also needs indicator_ to exist, so a first call with an empty text still makes the
  // indicator.
  if (indicator_ != nullptr && label_ == text) return;
  label_ = text;
  app_indicator_set_label(indicator(), label_.c_str(), "");
}

void IndicatorTray::SetMenu(const Menu& menu) {
  // The same shape means the built widgets still line up index by index with the new items. Only
  // their texts and states change, and an open menu stays open.
  if (hasMenu_ && built_ != nullptr && sameShape(menu_, menu)) {
    menu_ = menu;
    update(*built_, menu_);
    return;
  }
  menu_ = menu;
  hasMenu_ = true;
  // The new menu is attached before the old one is released, so the indicator never holds a
  // released menu.
  std::unique_ptr<Built> old = std::move(built_);
  built_ = build(menu_, {});
  app_indicator_set_menu(indicator(), GTK_MENU(built_->menu));
  if (old != nullptr && old->menu != nullptr) g_object_unref(old->menu);
}

std::unique_ptr<IndicatorTray::Built> IndicatorTray::build(const Menu& menu,
                                                           std::vector<int> path) {
  auto built = std::make_unique<Built>();
  built->menu = gtk_menu_new();
  g_object_ref_sink(built->menu);
  const auto& items = menu.items();
  for (size_t i = 0; i < items.size(); ++i) {
    const Menu::Item& item = items[i];
    GtkWidget* widget = nullptr;
    std::unique_ptr<Built> sub;
    std::vector<int> itemPath = path;
    itemPath.push_back(static_cast<int>(i));
    switch (item.kind) {
      case Menu::Kind::kSeparator:
        widget = gtk_separator_menu_item_new();
        break;
      case Menu::Kind::kRole:
        break;  // the standard menus belong to the window's menu bar, not to the tray
      case Menu::Kind::kSubmenu:
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        if (item.submenu != nullptr) {
          sub = build(*item.submenu, itemPath);
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub->menu);
        }
        break;
      case Menu::Kind::kItem: {
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        auto* target = new ClickTarget{itemPath, [this](const std::vector<int>& at) {
                                         const Menu::Item* current = itemAt(at);
                                         if (current == nullptr || !current->onClick) return;
                                         // The action is copied before it runs. An action that
                                         // hands a new menu to SetMenu overwrites menu_, which
                                         // would otherwise destroy the function while it runs.
                                         std::function<void()> action = current->onClick;
                                         action();
                                       }};
        g_signal_connect_data(widget, "activate", G_CALLBACK(onTrayItemActivate), target,
                              &freeClickTarget, GConnectFlags(0));
        break;
      }
    }
    if (widget != nullptr) {
      // Separators stay sensitive whatever their enabled flag says.
      gtk_widget_set_sensitive(widget, item.enabled || item.kind == Menu::Kind::kSeparator);
      gtk_menu_shell_append(GTK_MENU_SHELL(built->menu), widget);
      gtk_widget_show(widget);
    }
    // A role item still pushes a null widget, so widgets and subs stay parallel to items and
    // update can index all three by one position.
    built->widgets.push_back(widget);
    built->subs.push_back(std::move(sub));
  }
  return built;
}

// Texts, enabled states and click actions are not compared: update changes the first two in place,
// and itemAt finds the action afresh at click time.
bool IndicatorTray::sameShape(const Menu& a, const Menu& b) {
  const auto& x = a.items();
  const auto& y = b.items();
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i].kind != y[i].kind) return false;
    if (x[i].kind == Menu::Kind::kRole && x[i].role != y[i].role) return false;
    if (x[i].kind == Menu::Kind::kSubmenu) {
      if ((x[i].submenu == nullptr) != (y[i].submenu == nullptr)) return false;
      if (x[i].submenu != nullptr && !sameShape(*x[i].submenu, *y[i].submenu)) return false;
    }
  }
  return true;
}

void IndicatorTray::update(Built& built, const Menu& menu) {
  const auto& items = menu.items();
  for (size_t i = 0; i < items.size() && i < built.widgets.size(); ++i) {
    GtkWidget* widget = built.widgets[i];
    const Menu::Item& item = items[i];
    // Role items have no widget, and separators have no label or state to change.
    if (widget == nullptr || item.kind == Menu::Kind::kSeparator) continue;
    const char* shown = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    if (shown == nullptr || item.text != shown) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(widget), item.text.c_str());
    }
    if (static_cast<bool>(gtk_widget_get_sensitive(widget)) != item.enabled) {
      gtk_widget_set_sensitive(widget, item.enabled);
    }
    if (built.subs[i] != nullptr && item.submenu != nullptr) update(*built.subs[i], *item.submenu);
  }
}

// Returns null for an empty path, for an index out of range, or for a path that goes on below an
// item with no submenu.
const Menu::Item* IndicatorTray::itemAt(const std::vector<int>& path) const {
  const Menu* menu = &menu_;
  const Menu::Item* item = nullptr;
  for (int index : path) {
    if (menu == nullptr || index < 0 || static_cast<size_t>(index) >= menu->items().size()) {
      return nullptr;
    }
    item = &menu->items()[index];
    menu = item->submenu.get();
  }
  return item;
}

}  // namespace brelvane::kit
