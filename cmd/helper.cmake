# The administrator step's root helper and the polkit policy that names it; `cmake --install`
# puts both in place (polkit reads actions only from /usr/share/polkit-1/actions).
set(BRELVANE_POLKIT_ACTIONS_DIR "/usr/share/polkit-1/actions" CACHE PATH
    "Where polkit reads its action files")

if(NOT BRELVANE_FUZZ)
  add_executable(brelvane-helper cmd/helper_main.cc)
  target_compile_options(brelvane-helper PRIVATE ${BRELVANE_WARNINGS})
  target_compile_definitions(brelvane-helper PRIVATE
    BRELVANE_INSTALLED_PROGRAM="${BRELVANE_PROGRAM_INSTALL_PATH}")
  target_link_libraries(brelvane-helper PRIVATE bv_sysdns)

  configure_file(cmd/app.brelvane.policy.in ${CMAKE_BINARY_DIR}/app.brelvane.policy @ONLY)

  install(TARGETS brelvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS brelvane-helper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/brelvane)
  install(FILES ${CMAKE_BINARY_DIR}/app.brelvane.policy DESTINATION ${BRELVANE_POLKIT_ACTIONS_DIR})
endif()
