# The window backend: GTK 3, WebKitGTK 4.1 and the Ayatana indicator, found with pkg-config (the
# set-up script installs them). They are linked into a module of their own (brelvane-kit-gtk.so,
# beside the program in the build folder, in the libexec folder once installed) that the program
# loads only when it opens a window, so a headless run never maps them. bv_kit_gtk is the
# program's side: NewGtkKit, which loads it.
if(BRELVANE_FUZZ)
  return()
endif()

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT2GTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(AYATANA_APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)

set(brelvane_gtk_pure_sources
    kit/gtk/notification_text.cc kit/gtk/app_address.cc kit/gtk/tray_icon_file.cc)

# The parts that need no display, tested on their own.
brelvane_library(kit_gtk_text TESTING SOURCES ${brelvane_gtk_pure_sources} DEPS bv_base)

# The module links none of the program's libraries, so the few shared helpers it uses are built
# into it.
add_library(brelvane_kit_gtk MODULE
  ${brelvane_gtk_pure_sources} core/base/text.cc core/base/system_error.cc core/base/children_linux.cc
  kit/gtk/gtk_kit.cc kit/gtk/app_view.cc kit/gtk/application_menu.cc kit/gtk/indicator_tray.cc
  kit/gtk/desktop_notifier.cc kit/gtk/startup_dialog.cc)
target_include_directories(brelvane_kit_gtk PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(brelvane_kit_gtk PRIVATE ${BRELVANE_WARNINGS})
target_link_libraries(brelvane_kit_gtk PRIVATE
  PkgConfig::GTK3 PkgConfig::WEBKIT2GTK PkgConfig::AYATANA_APPINDICATOR
  nlohmann_json::nlohmann_json Threads::Threads)
set_target_properties(brelvane_kit_gtk PROPERTIES
  PREFIX "" OUTPUT_NAME brelvane-kit-gtk
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
if(NOT BRELVANE_SANITIZE AND NOT BRELVANE_TSAN)
  # Everything the module uses comes from its libraries or from the host record, never from the
  # program by symbol. (Under clang a sanitizer's runtime is linked into the program only, so a
  # sanitized module leaves its hooks to the program.)
  target_link_options(brelvane_kit_gtk PRIVATE -Wl,--no-undefined)
endif()

install(TARGETS brelvane_kit_gtk LIBRARY DESTINATION ${BRELVANE_LIBEXEC_INSTALL_DIR})

# The loader looks beside the program (the build folder), then where the install puts the module
# relative to the installed program, so a copy installed under another prefix finds it too.
brelvane_library(kit_gtk SOURCES kit/gtk/gtk_loader.cc DEPS bv_kit_base ${CMAKE_DL_LIBS})
file(RELATIVE_PATH brelvane_module_from_program ${CMAKE_INSTALL_FULL_BINDIR}
     ${BRELVANE_LIBEXEC_INSTALL_FULL_DIR})
target_compile_definitions(bv_kit_gtk PRIVATE
  BRELVANE_MODULE_FOLDER_FROM_PROGRAM="${brelvane_module_from_program}")
add_dependencies(bv_kit_gtk brelvane_kit_gtk)

brelvane_test(kit_gtk_test
  SOURCES tests/unit/notification_text_test.cc tests/unit/app_address_test.cc
          tests/unit/tray_icon_file_test.cc
  DEPS bv_kit_gtk_text
  SINGLE_THREADED)

# The smoke test of the window backend with the real program, on a private X server and session
# bus with a fake notification service. It needs the program to open its window through the kit,
# which the desktop application (bv_app) does.
if(NOT BUILD_TESTING)
  return()
endif()
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
brelvane_library(fakes_desktop TESTING
  SOURCES tests/fakes/fake_notification_service.cc tests/fakes/x_windows.cc
  DEPS PkgConfig::GIO PkgConfig::X11 Threads::Threads)
if(TARGET brelvane AND TARGET bv_app)
  add_executable(gtk_kit_smoke_test tests/integration/gtk_kit_smoke_test.cc)
  target_compile_options(gtk_kit_smoke_test PRIVATE ${BRELVANE_WARNINGS})
  target_compile_definitions(gtk_kit_smoke_test PRIVATE BRELVANE_PROGRAM="$<TARGET_FILE:brelvane>")
  target_link_libraries(gtk_kit_smoke_test PRIVATE
    bv_fakes_desktop bv_wire bv_base GTest::gtest_main)
  add_dependencies(gtk_kit_smoke_test brelvane brelvane_kit_gtk)
  add_test(NAME gtk_kit_smoke_test
           COMMAND dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24"
                   $<TARGET_FILE:gtk_kit_smoke_test>)
  set_tests_properties(gtk_kit_smoke_test PROPERTIES LABELS integration TIMEOUT 300)
endif()
