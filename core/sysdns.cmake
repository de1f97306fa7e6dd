# The system's DNS settings and the safety-net texts that undo them.
brelvane_library(sysdns
  SOURCES core/sysdns.cc core/rescue.cc
  DEPS bv_runner bv_base nlohmann_json::nlohmann_json PkgConfig::SODIUM)

brelvane_test(sysdns_test
  SOURCES tests/unit/sysdns_test.cc
  DEPS bv_sysdns bv_fake_tools)

brelvane_test(rescue_test
  SOURCES tests/unit/rescue_test.cc
  DEPS bv_sysdns bv_fake_tools PkgConfig::SODIUM)

brelvane_fuzz(sysdns_listing SOURCE tests/fuzz/sysdns_listing_fuzz.cc DEPS bv_sysdns)

# The safety-net scripts run for real under /bin/sh against the fake tool programs.
brelvane_test(rescue_script_test
  SOURCES tests/integration/rescue_script_test.cc
  DEPS bv_sysdns bv_fake_tools
  LABEL integration
  TIMEOUT 120)
if(NOT BRELVANE_FUZZ)
  target_compile_definitions(rescue_script_test PRIVATE
    FAKE_NETWORKSETUP="$<TARGET_FILE:fake_networksetup>"
    FAKE_LAUNCHCTL="$<TARGET_FILE:fake_launchctl>")
  add_dependencies(rescue_script_test fake_networksetup fake_launchctl)
endif()
