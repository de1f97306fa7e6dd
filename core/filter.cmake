# Verdicts, user rules and the block-list index.
brelvane_library(filter
  SOURCES core/filter.cc
  DEPS bv_base nlohmann_json::nlohmann_json)
brelvane_test(filter_test
  SOURCES tests/unit/filter_test.cc
  DEPS bv_filter Threads::Threads)
brelvane_bench(filter_bench
  SOURCES bench/filter_bench.cc
  DEPS bv_filter)
