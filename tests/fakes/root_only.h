// For the parts of a test that only root can do (acting as another user, giving a file away,
// binding port 53 on loopback addresses): elsewhere they are skipped, except where the test
// command asked for every root-only test (BRELVANE_REQUIRE_ROOT_TESTS, which it sets when it runs
// as root, as CI does). There a missing privilege fails the test instead of leaving it out.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

// Returns from the test (skipped or failed) unless it runs as root; `why` says what needs root.
#define BRELVANE_SKIP_UNLESS_ROOT(why)                                           \
  do {                                                                           \
    if (::geteuid() == 0) break;                                                 \
    if (std::getenv("BRELVANE_REQUIRE_ROOT_TESTS") != nullptr) {                 \
      GTEST_FAIL() << "the test command asked for the root-only tests: " << why; \
    }                                                                            \
    GTEST_SKIP() << why;                                                         \
  } while (false)
