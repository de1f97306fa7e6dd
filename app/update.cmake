# The shell's side of updates: the daily check and the install with its relaunch.
brelvane_library(update_shell
  SOURCES app/update_shell.cc
  DEPS bv_update bv_engine bv_runner bv_base Threads::Threads)

brelvane_test(update_shell_test
  SOURCES tests/integration/update_shell_test.cc
  DEPS bv_update_shell bv_fakes_update bv_fakes_http bv_fake_tools
  LABEL integration)
