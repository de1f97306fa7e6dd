/*
 * Tests a folder of list files named "<id>.txt". Write puts a list's text at Path(id) and leaves
 * no "<id>.tmp" behind. Sweep deletes the files whose id isn't in the set it is given. Remove
 * deletes one list's file. The test holds the store's mutex across all of these calls.
 */
#include "core/engine/list_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/base/files.h"
#include "core/base/mutex.h"

namespace brelvane {
namespace {

class ListFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the new folder's name.
    char pattern[] = "/tmp/bv-list-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string root_;
};

TEST_F(ListFilesTest, SweepRemovesOnlyTheFilesOfUnknownLists) {
  ListFiles files(root_);
  MutexLock hold(files.mutex());
  ASSERT_TRUE(files.Write(1, "a.example\n").ok());
  EXPECT_EQ(ReadWholeFile(files.Path(1)), "a.example\n");
  EXPECT_FALSE(PathExists(root_ + "/1.tmp"));
  // Of these, only "2.txt" and "+3.txt" have names Sweep reads as ids. A name without digits, a
  // ".tmp" file, or digits followed by other letters are kept.
  for (const char* name : {"2.txt", "+3.txt", "notes.txt", "4.tmp", ".txt", "5x.txt"}) {
    ASSERT_TRUE(WriteFileAtomically(root_ + "/" + name, root_ + "/part", "x", 0644).ok());
  }

  // A provider that returns nullopt means the known ids couldn't be read, so even files of unknown
  // lists stay.
  files.Sweep([] { return std::nullopt; });  // the lists could not be read: nothing goes
  EXPECT_TRUE(PathExists(root_ + "/2.txt"));

  files.Sweep([] { return std::set<int64_t>{1}; });
  for (const char* kept : {"1.txt", "notes.txt", "4.tmp", ".txt", "5x.txt"}) {
    EXPECT_TRUE(PathExists(root_ + "/" + kept)) << kept;
  }
  for (const char* gone : {"2.txt", "+3.txt"}) EXPECT_FALSE(PathExists(root_ + "/" + gone)) << gone;

  files.Remove(1);
  files.Remove(1);  // a missing file is no error
  EXPECT_FALSE(PathExists(files.Path(1)));
}

}  // namespace
}  // namespace brelvane
