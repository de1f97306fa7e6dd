# Running system tools (posix_spawn), and the stateful fakes of those tools that tests use,
# in-process and as programs.
brelvane_library(runner
  SOURCES core/runner.cc
  DEPS bv_base)

brelvane_library(fake_tools
  SOURCES tests/fakes/fake_tools.cc
  DEPS bv_runner bv_base nlohmann_json::nlohmann_json)

if(NOT BRELVANE_FUZZ)
  foreach(tool networksetup osascript launchctl id route arp ndp system_profiler)
    add_executable(fake_${tool} tests/fakes/fake_tool_main.cc)
    target_compile_definitions(fake_${tool} PRIVATE FAKE_TOOL_NAME="${tool}")
    target_compile_options(fake_${tool} PRIVATE ${BRELVANE_WARNINGS})
    target_link_libraries(fake_${tool} PRIVATE bv_fake_tools)
  endforeach()
endif()

brelvane_test(runner_test
  SOURCES tests/unit/runner_test.cc
  DEPS bv_runner)
