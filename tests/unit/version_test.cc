/*
 * A table test of NewerVersion(a, b); each row gives the expected answer, and a failure prints
 * both strings.
 */
#include "core/base/version.h"

#include <gtest/gtest.h>

namespace brelvane {
namespace {

TEST(NewerVersionTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    // Whether a counts as strictly newer than b; equal versions such as 1.0 and 1.0.0 give false
    // in both orders.
    bool newer;
  } cases[] = {
      {"0.4.10", "0.4.9", true},
      {"0.4.9", "0.4.10", false},
      {"1.0", "1.0.0", false},
      {"1.0.0", "1.0", false},
      {"1.0.1", "1.0", true},
      {"2", "1.9.9", true},
      {"1.2.3-beta", "1.2.0", false},
      {"1.2.3-beta", "1.2.2", false},
      {"v9.9", "1.9", false},
      {"+2", "1", true},
      {"-1", "0", false},
      {"", "0", false},
      {"1..2", "1.0.1", true},
      {"99999999999999999999", "9223372036854775806", true},
      {"99999999999999999999", "9223372036854775807", false},  // clamps to the same value
      {"-99999999999999999999", "-9223372036854775808", false},
      {"184467440737095516150", "1", true},  // would wrap in unsigned arithmetic
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewerVersion(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace brelvane
