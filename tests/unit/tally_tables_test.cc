// The counting tables against std containers, across many growths.
#include "core/base/tally_tables.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

namespace brelvane {
namespace {

TEST(TallyTablesTest, TextTableKeepsOneValuePerText) {
  TextTable<int64_t> table;
  std::map<std::string, int64_t> expected;
  std::mt19937 rng(3);
  // Texts that share prefixes and hashes' low bits, the empty one and long ones.
  for (int i = 0; i < 80'000; ++i) {
    std::string text(rng() % 40, 'a');
    text += std::to_string(rng() % 30'000);
    if (i % 1000 == 0) text.clear();
    ++table[text];
    ++expected[text];
  }
  EXPECT_EQ(table.Size(), expected.size());
  std::map<std::string, int64_t> seen;
  table.ForEach([&](std::string_view text, int64_t n) {
    EXPECT_TRUE(seen.emplace(std::string(text), n).second) << "twice: " << text;
  });
  EXPECT_EQ(seen, expected);
}

TEST(TallyTablesTest, KeySetReportsNewKeysOnce) {
  KeySet set;
  std::set<uint64_t> expected;
  std::mt19937_64 rng(4);
  for (int i = 0; i < 100'000; ++i) {
    uint64_t key = i % 3 == 0 ? rng() % 1000 : rng() >> (rng() % 64);
    if (key == ~uint64_t{0}) continue;
    EXPECT_EQ(set.Insert(key), expected.insert(key).second) << key;
  }
  EXPECT_TRUE(set.Insert(~uint64_t{0} - 1));
  EXPECT_FALSE(set.Insert(~uint64_t{0} - 1));
}

}  // namespace
}  // namespace brelvane
