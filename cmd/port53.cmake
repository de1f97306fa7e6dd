# brelvane-port53: the launcher that alone carries cap_net_bind_service and starts the installed
# program with it as an ambient capability (core/system/port53_linux.h). `cmake --install` puts
# it beside the root helper, whose grant-port-53 sets the capability on that copy only.
if(NOT BRELVANE_FUZZ)
  add_executable(brelvane-port53 cmd/port53_main.cc)
  target_compile_options(brelvane-port53 PRIVATE ${BRELVANE_WARNINGS})
  target_compile_definitions(brelvane-port53 PRIVATE
    BRELVANE_INSTALLED_PROGRAM="${BRELVANE_PROGRAM_INSTALL_PATH}")
  target_link_libraries(brelvane-port53 PRIVATE bv_port53_launch)
  target_compile_definitions(brelvane-helper PRIVATE
    BRELVANE_PORT53_LAUNCHER="${BRELVANE_PORT53_INSTALL_PATH}")
  add_dependencies(brelvane brelvane-port53)
  install(TARGETS brelvane-port53 RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/brelvane)
endif()
