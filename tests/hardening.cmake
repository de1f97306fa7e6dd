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
