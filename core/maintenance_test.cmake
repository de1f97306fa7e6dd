# The maintenance loop's pass schedule, driven by the manual clock.
brelvane_test(maintenance_test
  SOURCES tests/unit/maintenance_test.cc
  DEPS bv_server bv_fake_tools)
