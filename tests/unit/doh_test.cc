/*
 * Tests the map from a fixed set of twelve public resolver addresses to their HTTPS query URLs,
 * and the starting state of a Doh client that has not yet reached any resolver. The address cases
 * show the map compares addresses by value, not by spelling, and wraps IPv6 addresses in brackets.
 * The client test shows queries that find no endpoint return nothing and leave it neither working
 * nor failing, with no down time set.
 */
#include "core/upstream/doh.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brelvane {
namespace {

TEST(DohEndpointTest, Table) {
  struct Case {
    const char* address;
    const char* url;  // nullptr: no endpoint
  } cases[] = {
      {"1.1.1.1", "https://1.1.1.1/dns-query"},
      {"1.0.0.1", "https://1.0.0.1/dns-query"},
      {"8.8.8.8", "https://8.8.8.8/dns-query"},
      {"8.8.4.4", "https://8.8.4.4/dns-query"},
      {"9.9.9.9", "https://9.9.9.9/dns-query"},
      {"149.112.112.112", "https://149.112.112.112/dns-query"},
      {"2606:4700:4700::1111", "https://[2606:4700:4700::1111]/dns-query"},
      {"2606:4700:4700::1001", "https://[2606:4700:4700::1001]/dns-query"},
      {"2001:4860:4860::8888", "https://[2001:4860:4860::8888]/dns-query"},
      {"2001:4860:4860::8844", "https://[2001:4860:4860::8844]/dns-query"},
      {"2620:fe::fe", "https://[2620:fe::fe]/dns-query"},
      {"2620:fe::9", "https://[2620:fe::9]/dns-query"},
      // Other spellings of the same address.
      {"2620:FE::FE", "https://[2620:fe::fe]/dns-query"},
      {"2620:00fe:0000:0000:0000:0000:0000:00fe", "https://[2620:fe::fe]/dns-query"},
      {"2606:4700:4700:0:0:0:0:1111", "https://[2606:4700:4700::1111]/dns-query"},
      // Not one of the twelve.
      {"::ffff:1.1.1.1", nullptr},
      {"2620:fe::fe%en0", nullptr},
      {"192.168.1.1", nullptr},
      {"1.1.1.2", nullptr},
      {"::1", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<IPAddr> address = IPAddr::Parse(c.address);
    ASSERT_TRUE(address.has_value()) << c.address;
    std::optional<std::string> url = DohEndpoint(*address);
    if (c.url == nullptr) {
      EXPECT_FALSE(url.has_value()) << c.address;
    } else {
      EXPECT_EQ(url.value_or("none"), c.url) << c.address;
    }
  }
  // A default-constructed address has no endpoint.
  EXPECT_FALSE(DohEndpoint(IPAddr()).has_value());
}

TEST(DohTest, StartsNeitherWorkingNorFailing) {
  ManualClock clock;
  // The route keeps this client off every real resolver; nothing here is sent anyway.
  Doh doh(DohOptions{&clock, {"127.0.0.1:9", ""}});
  EXPECT_FALSE(doh.IsWorking());
  EXPECT_FALSE(doh.IsFailing());
  EXPECT_EQ(doh.DownUntil(), 0);

  std::vector<IPAddr> upstreams = {*IPAddr::Parse("192.168.1.1"), *IPAddr::Parse("10.0.0.1")};
  // A zeroed 29-byte buffer serves as the query, since no query is sent here.
  const std::vector<uint8_t> query(29, 0);
  // The two private upstreams have no endpoint, so the query returns nothing, the same as with no
  // upstreams at all.
  EXPECT_FALSE(doh.Query({}, std::chrono::steady_clock::now() + std::chrono::seconds(4), query,
                         upstreams)
                   .has_value());
  EXPECT_FALSE(doh.Query({}, std::chrono::steady_clock::now() + std::chrono::seconds(4), query, {})
                   .has_value());
  // Failing for lack of an endpoint does not mark the client down.
  EXPECT_EQ(doh.DownUntil(), 0);
  EXPECT_FALSE(doh.IsFailing());
  EXPECT_FALSE(doh.IsWorking());
  // Noting plain-only use does not count as the client working.
  doh.NotePlainOnly();
  EXPECT_FALSE(doh.IsWorking());
}

}  // namespace
}  // namespace brelvane
