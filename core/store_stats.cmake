# Statistics over the query log and the hourly connection table (their sources are part of
# bv_store): tests on real databases.
brelvane_test(store_stats_test
  SOURCES tests/unit/store_stats_test.cc tests/unit/store_connections_test.cc
          tests/unit/tally_tables_test.cc
  DEPS bv_store Threads::Threads)
brelvane_bench(store_stats_bench
  SOURCES bench/store_stats_bench.cc
  DEPS bv_store Threads::Threads)
