/*
 * Tests UniqueFd ownership with real pipe ends, checking whether each descriptor is still open
 * after moves, release, reset, close and scope exit.
 */
#include "core/base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace brelvane {
namespace {

bool isOpen(int fd) {
  // F_GETFD fails with -1 once the descriptor is closed.
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFdTest, ClosesOnceAndOnlyWhatItOwns) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  {
    UniqueFd readEnd(ends[0]);
    UniqueFd moved(std::move(readEnd));
    EXPECT_EQ(readEnd.get(), -1);
    EXPECT_EQ(moved.get(), ends[0]);
    UniqueFd writeEnd(ends[1]);
    const int released = writeEnd.release();
    EXPECT_EQ(writeEnd.get(), -1);
    writeEnd.reset(released);  // taken back
    moved = std::move(writeEnd);
    EXPECT_FALSE(isOpen(ends[0]));  // the one it held is closed on assignment
    EXPECT_TRUE(isOpen(ends[1]));
    EXPECT_EQ(moved.close(), 0);
    EXPECT_FALSE(isOpen(ends[1]));
    EXPECT_EQ(moved.get(), -1);
    EXPECT_EQ(moved.close(), 0);  // nothing held: nothing to report
  }

  ASSERT_EQ(::pipe(ends), 0);
  { UniqueFd owner(ends[0]); }
  EXPECT_FALSE(isOpen(ends[0]));
  UniqueFd keeper(ends[1]);
  // release gives the descriptor up without closing it, so closing it here succeeds.
  EXPECT_EQ(::close(keeper.release()), 0);
}

}  // namespace
}  // namespace brelvane
