# Shared ground: the result type with error kinds, logging, the clock, IP addresses, and the file,
# text and system-error helpers every concern uses.
brelvane_library(base
  SOURCES core/base/log.cc core/base/clock.cc core/base/netaddr.cc core/base/version.cc
          core/base/files.cc core/base/system_error.cc core/base/text.cc core/base/base64.cc
          core/base/process.cc core/base/children_linux.cc
  DEPS Threads::Threads PkgConfig::SODIUM)
brelvane_test(base_test
  SOURCES tests/unit/netaddr_test.cc tests/unit/version_test.cc tests/unit/log_test.cc tests/unit/clock_test.cc
    tests/unit/result_test.cc tests/unit/guarded_test.cc tests/unit/snapshot_test.cc tests/unit/files_test.cc
    tests/unit/text_test.cc tests/unit/unique_fd_test.cc tests/unit/netlink_linux_test.cc
    tests/unit/children_linux_test.cc
  DEPS bv_base)
