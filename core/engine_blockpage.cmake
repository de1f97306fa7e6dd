# The engine as the block page's host.
brelvane_library(engine_blockpage
  SOURCES core/engine_blockpage.cc
  DEPS bv_engine bv_blockpage bv_companies)
brelvane_test(engine_blockpage_test
  SOURCES tests/unit/engine_blockpage_test.cc
  DEPS bv_engine_blockpage bv_fake_tools)
