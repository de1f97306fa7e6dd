# The connection monitor: reading the socket table (the tools' output, or the kernel's table on
# Linux), the per-connection tracker, and the 3-second pass.
brelvane_library(socket_table
  SOURCES core/services/connections/socket_table.cc core/services/connections/nettop_macos.cc
  DEPS bv_base)

set(brelvane_connections_sources core/services/connections/conn_tracker.cc core/services/connections/conn_source.cc core/services/connections/connections.cc)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  list(APPEND brelvane_connections_sources core/services/connections/conn_source_linux.cc)
endif()
brelvane_library(connections
  SOURCES ${brelvane_connections_sources}
  DEPS bv_socket_table bv_runner bv_base)

brelvane_test(connections_test
  SOURCES tests/unit/socket_table_test.cc tests/unit/nettop_macos_test.cc tests/unit/conn_tracker_test.cc tests/unit/connections_test.cc
  DEPS bv_connections Threads::Threads)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  brelvane_test(conn_source_linux_test
    SOURCES tests/integration/conn_source_linux_test.cc
            tests/integration/connections_netns_test.cc
    DEPS bv_connections Threads::Threads
    LABEL integration)
endif()
brelvane_fuzz(nettop_macos
  SOURCE tests/fuzz/nettop_macos_fuzz.cc
  DEPS bv_socket_table SINGLE_THREADED)
brelvane_bench(connections_bench
  SOURCES bench/connections_bench.cc
  DEPS bv_connections)

# The monitor wired to the engine.
brelvane_library(connections_engine SOURCES core/services/connections/connections_engine.cc DEPS bv_connections bv_engine)
