# The desktop kit: the interface (kit.h), the single-instance lock, the embedded interface files
# with the page runtime, the headless web backend and the factory that picks a backend. The
# window backend (kit/gtk/, target bv_kit_gtk) joins the factory when it is built.

# The page runtime, injected by both backends.
brelvane_embed_file(kit_runtime ${PROJECT_SOURCE_DIR}/kit/runtime.js brelvane_kit_runtime)

# The interface files: the built interface when frontend/ provides it (BRELVANE_UI_DIST, made by
# the target BRELVANE_UI_TARGET), else the placeholder page. The list of files is made at build
# time, since the built file names are only known then.
if(BRELVANE_UI_DIST)
  set(brelvane_ui_folder ${BRELVANE_UI_DIST})
else()
  set(brelvane_ui_folder ${PROJECT_SOURCE_DIR}/kit/placeholder)
endif()
set(brelvane_ui_generated ${PROJECT_BINARY_DIR}/generated/brelvane_ui_files.cc)
add_custom_target(bv_ui_embed
  COMMAND ${CMAKE_COMMAND} -DFOLDER=${brelvane_ui_folder} -DOUTPUT=${brelvane_ui_generated}
          -P ${PROJECT_SOURCE_DIR}/cmake/embed_folder.cmake
  BYPRODUCTS ${brelvane_ui_generated}
  COMMENT "Listing the interface files to embed"
  VERBATIM)
if(BRELVANE_UI_TARGET)
  add_dependencies(bv_ui_embed ${BRELVANE_UI_TARGET})
endif()
brelvane_library(ui_files SOURCES ${brelvane_ui_generated})
add_dependencies(bv_ui_files bv_ui_embed)

brelvane_library(kit_base
  SOURCES kit/menu.cc kit/embedded_files.cc kit/quit_signals.cc kit/single_instance.cc
  DEPS bv_base bv_socket_io bv_kit_runtime bv_ui_files nlohmann_json::nlohmann_json
       Threads::Threads)

brelvane_library(kit_web
  SOURCES kit/web/web_kit.cc kit/web/web_server.cc kit/web/page_session.cc
          kit/web/page_token_file.cc
  DEPS bv_kit_base bv_http_fields bv_accept_loop bv_slot_pool PkgConfig::SODIUM)

if(TARGET bv_kit_gtk)
  brelvane_library(kit SOURCES kit/factory.cc DEPS bv_kit_base bv_kit_web bv_kit_gtk)
else()
  brelvane_library(kit SOURCES kit/factory.cc kit/gtk_missing.cc DEPS bv_kit_base bv_kit_web)
endif()

brelvane_library(fakes_page_client TESTING
  SOURCES tests/fakes/page_client.cc
  DEPS bv_kit_web nlohmann_json::nlohmann_json)

brelvane_test(single_instance_test SOURCES tests/integration/single_instance_test.cc
  DEPS bv_kit_base LABEL integration)
brelvane_test(page_token_file_test SOURCES tests/unit/page_token_file_test.cc
  DEPS bv_kit_web LABEL unit
  SINGLE_THREADED)
brelvane_test(web_server_test SOURCES tests/integration/web_server_test.cc
  DEPS bv_kit_web bv_fakes_page_client LABEL integration)
brelvane_test(page_session_test SOURCES tests/unit/page_session_test.cc
  DEPS bv_kit_web LABEL unit)
brelvane_fuzz(web_request_head SOURCE tests/fuzz/web_request_head_fuzz.cc DEPS bv_kit_web
  SINGLE_THREADED)
