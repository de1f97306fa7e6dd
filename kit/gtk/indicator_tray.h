// The menu-bar item on Linux: an Ayatana application indicator (the StatusNotifierItem the
// panels show), with a label beside the icon and a GTK menu. The indicator is made on first use;
// its icon is a file in a private folder (tray_icon_file.h). A menu handed again with the same
// shape is updated in place (texts and enabled states), so an open menu is not torn down on every
// refresh. Main thread only; click actions run there.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/kit.h"

typedef struct _AppIndicator AppIndicator;

namespace brelvane::kit {

class IndicatorTray {
 public:
  using LogFn = void (*)(std::string_view text);

  IndicatorTray(std::string id, LogFn logLine) : id_(std::move(id)), logLine_(logLine) {}
  ~IndicatorTray();
  IndicatorTray(const IndicatorTray&) = delete;
  IndicatorTray& operator=(const IndicatorTray&) = delete;

  // Writes the icon file and shows it; returns the file's path (empty when it could not be
  // written, which is logged).
  std::string SetIcon(std::span<const uint8_t> png);
  void SetTooltip(std::string_view text);
  void SetLabel(std::string_view text);
  void SetMenu(const Menu& menu);

 private:
  // A built GTK menu, parallel to the kit menu it shows.
  struct Built {
    GtkWidget* menu = nullptr;
    std::vector<GtkWidget*> widgets;           // one per item
    std::vector<std::unique_ptr<Built>> subs;  // one per item; null unless a submenu
  };

  AppIndicator* indicator();
  std::unique_ptr<Built> build(const Menu& menu, std::vector<int> path);
  static bool sameShape(const Menu& a, const Menu& b);
  static void update(Built& built, const Menu& menu);
  const Menu::Item* itemAt(const std::vector<int>& path) const;

  const std::string id_;
  const LogFn logLine_;
  AppIndicator* indicator_ = nullptr;
  std::string label_;
  Menu menu_;
  bool hasMenu_ = false;
  std::unique_ptr<Built> built_;
};

}  // namespace brelvane::kit
