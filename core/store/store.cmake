# The activity store: schema and migration, the query-log writer, alerts, rules, lists, settings.
brelvane_library(store
  SOURCES core/store/sqlite.cc core/store/sqlite_wal_gather.cc core/store/store.cc core/store/store_querylog.cc
          core/store/store_checkpointer.cc
          core/store/store_alerts.cc core/store/store_settings.cc core/store/store_stats.cc core/store/store_connections.cc
          core/store/store_readers.cc core/store/store_rollup.cc core/store/store_bound.cc
  DEPS bv_base bv_filter bv_companies PkgConfig::SQLITE3 nlohmann_json::nlohmann_json)
# Its prunes and floods write a few hundred thousand rows: 75-145 s under ThreadSanitizer, and past
# the default 300 s when the machine runs other test commands beside it.
brelvane_test(store_test
  SOURCES tests/unit/store_test.cc tests/unit/store_querylog_test.cc tests/unit/store_alerts_test.cc
          tests/unit/store_settings_test.cc tests/unit/sqlite_wal_gather_test.cc
          tests/unit/store_checkpoint_test.cc tests/unit/store_bound_test.cc
  DEPS bv_store Threads::Threads
  TIMEOUT 600)
brelvane_bench(store_bench
  SOURCES bench/store_bench.cc
  DEPS bv_store Threads::Threads)

# Statistics over the query log and the hourly connection table (their sources are part of
# bv_store): tests on real databases.
brelvane_test(store_stats_test
  SOURCES tests/unit/store_stats_test.cc tests/unit/store_connections_test.cc
          tests/unit/tally_tables_test.cc tests/unit/store_readers_test.cc
          tests/unit/store_rollup_test.cc
  DEPS bv_store Threads::Threads)
brelvane_bench(store_stats_bench
  SOURCES bench/store_stats_bench.cc
  DEPS bv_store Threads::Threads)
