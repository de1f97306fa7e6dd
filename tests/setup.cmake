# scripts/setup.sh installs what building and running need, and the tests' tools only when asked
# (--for-tests, as scripts/test.sh does).
if(BRELVANE_FUZZ OR NOT BUILD_TESTING)
  return()
endif()
add_test(NAME setup_split COMMAND ${PROJECT_SOURCE_DIR}/tests/check_setup_split.sh)
set_tests_properties(setup_split PROPERTIES LABELS integration TIMEOUT 60)
