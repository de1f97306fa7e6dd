# The DNS message codec.
brelvane_library(wire
  SOURCES core/wire.cc
  DEPS bv_base)
brelvane_test(wire_test
  SOURCES tests/unit/wire_test.cc
  DEPS bv_wire)
brelvane_fuzz(wire_query SOURCE tests/fuzz/wire_query_fuzz.cc DEPS bv_wire)
brelvane_fuzz(wire_reply SOURCE tests/fuzz/wire_reply_fuzz.cc DEPS bv_wire)
brelvane_bench(wire_bench SOURCES bench/wire_bench.cc DEPS bv_wire)
