# System tests: the real program on this machine's real tools, inside private mount, network and
# process namespaces (tests/system/netns.sh: overlays over /etc and /var, nothing reaches the
# machine's own settings). They need root; without it they are skipped (exit 77), and with
# BRELVANE_REQUIRE_ROOT_TESTS set (the test command as root) they fail instead.
if(BRELVANE_FUZZ OR NOT BUILD_TESTING OR NOT TARGET brelvane OR NOT TARGET e2e_seed)
  return()
endif()
find_program(BRELVANE_NODE node)
if(NOT BRELVANE_NODE)
  message(WARNING "system tests: node missing (run scripts/setup.sh); not registered")
  return()
endif()

# The installed layout's test asks the X server whether the installed program shows its window.
set(brelvane_window_shown "")
if(TARGET bv_fakes_desktop)
  add_executable(window_shown tests/system/window_shown_main.cc)
  target_compile_options(window_shown PRIVATE ${BRELVANE_WARNINGS})
  target_link_libraries(window_shown PRIVATE bv_fakes_desktop)
  set(brelvane_window_shown "$<TARGET_FILE:window_shown>")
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
    ENVIRONMENT "BRELVANE_BIN=$<TARGET_FILE:brelvane>;E2E_SEED=$<TARGET_FILE:e2e_seed>;BRELVANE_HELPER_DIR=$<TARGET_FILE_DIR:brelvane>;BRELVANE_SYSTEM_DEBS=/var/cache/brelvane/system-debs;BRELVANE_BUILD_DIR=${PROJECT_BINARY_DIR};BRELVANE_INSTALL_PREFIX=${CMAKE_INSTALL_PREFIX};CMAKE_COMMAND=${CMAKE_COMMAND};CPACK_COMMAND=${CMAKE_CPACK_COMMAND};WINDOW_SHOWN=${brelvane_window_shown}")
endforeach()
# Making and installing the package from the build takes longer than the others, and the
# systemd-resolved test waits out the safety nets' minute checks several times: 200-235 s on an
# idle 8-core machine, past 240 s when the machine is busy.
foreach(test system_install system_resolved)
  if(TEST ${test})
    set_tests_properties(${test} PROPERTIES TIMEOUT 480)
  endif()
endforeach()
# Without timings of an earlier run ctest starts tests in the order they were added. These spend
# a minute or more waiting (the user net's timer under systemd, the safety nets' checks), so they
# start first (with the browser suites) and their waiting overlaps the other tests.
foreach(test_cost system_user_net_systemd:160 system_resolv_conf:60 system_resolved:100
                  system_other_user:45)
  string(REPLACE ":" ";" test_cost ${test_cost})
  list(GET test_cost 0 test)
  list(GET test_cost 1 cost)
  if(TEST ${test})
    set_tests_properties(${test} PROPERTIES COST ${cost})
  endif()
endforeach()
