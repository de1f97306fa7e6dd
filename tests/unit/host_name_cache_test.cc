/*
 * Checks a cache of reverse lookups keyed by IP address. Each entry holds either a name or a
 * remembered failure (nullopt). An entry is found only while the query time is at or after its
 * lookup time and less than kMaxAgeMS later. The table never grows past kMaxEntries. Every time is
 * passed in as an argument, so the tests pick exact instants and read no clock.
 */
#include "core/engine/host_name_cache.h"

#include <gtest/gtest.h>

namespace brelvane {
namespace {

TEST(HostNameCacheTest, EntriesAreFreshForTenMinutesFromTheirLookup) {
  const IPAddr address = *IPAddr::Parse("192.168.1.20");
  const int64_t lookedUp = 1'000'000;
  HostNameCache cache;
  cache.Remember(address, "printer.lan", lookedUp);
  struct Case {
    int64_t at;
    bool fresh;
  };
  // The entry is fresh for [lookedUp, lookedUp + kMaxAgeMS): lookedUp + kMaxAgeMS is the first
  // stale instant, and a query time before the lookup also counts as stale.
  for (const Case& c : {Case{lookedUp, true}, Case{lookedUp + HostNameCache::kMaxAgeMS - 1, true},
                        Case{lookedUp + HostNameCache::kMaxAgeMS, false},
                        Case{lookedUp - 1, false}}) {  // the clock was set back
    SCOPED_TRACE(c.at);
    // Find gives an optional of an optional: the outer one says whether a fresh entry exists, the
    // inner one holds the name or a remembered failure.
    auto found = cache.Find(address, c.at);
    ASSERT_EQ(found.has_value(), c.fresh);
    if (c.fresh) {
      EXPECT_EQ(*found, std::optional<std::string>("printer.lan"));
    }
  }
  // An address that was never remembered gives an empty outer optional, even at the lookup time of
  // another entry.
  EXPECT_FALSE(cache.Find(*IPAddr::Parse("192.168.1.21"), lookedUp).has_value());
}

TEST(HostNameCacheTest, AFailedLookupIsRememberedAndANewOneReplacesIt) {
  const IPAddr address = *IPAddr::Parse("fd00::7");
  HostNameCache cache;
  // A nullopt name stores a failed lookup, which Find reports as a present outer optional holding
  // nullopt, unlike an address that isn't cached at all.
  cache.Remember(address, std::nullopt, 100);
  auto failed = cache.Find(address, 200);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed, std::nullopt);

  cache.Remember(address, "tv.lan", 300);
  EXPECT_EQ(cache.Find(address, 400), std::optional<std::optional<std::string>>("tv.lan"));
}

// A device that spoofs its source address makes a new address every query: the table stays
// bounded, the stale entries going first, then the oldest.
TEST(HostNameCacheTest, HoldsAtMostItsBoundStaleEntriesFirstThenTheOldest) {
  // Builds distinct addresses from base-256 digits of i; for example, i = 65793 gives 10.1.1.1.
  // Addresses stay distinct for any i below 2^24.
  auto nth = [](size_t i) {
    return *IPAddr::Parse("10." + std::to_string(i / 65536 % 256) + "." +
                          std::to_string(i / 256 % 256) + "." + std::to_string(i % 256));
  };
  HostNameCache cache;
  const int64_t start = 10'000'000;
  // Entry 0 is looked up kMaxAgeMS before start, so it is already stale at `later`. Entries 1 to
  // kMaxEntries-1 are fresh, and their times rise with i.
  cache.Remember(nth(0), "stale.lan", start - HostNameCache::kMaxAgeMS);
  for (size_t i = 1; i < HostNameCache::kMaxEntries; ++i) {
    cache.Remember(nth(i), std::nullopt, start + static_cast<int64_t>(i));
  }
  ASSERT_EQ(cache.Size(), HostNameCache::kMaxEntries);
  const int64_t later = start + static_cast<int64_t>(HostNameCache::kMaxEntries);
  // One entry past the bound forces an eviction. Entry 1, the oldest fresh one, must survive,
  // which shows the stale entry went first.
  cache.Remember(nth(HostNameCache::kMaxEntries), "new.lan", later);
  EXPECT_EQ(cache.Size(), HostNameCache::kMaxEntries);
  EXPECT_TRUE(cache.Find(nth(1), later).has_value()) << "the stale entry went, not a fresh one";

  // Three times the bound of newer entries pushes out every older one. The last one added remains,
  // and the first of this run, the oldest, is gone.
  for (size_t i = 0; i < 3 * HostNameCache::kMaxEntries; ++i) {
    cache.Remember(nth(100'000 + i), std::nullopt, later + 1 + static_cast<int64_t>(i));
  }
  EXPECT_EQ(cache.Size(), HostNameCache::kMaxEntries);
  const int64_t end = later + 1 + 3 * static_cast<int64_t>(HostNameCache::kMaxEntries);
  EXPECT_TRUE(cache.Find(nth(100'000 + 3 * HostNameCache::kMaxEntries - 1), end).has_value());
  EXPECT_FALSE(cache.Find(nth(100'000), end).has_value()) << "the oldest went";
}

}  // namespace
}  // namespace brelvane
