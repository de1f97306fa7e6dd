# The interface: Vite builds frontend/ into a folder of the build tree, which kit/ embeds into the
# program. The build uses the packages that `npm ci` installed (scripts/setup.sh) and needs no
# network. Without node or the installed packages the configure step fails, unless the build asks
# for the placeholder page (BRELVANE_PLACEHOLDER_UI), which kit then embeds instead.
#
# Sets, for kit's fragment:
#   BRELVANE_UI_DIST    the built folder
#   BRELVANE_UI_TARGET  the custom target that builds it
#   BRELVANE_UI_FILES   the folder's files, relative to it (the names never change)

find_program(BRELVANE_NODE node)
set(brelvane_frontend_dir ${PROJECT_SOURCE_DIR}/frontend)
set(brelvane_vite ${brelvane_frontend_dir}/node_modules/vite/bin/vite.js)

if(BRELVANE_PLACEHOLDER_UI)
  message(STATUS "frontend: the program embeds the placeholder page (BRELVANE_PLACEHOLDER_UI)")
  return()
endif()
if(NOT BRELVANE_NODE OR NOT EXISTS ${brelvane_vite})
  message(FATAL_ERROR "frontend: node or frontend/node_modules is missing: run scripts/setup.sh "
                      "(or configure with -DBRELVANE_PLACEHOLDER_UI=ON for a build without the "
                      "interface and its tests)")
endif()

if(BUILD_TESTING AND NOT BRELVANE_FUZZ)
  add_test(NAME frontend_logic
           COMMAND ${BRELVANE_NODE} --test --test-reporter=spec test/
           WORKING_DIRECTORY ${brelvane_frontend_dir})
  set_tests_properties(frontend_logic PROPERTIES LABELS frontend TIMEOUT 120)
  # The hooks rules catch stale effect dependencies and refs touched while rendering.
  add_test(NAME frontend_lint
           COMMAND ${BRELVANE_NODE} node_modules/eslint/bin/eslint.js --max-warnings 0 .
           WORKING_DIRECTORY ${brelvane_frontend_dir})
  set_tests_properties(frontend_lint PROPERTIES LABELS frontend TIMEOUT 120)
endif()

file(GLOB_RECURSE brelvane_frontend_sources CONFIGURE_DEPENDS
     ${brelvane_frontend_dir}/src/* ${brelvane_frontend_dir}/public/*)
set(BRELVANE_UI_DIST ${PROJECT_BINARY_DIR}/frontend/dist)
set(BRELVANE_UI_FILES
    index.html
    assets/index.js
    assets/index.css
    assets/atkinson-hyperlegible-next-latin-wght-normal.woff2
    assets/atkinson-hyperlegible-next-latin-ext-wght-normal.woff2
    licenses/atkinson-hyperlegible-next.txt)
set(brelvane_frontend_outputs)
foreach(file IN LISTS BRELVANE_UI_FILES)
  list(APPEND brelvane_frontend_outputs ${BRELVANE_UI_DIST}/${file})
endforeach()

add_custom_command(
  OUTPUT ${brelvane_frontend_outputs}
  COMMAND ${BRELVANE_NODE} ${brelvane_vite} build --logLevel warn --outDir ${BRELVANE_UI_DIST} --emptyOutDir
  COMMAND ${BRELVANE_NODE} ${brelvane_frontend_dir}/check-dist.mjs ${BRELVANE_UI_DIST} ${BRELVANE_UI_FILES}
  WORKING_DIRECTORY ${brelvane_frontend_dir}
  DEPENDS ${brelvane_frontend_sources} ${brelvane_frontend_dir}/index.html
          ${brelvane_frontend_dir}/vite.config.js ${brelvane_frontend_dir}/package-lock.json
          ${brelvane_frontend_dir}/check-dist.mjs
  COMMENT "Building the interface"
  VERBATIM)
add_custom_target(bv_frontend ALL DEPENDS ${brelvane_frontend_outputs})
set(BRELVANE_UI_TARGET bv_frontend)
