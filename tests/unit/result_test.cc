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

Result<std::string> assigned(bool good) {
  BV_ASSIGN_OR_RETURN(int n, parsed(good));
  BV_ASSIGN_OR_RETURN(n, Result<int>(n + 1));  // twice in one function, into a variable as well
  return std::to_string(n);
}

TEST(ResultTest, PassThroughKeepsTextAndKind) {
  for (const Result<void>& r : {passedOn(false), Result<void>(passedOnAfterUse(false).failure()),
                                Result<void>(assigned(false).failure())}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "not a number");
    EXPECT_EQ(r.kind(), ErrorKind::Invalid);
  }
  EXPECT_TRUE(passedOn(true).ok());
  EXPECT_EQ(*passedOnAfterUse(true), "7");
  EXPECT_EQ(*assigned(true), "8");
  // A value has no error: empty text, kind Other.
  EXPECT_EQ(parsed(true).error(), "");
  EXPECT_EQ(parsed(true).kind(), ErrorKind::Other);
  // Every failure names its kind: a text alone makes no error.
  static_assert(!std::is_constructible_v<Error, std::string>);
}

TEST(ResultTest, ContextGoesBeforeTheTextAndKeepsTheKind) {
  const Error error = WithContext(Fail(ErrorKind::NotFound, "no such list"), "refreshing 3");
  EXPECT_EQ(error.message, "refreshing 3: no such list");
  EXPECT_EQ(error.kind, ErrorKind::NotFound);
}

}  // namespace
}  // namespace brelvane
