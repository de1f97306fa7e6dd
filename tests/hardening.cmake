# The program, the root helper and the port-53 launcher carry the hardening of
# cmake/brelvane.cmake: checked on the built files (fortified calls where the build optimises).
if(BRELVANE_FUZZ OR NOT BUILD_TESTING OR NOT TARGET brelvane-port53)
  return()
endif()
add_test(NAME hardening
         COMMAND ${PROJECT_SOURCE_DIR}/tests/check_hardening.sh
                 $<IF:${BRELVANE_FORTIFY},1,0> $<TARGET_FILE:brelvane>
                 $<TARGET_FILE:brelvane-helper> $<TARGET_FILE:brelvane-port53>)
set_tests_properties(hardening PROPERTIES LABELS integration TIMEOUT 60)

# The program's own g_module_open and g_module_open_full (cmd/gmodule_guard.cc) are exported, so
# GTK and GIO call them rather than GLib's.
add_test(NAME module_guard_exports
         COMMAND ${PROJECT_SOURCE_DIR}/tests/check_exports.sh $<TARGET_FILE:brelvane>
                 g_module_open g_module_open_full)
set_tests_properties(module_guard_exports PROPERTIES LABELS integration TIMEOUT 60)
