# Tests of the engine's devices, reports, activity alerts, and of the maintenance loop.
brelvane_test(engine_devices_test
  SOURCES tests/unit/engine_devices_test.cc
  DEPS bv_engine bv_fake_tools)
brelvane_test(engine_reports_test
  SOURCES tests/unit/engine_reports_test.cc
  DEPS bv_engine bv_fake_tools)
brelvane_test(engine_activity_test
  SOURCES tests/unit/engine_activity_test.cc
  DEPS bv_engine bv_fake_tools)
