# The engine: running state, protection and the safety net, block lists, alerts.
brelvane_library(engine
  SOURCES core/engine/engine_core.cc core/engine/platform.cc core/engine/protection_control.cc
          core/engine/protection_system_net_linux.cc core/engine/protection_user_net_linux.cc
          core/engine/protection_port53_linux.cc core/engine/engine_blocklists.cc
          core/engine/alert_desk.cc core/engine/answer_memory.cc
          core/engine/host_name_cache.cc core/engine/device_names.cc core/engine/list_files.cc core/engine/list_refresh_gate.cc core/engine/alert_gate.cc
          core/engine/engine_devices.cc core/engine/engine_reports.cc core/engine/engine_activity.cc
  DEPS bv_store bv_filter bv_lists bv_doh bv_sysdns bv_netinfo bv_runner bv_wire bv_upstream
       bv_companies bv_geo
       bv_base Threads::Threads)

brelvane_test(engine_core_test
  SOURCES tests/unit/engine_core_test.cc
  DEPS bv_engine bv_fake_tools)
brelvane_test(protection_control_test
  SOURCES tests/unit/protection_control_test.cc
  DEPS bv_engine bv_fake_tools)
brelvane_test(engine_blocklists_test
  SOURCES tests/unit/engine_blocklists_test.cc
  DEPS bv_engine bv_fake_tools bv_fakes_http
  LABEL integration SANITIZED)
brelvane_test(alert_desk_test
  SOURCES tests/unit/alert_desk_test.cc
  DEPS bv_engine bv_fake_tools)

# Tests of the engine's devices (with a loopback router), reports and activity alerts.
brelvane_test(engine_devices_test
  SOURCES tests/unit/engine_devices_test.cc
  DEPS bv_engine bv_fake_tools
  LABEL integration SANITIZED)
brelvane_test(engine_reports_test
  SOURCES tests/unit/engine_reports_test.cc
  DEPS bv_engine bv_fake_tools)
brelvane_test(engine_activity_test
  SOURCES tests/unit/engine_activity_test.cc
  DEPS bv_engine bv_fake_tools)

# The engine's parts that hold their own lock.
brelvane_test(engine_parts_test
  SOURCES tests/unit/list_refresh_gate_test.cc tests/unit/host_name_cache_test.cc
          tests/unit/list_files_test.cc
  DEPS bv_engine
  SINGLE_THREADED)
