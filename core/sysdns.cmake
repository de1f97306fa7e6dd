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
