# The brelvane program.
if(NOT BRELVANE_FUZZ)
  add_executable(brelvane cmd/main.cc)
  target_compile_options(brelvane PRIVATE ${BRELVANE_WARNINGS})
  target_link_libraries(brelvane PRIVATE bv_app)
endif()
