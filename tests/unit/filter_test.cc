#include "core/filter.h"
#include <gtest/gtest.h>
TEST(Filter, Builds) { brelvane::Filter f; EXPECT_EQ(f.Check("x").State, "pass"); }
