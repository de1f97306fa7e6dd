#include "core/base/result.h"

#include <gtest/gtest.h>

namespace brelvane {
namespace {

Result<int> parsed(bool good) {
  if (!good) return Fail(ErrorKind::Invalid, "not a number");
  return 7;
}

Result<void> passedOn(bool good) {
  BV_RETURN_IF_ERROR(parsed(good));
  return Ok();
}

Result<std::string> passedOnAfterUse(bool good) {
  Result<int> n = parsed(good);
  BV_RETURN_IF_ERROR(n);
  return std::to_string(*n);
}

TEST(ResultTest, PassThroughKeepsTextAndKind) {
  for (const Result<void>& r : {passedOn(false), Result<void>(passedOnAfterUse(false).failure())}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "not a number");
    EXPECT_EQ(r.kind(), ErrorKind::Invalid);
  }
  EXPECT_TRUE(passedOn(true).ok());
  EXPECT_EQ(*passedOnAfterUse(true), "7");
  // A value has no error: empty text, kind Other.
  EXPECT_EQ(parsed(true).error(), "");
  EXPECT_EQ(parsed(true).kind(), ErrorKind::Other);
  EXPECT_EQ(Result<void>(Fail("plain")).kind(), ErrorKind::Other);
}

}  // namespace
}  // namespace brelvane
