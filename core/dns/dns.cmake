# The DNS message codec.
brelvane_library(wire
  SOURCES core/dns/wire.cc
  DEPS bv_base)
brelvane_test(wire_test
  SOURCES tests/unit/wire_test.cc
  DEPS bv_wire
  SINGLE_THREADED)
brelvane_fuzz(wire_query SOURCE tests/fuzz/wire_query_fuzz.cc DEPS bv_wire SINGLE_THREADED)
brelvane_fuzz(wire_reply SOURCE tests/fuzz/wire_reply_fuzz.cc DEPS bv_wire SINGLE_THREADED)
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

# The seed replay fails on a corpus folder that is missing or empty, so a lost corpus cannot pass
# as a clean run.
if(BUILD_TESTING AND NOT BRELVANE_FUZZ)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/empty-corpus)
  add_test(NAME replay_main_refuses_a_missing_corpus
           COMMAND wire_query_replay ${CMAKE_BINARY_DIR}/no-such-corpus)
  add_test(NAME replay_main_refuses_an_empty_corpus
           COMMAND wire_query_replay ${CMAKE_BINARY_DIR}/empty-corpus)
  set_tests_properties(replay_main_refuses_a_missing_corpus replay_main_refuses_an_empty_corpus
                       PROPERTIES LABELS "unit;single-threaded" WILL_FAIL TRUE)
endif()
