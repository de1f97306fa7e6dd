# Tests of the engine's devices (with a loopback router), reports and activity alerts.
brelvane_test(engine_devices_test
  SOURCES tests/unit/engine_devices_test.cc
  DEPS bv_engine bv_fake_tools
  LABEL integration)
brelvane_test(engine_reports_test
  SOURCES tests/unit/engine_reports_test.cc
  DEPS bv_engine bv_fake_tools)
brelvane_test(engine_activity_test
  SOURCES tests/unit/engine_activity_test.cc
  DEPS bv_engine bv_fake_tools)
