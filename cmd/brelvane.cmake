# The brelvane program. It exports its own g_module_open and g_module_open_full
# (cmd/gmodule_guard.cc), which the libraries the window module loads then call instead of GLib's.
if(NOT BRELVANE_FUZZ)
  add_executable(brelvane cmd/main.cc cmd/gmodule_guard.cc)
  target_compile_options(brelvane PRIVATE ${BRELVANE_WARNINGS})
  target_link_libraries(brelvane PRIVATE bv_app bv_module_trust)
  target_link_options(brelvane PRIVATE LINKER:--export-dynamic-symbol=g_module_open
                      LINKER:--export-dynamic-symbol=g_module_open_full)
endif()
