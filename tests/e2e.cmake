# Browser tests: the real brelvane in its web kit mode, on test ports with a data folder that
# e2e_seed fills through the store, driven by playwright-core with Debian's chromium.
if(BRELVANE_FUZZ OR BRELVANE_PLACEHOLDER_UI OR NOT BUILD_TESTING)
  return()
endif()

add_executable(e2e_seed tests/e2e/seed_main.cc)
target_compile_options(e2e_seed PRIVATE ${BRELVANE_WARNINGS})
target_link_libraries(e2e_seed PRIVATE bv_store Threads::Threads)

find_program(BRELVANE_NODE node)
find_program(BRELVANE_CHROMIUM chromium PATHS /usr/bin NO_DEFAULT_PATH)
# The program serves the interface once the desktop application (bv_app) drives the kit.
if(NOT TARGET brelvane OR NOT TARGET bv_app)
  return()
endif()
if(NOT BRELVANE_NODE OR NOT BRELVANE_CHROMIUM
   OR NOT EXISTS ${PROJECT_SOURCE_DIR}/tests/e2e/node_modules/playwright-core)
  message(FATAL_ERROR "e2e: node, /usr/bin/chromium or tests/e2e/node_modules is missing: run "
                      "scripts/setup.sh (or configure with -DBRELVANE_PLACEHOLDER_UI=ON for a "
                      "build without the interface and its tests)")
endif()

# One ctest test per file, so they run side by side; screenshots land in build/<preset>/e2e-screenshots.
file(GLOB brelvane_e2e_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/e2e/*.test.mjs)
foreach(file IN LISTS brelvane_e2e_files)
  get_filename_component(name ${file} NAME_WE)
  add_test(NAME e2e_${name}
           COMMAND ${BRELVANE_NODE} --test --test-reporter=spec ${file}
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/e2e)
  set_tests_properties(e2e_${name} PROPERTIES
    LABELS e2e
    TIMEOUT 900
    COST 100  # one to three minutes each: started before the short suites (see tests/system.cmake)
    ENVIRONMENT "BRELVANE_BIN=$<TARGET_FILE:brelvane>;BRELVANE_FAKE_SYSTEM=$<TARGET_FILE:brelvane_fake_system>;E2E_SEED=$<TARGET_FILE:e2e_seed>;E2E_OUT=${PROJECT_BINARY_DIR}/e2e-screenshots;CHROMIUM=${BRELVANE_CHROMIUM}")
endforeach()
