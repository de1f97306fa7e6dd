/*
 * Tests untar, which unpacks a gzip tar held in a string into a target folder. Each test gets a
 * fresh temporary outer folder with the target inside it, so any entry written beside the target
 * shows up in outside(). Archives are built with MakeTarGz, and the checks cover modes, skipped
 * and dropped entries, kept links, the errors for entries that would leave the target, the size
 * cap and the reader's own failures.
 */
#include "core/update/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/fakes/update_fixtures.h"

namespace brelvane {
namespace {

namespace fs = std::filesystem;
using fakes::MakeTarGz;
using fakes::TarEntry;
using Kind = fakes::TarEntry::Kind;

// A target folder inside an outer one, so anything written beside the target shows.
class UntarTest : public testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    char pattern[] = "/tmp/untar-test-XXXXXX";
    // mkdtemp replaces the X's in pattern and creates the folder; the resulting path is copied
    // into outer_ before pattern goes out of scope.
    outer_ = ::mkdtemp(pattern);
    target_ = outer_ / "target";
    fs::create_directory(target_);
  }
  void TearDown() override { fs::remove_all(outer_); }

  // Every path below the outer folder other than the target and what is inside it.
  std::vector<std::string> outside() const {
    std::vector<std::string> found;
    // An entry that climbs one level out of the target lands directly in outer_, which is exactly
    // what this lists.
    for (const auto& e : fs::directory_iterator(outer_)) {
      if (e.path() != target_) found.push_back(e.path().filename());
    }
    return found;
  }
  unsigned modeOf(const fs::path& p) const {
    // lstat reads a link's own mode rather than its target's, and the 07777 mask keeps the setuid,
    // setgid and sticky bits, so any of them left behind would make a comparison fail.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  fs::path outer_;
  fs::path target_;
};

TEST_F(UntarTest, UnpacksABundle) {
  // The "._" resource-fork entries are expected to be skipped, the rooted "/x" to land inside the
  // target, and the hard link to be dropped. The second Info.plist entry must replace the first.
  const std::string archive = MakeTarGz({
      {"Brelvane.app/", Kind::Folder, "", 0777},
      {"Brelvane.app/Contents/MacOS/brelvane", Kind::File, "#!/bin/sh\n", 04755},
      {"Brelvane.app/Contents/Info.plist", Kind::File, "<plist/>", 0666},
      {"._Brelvane.app", Kind::File, "resource fork"},
      {"Brelvane.app/Contents/._Info.plist", Kind::File, "resource fork"},
      {"/x", Kind::File, "rooted"},
      {"Brelvane.app/Versions/A/", Kind::Folder},
      {"Brelvane.app/Current", Kind::Symlink, "", 0777, "Versions/Current"},
      {"Brelvane.app/Contents/hard", Kind::Hardlink, "", 0644, "Brelvane.app/Contents/Info.plist"},
      {"Brelvane.app/Contents/Info.plist", Kind::File, "<plist>2</plist>", 0644},
  });
  ASSERT_TRUE(untar(archive, target_).ok());

  EXPECT_EQ(modeOf(target_ / "Brelvane.app"), 0755u);
  EXPECT_EQ(modeOf(target_ / "Brelvane.app/Contents"), 0755u);  // made on the way
  // The entry was 04755, so reading 0755 means the setuid bit was not kept.
  EXPECT_EQ(modeOf(target_ / "Brelvane.app/Contents/MacOS/brelvane"), 0755u);
  EXPECT_EQ(modeOf(target_ / "Brelvane.app/Contents/Info.plist"), 0644u);
  // A second entry of the same name empties the file first.
  std::ifstream plist(target_ / "Brelvane.app/Contents/Info.plist");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(plist), {}), "<plist>2</plist>");
  EXPECT_FALSE(fs::exists(target_ / "._Brelvane.app"));
  EXPECT_FALSE(fs::exists(target_ / "Brelvane.app/Contents/._Info.plist"));
  // symlink_status also sees a link whose target is missing, so this proves nothing at all was
  // made under that name.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target_ / "Brelvane.app/Contents/hard")));
  EXPECT_TRUE(fs::is_regular_file(target_ / "x"));
  EXPECT_EQ(fs::read_symlink(target_ / "Brelvane.app/Current"), "Versions/Current");
  EXPECT_TRUE(outside().empty());
}

TEST_F(UntarTest, RefusesEntriesThatLeaveTheFolder) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"parent", {{"../x", Kind::File, "x"}}, "the update contains an unsafe path: ../x"},
      {"parent inside a name",
       {{"Brelvane.app/../../x", Kind::File, "x"}},
       "the update contains an unsafe path: Brelvane.app/../../x"},
      {"absolute link",
       {{"Brelvane.app/lib", Kind::Symlink, "", 0777, "/usr/lib"}},
       "the update contains an unsafe link: Brelvane.app/lib"},
      {"escaping link",
       {{"Brelvane.app/up", Kind::Symlink, "", 0777, "../../x"}},
       "the update contains an unsafe link: Brelvane.app/up"},
      // Each link alone points inside; followed in turn they would lead out of the folder.
      {"link made through an earlier link",
       {{"sub/", Kind::Folder},
        {"sub/top", Kind::Symlink, "", 0777, ".."},
        {"sub/top/out", Kind::Symlink, "", 0777, ".."},
        {"sub/top/out/pwned", Kind::File, "x"}},
       "the update contains an unsafe path: sub/top/out"},
      {"file written through a link",
       {{"Brelvane.app/Versions/A/", Kind::Folder},
        {"Brelvane.app/Current", Kind::Symlink, "", 0777, "Versions/A"},
        {"Brelvane.app/Current/file", Kind::File, "x"}},
       "the update contains an unsafe path: Brelvane.app/Current/file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty target, so links made by an earlier case cannot be followed
    // by a later one.
    fs::remove_all(target_);
    fs::create_directory(target_);
    Result<void> r = untar(MakeTarGz(c.entries), target_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(outside().empty());
  }
}

TEST_F(UntarTest, FailsOnAFileAboveTheCap) {
  // The cap is inclusive: a 10-byte file passes a 10-byte cap, and one more byte fails it.
  EXPECT_TRUE(untar(MakeTarGz({{"ten", Kind::File, std::string(10, 'a')}}), target_, 10).ok());
  Result<void> r = untar(MakeTarGz({{"eleven", Kind::File, std::string(11, 'a')}}), target_, 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the update is too large");
}

TEST_F(UntarTest, ReturnsTheReadersErrors) {
  const std::string archive =
      MakeTarGz({{"Brelvane.app/file", Kind::File, std::string(4096, 'z')}});
  // The three inputs are empty data, data that is not gzip, and a valid archive cut in half.
  for (const std::string& data : {std::string(), std::string("plain text, not gzip"),
                                  archive.substr(0, archive.size() / 2)}) {
    Result<void> r = untar(data, target_);
    ASSERT_FALSE(r.ok());
    // Only a non-empty message is required, since its wording comes from the reader.
    EXPECT_FALSE(r.error().empty());
  }
}

}  // namespace
}  // namespace brelvane
