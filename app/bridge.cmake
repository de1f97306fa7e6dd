# The command bridge between the window's page and the engine. The argument decoding and the
# reply writer form their own small library, so the fuzz target needs no engine.
brelvane_library(bridge_codec
  SOURCES app/bridge_args.cc app/bridge_json.cc
  DEPS bv_store bv_base nlohmann_json::nlohmann_json)
brelvane_library(bridge
  SOURCES app/bridge.cc app/bridge_commands.cc
  DEPS bv_bridge_codec bv_engine bv_base nlohmann_json::nlohmann_json)

# Every command against a real engine on a temporary data folder; no sockets.
brelvane_test(bridge_test
  SOURCES tests/unit/bridge_test.cc tests/unit/bridge_json_test.cc
  DEPS bv_bridge bv_engine bv_fake_tools)
brelvane_fuzz(bridge_args SOURCE tests/fuzz/bridge_args_fuzz.cc DEPS bv_bridge_codec SINGLE_THREADED)

# The bridge's cost beside the engine's own, on the statistics benchmark's week.
brelvane_bench(bridge_bench SOURCES bench/bridge_bench.cc DEPS bv_bridge bv_engine)
brelvane_bench(report_names_bench SOURCES bench/report_names_bench.cc DEPS bv_bridge bv_engine)
brelvane_bench(report_clients_bench SOURCES bench/report_clients_bench.cc DEPS bv_bridge bv_engine)

# The page's calls through the headless web backend to the bridge (loopback sockets).
brelvane_test(bridge_web_test
  SOURCES tests/integration/bridge_web_test.cc
  DEPS bv_bridge bv_kit_web bv_engine bv_fake_tools bv_fakes_page_client
  LABEL integration)
