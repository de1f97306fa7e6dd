# System tests: the real program on this machine's real tools, inside private mount, network and
# process namespaces (tests/system/netns.sh: overlays over /etc and /var, nothing reaches the
# machine's own settings). They need root; without it they are skipped (exit 77), and with
# BRELVANE_REQUIRE_ROOT_TESTS set (the test command as root) they fail instead.
if(BRELVANE_FUZZ OR NOT TARGET brelvane OR NOT TARGET e2e_seed)
  return()
endif()
find_program(BRELVANE_NODE node)
if(NOT BRELVANE_NODE)
  message(WARNING "system tests: node missing (run scripts/setup.sh); not registered")
  return()
endif()

file(GLOB brelvane_system_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/system/*.test.mjs)
foreach(file IN LISTS brelvane_system_files)
  get_filename_component(name ${file} NAME_WE)
  add_test(NAME system_${name}
           COMMAND ${PROJECT_SOURCE_DIR}/tests/system/netns.sh
                   ${BRELVANE_NODE} --test --test-reporter=spec ${file}
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/system)
  set_tests_properties(system_${name} PROPERTIES
    LABELS "integration;system"
    TIMEOUT 240
    SKIP_RETURN_CODE 77
    ENVIRONMENT "BRELVANE_BIN=$<TARGET_FILE:brelvane>;E2E_SEED=$<TARGET_FILE:e2e_seed>;BRELVANE_HELPER_DIR=$<TARGET_FILE_DIR:brelvane>;BRELVANE_SYSTEM_DEBS=/var/cache/brelvane/system-debs;BRELVANE_BUILD_DIR=${PROJECT_BINARY_DIR};BRELVANE_INSTALL_PREFIX=${CMAKE_INSTALL_PREFIX}")
endforeach()
