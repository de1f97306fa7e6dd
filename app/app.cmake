# The desktop application: start-up and lifecycle, the menu-bar item, start at login and
# notifications, on the desktop kit. The bridge (bridge.cmake) and the update shell side join it.
brelvane_embed_file(tray_icon ${PROJECT_SOURCE_DIR}/app/tray_icon.png brelvane_tray_icon)

brelvane_library(app
  SOURCES app/launch.cc app/login_item.cc app/tray.cc app/notifications.cc app/shell.cc
          app/desktop_app.cc app/port53_start.cc
  DEPS bv_bridge bv_update_shell bv_update bv_kit bv_server bv_engine bv_tray_icon bv_module_trust
       bv_base)

brelvane_test(launch_test SOURCES tests/unit/launch_test.cc DEPS bv_app
  SINGLE_THREADED)
brelvane_test(login_item_test SOURCES tests/unit/login_item_test.cc DEPS bv_app
  SINGLE_THREADED)
brelvane_test(tray_test SOURCES tests/unit/tray_test.cc DEPS bv_app
  SINGLE_THREADED)
brelvane_test(notifications_test SOURCES tests/unit/notifications_test.cc DEPS bv_app
  SINGLE_THREADED)
brelvane_test(shell_test SOURCES tests/unit/shell_test.cc DEPS bv_app bv_fake_tools)
brelvane_test(port53_start_test SOURCES tests/unit/port53_start_test.cc DEPS bv_app
  SINGLE_THREADED)

# The application with fake system tools, and the tests that run it as separate processes.
if(BUILD_TESTING AND NOT BRELVANE_FUZZ)
  add_executable(brelvane_fake_system tests/fakes/fake_system_main.cc)
  target_compile_options(brelvane_fake_system PRIVATE ${BRELVANE_WARNINGS})
  target_link_libraries(brelvane_fake_system PRIVATE bv_app bv_fake_tools)
endif()
brelvane_test(desktop_app_test SOURCES tests/integration/desktop_app_test.cc
  DEPS bv_fake_tools bv_fakes_page_client LABEL integration TIMEOUT 300)
if(TARGET desktop_app_test)
  add_dependencies(desktop_app_test brelvane_fake_system fake_networksetup fake_osascript
                   fake_launchctl fake_id fake_route fake_arp fake_ndp fake_system_profiler)
  set_property(TEST desktop_app_test APPEND PROPERTY ENVIRONMENT
               "BRELVANE_BINARY_DIR=${PROJECT_BINARY_DIR}")
endif()
