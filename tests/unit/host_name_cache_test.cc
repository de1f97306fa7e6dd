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
  for (const Case& c : {Case{lookedUp, true}, Case{lookedUp + HostNameCache::kMaxAgeMS - 1, true},
                        Case{lookedUp + HostNameCache::kMaxAgeMS, false},
                        Case{lookedUp - 1, false}}) {  // the clock was set back
    SCOPED_TRACE(c.at);
    auto found = cache.Find(address, c.at);
    ASSERT_EQ(found.has_value(), c.fresh);
    if (c.fresh) {
      EXPECT_EQ(*found, std::optional<std::string>("printer.lan"));
    }
  }
  EXPECT_FALSE(cache.Find(*IPAddr::Parse("192.168.1.21"), lookedUp).has_value());
}

TEST(HostNameCacheTest, AFailedLookupIsRememberedAndANewOneReplacesIt) {
  const IPAddr address = *IPAddr::Parse("fd00::7");
  HostNameCache cache;
  cache.Remember(address, std::nullopt, 100);
  auto failed = cache.Find(address, 200);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed, std::nullopt);

  cache.Remember(address, "tv.lan", 300);
  EXPECT_EQ(cache.Find(address, 400), std::optional<std::optional<std::string>>("tv.lan"));
}

}  // namespace
}  // namespace brelvane
