# The command bridge between the window's page and the engine.
brelvane_library(bridge
  SOURCES app/bridge.cc app/bridge_args.cc app/bridge_commands.cc app/bridge_json.cc
  DEPS bv_engine bv_base nlohmann_json::nlohmann_json)

# Every command against a real engine on a temporary data folder; no sockets.
brelvane_test(bridge_test
  SOURCES tests/unit/bridge_test.cc tests/unit/bridge_json_test.cc
  DEPS bv_bridge bv_engine bv_fake_tools)

# The bridge's cost beside the engine's own, on the statistics benchmark's week.
brelvane_bench(bridge_bench SOURCES bench/bridge_bench.cc DEPS bv_bridge bv_engine)
