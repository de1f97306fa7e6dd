# The DNS message codec.
brelvane_library(wire
  SOURCES core/dns/wire.cc
  DEPS bv_base)
brelvane_test(wire_test
  SOURCES tests/unit/wire_test.cc
  DEPS bv_wire)
brelvane_fuzz(wire_query SOURCE tests/fuzz/wire_query_fuzz.cc DEPS bv_wire)
brelvane_fuzz(wire_reply SOURCE tests/fuzz/wire_reply_fuzz.cc DEPS bv_wire)
brelvane_bench(wire_bench SOURCES bench/wire_bench.cc DEPS bv_wire)

# Verdicts, user rules and the block-list index.
brelvane_library(filter
  SOURCES core/dns/filter.cc
  DEPS bv_base nlohmann_json::nlohmann_json)
brelvane_test(filter_test
  SOURCES tests/unit/filter_test.cc
  DEPS bv_filter Threads::Threads)
brelvane_bench(filter_bench
  SOURCES bench/filter_bench.cc
  DEPS bv_filter)
