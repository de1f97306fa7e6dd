# The shell's side of updates: the daily check and the install with its relaunch.
brelvane_library(update_shell
  SOURCES app/update_shell.cc
  DEPS bv_update bv_engine bv_runner bv_base Threads::Threads)

brelvane_test(update_shell_test
  SOURCES tests/integration/update_shell_test.cc
  DEPS bv_update_shell bv_fakes_update bv_fakes_http bv_fake_tools
  LABEL integration)

# The whole install through the real program: a copy whose update host and key come from the
# environment runs from a bundle in a temporary folder.
if(BUILD_TESTING AND NOT BRELVANE_FUZZ)
  add_executable(brelvane_update_app tests/integration/update_app_main.cc)
  target_compile_options(brelvane_update_app PRIVATE ${BRELVANE_WARNINGS})
  target_link_libraries(brelvane_update_app PRIVATE bv_app)
endif()
brelvane_test(update_install_test
  SOURCES tests/integration/update_install_test.cc
  DEPS bv_update bv_fakes_update bv_fakes_http bv_fakes_page_client PkgConfig::CURL
       nlohmann_json::nlohmann_json
  LABEL integration
  TIMEOUT 300)
if(TARGET update_install_test)
  target_compile_definitions(update_install_test PRIVATE
    BRELVANE_UPDATE_APP="$<TARGET_FILE:brelvane_update_app>")
  add_dependencies(update_install_test brelvane_update_app)
endif()
