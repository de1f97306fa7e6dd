# Running system tools (posix_spawn), and the stateful fakes of those tools that tests use,
# in-process and as programs.
brelvane_library(runner
  SOURCES core/system/runner.cc
  DEPS bv_base)

brelvane_library(fake_tools TESTING
  SOURCES tests/fakes/fake_tools.cc
  DEPS bv_runner bv_base nlohmann_json::nlohmann_json)

if(BUILD_TESTING AND NOT BRELVANE_FUZZ)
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

# Who holds a socket, from the kernel's socket table.
brelvane_library(socket_owner SOURCES core/system/socket_owner.cc DEPS bv_base)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  brelvane_test(socket_owner_test
    SOURCES tests/integration/socket_owner_test.cc
    DEPS bv_socket_owner
    LABEL integration)
endif()

# The system's DNS settings and the safety-net texts that undo them.
brelvane_library(sysdns
  SOURCES core/system/sysdns.cc core/system/rescue_macos.cc core/system/rescue_linux.cc
          core/system/user_net_linux.cc core/system/port53_linux.cc
          core/system/dns_setup.cc core/system/linux_dns.cc core/system/resolv_conf.cc
          core/system/dns_watch_linux.cc
          core/system/root_helper.cc core/system/root_files.cc
  DEPS bv_socket_owner bv_runner bv_base nlohmann_json::nlohmann_json PkgConfig::SODIUM)
target_compile_definitions(bv_sysdns PRIVATE
  BRELVANE_HELPER_PATH="${BRELVANE_HELPER_INSTALL_PATH}"
  BRELVANE_PROGRAM_PATH="${BRELVANE_PROGRAM_INSTALL_PATH}"
  BRELVANE_PORT53_PATH="${BRELVANE_PORT53_INSTALL_PATH}")

# Which modules may load while the program holds the sockets opened with the right to bind low
# ports (cmd/gmodule_guard.cc).
brelvane_library(module_trust SOURCES core/system/module_trust.cc DEPS bv_base)
brelvane_test(module_trust_test SOURCES tests/unit/module_trust_test.cc DEPS bv_module_trust
  SINGLE_THREADED)

# What the port-53 launcher (cmd/port53.cmake) passes on; no other library, so it stays small.
brelvane_library(port53_launch SOURCES core/system/port53_launch.cc)

brelvane_test(sysdns_test
  SOURCES tests/unit/sysdns_test.cc
  DEPS bv_sysdns bv_fake_tools
  SINGLE_THREADED)

brelvane_test(linux_dns_test
  SOURCES tests/unit/linux_dns_test.cc
  DEPS bv_sysdns
  SINGLE_THREADED)
brelvane_test(dns_watch_test SOURCES tests/unit/dns_watch_test.cc DEPS bv_sysdns)

# The resolv.conf setup and the drop-in on the real paths, in private namespaces (skipped where
# they cannot be made).
brelvane_test(linux_dns_netns_test
  SOURCES tests/integration/linux_dns_netns_test.cc
  DEPS bv_sysdns
  LABEL integration
  TIMEOUT 60)

brelvane_test(rescue_macos_test
  SOURCES tests/unit/rescue_macos_test.cc
  DEPS bv_sysdns bv_fake_tools PkgConfig::SODIUM
  SINGLE_THREADED)

brelvane_fuzz(sysdns_listing SOURCE tests/fuzz/sysdns_listing_fuzz.cc DEPS bv_sysdns SINGLE_THREADED)
brelvane_fuzz(helper_args SOURCE tests/fuzz/helper_args_fuzz.cc DEPS bv_sysdns SINGLE_THREADED)

# The safety-net scripts run for real under /bin/sh against the fake tool programs.
brelvane_test(rescue_macos_script_test
  SOURCES tests/integration/rescue_macos_script_test.cc
  DEPS bv_sysdns bv_fake_tools
  LABEL integration
  TIMEOUT 120)
if(TARGET rescue_macos_script_test)
  target_compile_definitions(rescue_macos_script_test PRIVATE
    FAKE_NETWORKSETUP="$<TARGET_FILE:fake_networksetup>"
    FAKE_LAUNCHCTL="$<TARGET_FILE:fake_launchctl>")
  add_dependencies(rescue_macos_script_test fake_networksetup fake_launchctl)
endif()

# Network information: LAN address, gateway, neighbours, model name.
brelvane_library(netinfo
  SOURCES core/system/netinfo.cc core/system/netinfo_macos.cc core/system/netinfo_linux.cc
  DEPS bv_runner bv_wire bv_base nlohmann_json::nlohmann_json)

brelvane_test(netinfo_test
  SOURCES tests/unit/netinfo_test.cc tests/unit/netinfo_macos_test.cc tests/unit/netinfo_linux_test.cc
  DEPS bv_netinfo bv_fake_tools)

brelvane_fuzz(netinfo_arp SOURCE tests/fuzz/netinfo_arp_fuzz.cc DEPS bv_netinfo SINGLE_THREADED)
brelvane_fuzz(netinfo_neighbors SOURCE tests/fuzz/netinfo_neighbors_fuzz.cc DEPS bv_netinfo SINGLE_THREADED)
brelvane_fuzz(netinfo_route SOURCE tests/fuzz/netinfo_route_fuzz.cc DEPS bv_netinfo SINGLE_THREADED)

brelvane_test(rescue_linux_test
  SOURCES tests/unit/rescue_linux_test.cc
  DEPS bv_sysdns
  SINGLE_THREADED)

brelvane_test(user_net_linux_test
  SOURCES tests/unit/user_net_linux_test.cc
  DEPS bv_sysdns
  SINGLE_THREADED)

brelvane_test(port53_linux_test
  SOURCES tests/unit/port53_linux_test.cc
  DEPS bv_sysdns bv_port53_launch
  SINGLE_THREADED)
