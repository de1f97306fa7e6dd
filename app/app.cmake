# The desktop application: start-up and lifecycle, the menu-bar item, start at login and
# notifications, on the desktop kit. The bridge (bridge.cmake) and the update shell side join it.
brelvane_embed_file(tray_icon ${PROJECT_SOURCE_DIR}/app/tray_icon.png brelvane_tray_icon)

brelvane_library(app
  SOURCES app/launch.cc app/login_item.cc app/tray.cc app/notifications.cc app/shell.cc
          app/desktop_app.cc
  DEPS bv_bridge bv_kit bv_server bv_engine bv_tray_icon bv_base)

brelvane_test(launch_test SOURCES tests/unit/launch_test.cc DEPS bv_app)
brelvane_test(login_item_test SOURCES tests/unit/login_item_test.cc DEPS bv_app)
brelvane_test(tray_test SOURCES tests/unit/tray_test.cc DEPS bv_app)
brelvane_test(notifications_test SOURCES tests/unit/notifications_test.cc DEPS bv_app)
brelvane_test(shell_test SOURCES tests/unit/shell_test.cc DEPS bv_app bv_fake_tools)
