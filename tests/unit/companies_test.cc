/*
 * Checks the company table, which decodes JSON whose entries are four-element arrays of name,
 * owner, purpose and group and whose domains map to entry indexes. Lookup walks a host name's
 * labels towards the nearest listed ancestor, Matches searches a company by text, and BaseDomain
 * cuts a name down with public-suffix rules. The hand-made fixture covers odd shapes, and the last
 * two tests hold the built-in table to the properties that lookups and reports depend on.
 */
#include "core/tables/companies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace brelvane {
namespace {

using nlohmann::json;

// Decode accepts this text, even with a null name, an index of 99 past the five entries and a
// negative index. Those bad indexes are passed over only at lookup time.
constexpr std::string_view kFixture = R"({
  "updated": "2024-01-01T00:00:00.000Z",
  "entries": [
    ["Trackly", null, null, "Trackly"],
    ["Trackly Pixel", "Adcorp", "Advertising", "Adcorp"],
    ["Quiet", null, null, null],
    [null, null, null, null],
    ["Widget", "Ownerco", "Tracks app use", "Groupco"]
  ],
  "domains": {
    "trackly.com": 0,
    "pixel.trackly.com": 1,
    "quiet.net": 2,
    "nameless.org": 3,
    "widget.io": 4,
    "in.range.org": 0,
    "bad.in.range.org": 99,
    "negative.org": -1
  }
})";

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a void function. The decode
// error is printed when it fails.
CompanyTable fixture() {
  auto table = CompanyTable::Decode(kFixture);
  EXPECT_TRUE(table.ok()) << table.error();
  return std::move(table).value();
}

TEST(CompaniesTest, NameBelongsToNearestListedAncestor) {
  const CompanyTable table = fixture();
  struct Case {
    const char* name;
    const char* want;  // nullptr: no company
  };
  // For "x.y.pixel.trackly.com", leading labels are dropped one at a time, and "pixel.trackly.com"
  // is found before "trackly.com" is ever reached.
  const Case cases[] = {
      {"trackly.com", "Trackly"},
      {"www.trackly.com", "Trackly"},
      {"a.b.trackly.com", "Trackly"},
      {"pixel.trackly.com", "Trackly Pixel"},  // the more specific listed domain wins
      {"x.y.pixel.trackly.com", "Trackly Pixel"},
      {"other.trackly.com", "Trackly"},
      {"xtrackly.com", nullptr},  // label boundaries, not text suffixes
      {"com", nullptr},
      {"example.org", nullptr},
      {"", nullptr},
      {"negative.org", nullptr},
      {"bad.in.range.org", "Trackly"},  // an index past the entries is passed over
      {"x.bad.in.range.org", "Trackly"},
  };
  for (const auto& c : cases) {
    auto company = table.Lookup(c.name);
    if (c.want == nullptr) {
      EXPECT_FALSE(company.has_value()) << c.name;
    } else {
      // ASSERT stops this case before company is dereferenced on the next line.
      ASSERT_TRUE(company.has_value()) << c.name;
      EXPECT_EQ(company->Name, c.want) << c.name;
    }
  }
}

TEST(CompaniesTest, LookupCarriesOwnerPurposeAndGroup) {
  const CompanyTable table = fixture();
  auto pixel = table.Lookup("pixel.trackly.com");
  ASSERT_TRUE(pixel);
  EXPECT_EQ(pixel->Owner, "Adcorp");
  EXPECT_EQ(pixel->Purpose, "Advertising");
  EXPECT_EQ(pixel->Group, "Adcorp");

  auto quiet = table.Lookup("quiet.net");
  ASSERT_TRUE(quiet);
  // Owner and purpose stay empty optionals when null. Group below is compared as a plain string
  // instead.
  EXPECT_FALSE(quiet->Owner);
  EXPECT_FALSE(quiet->Purpose);
  EXPECT_EQ(quiet->Group, "");  // an absent group reads as empty

  auto nameless = table.Lookup("nameless.org");
  ASSERT_TRUE(nameless);
  // A null name still gives a company, with an empty name.
  EXPECT_EQ(nameless->Name, "");
}

TEST(CompaniesTest, SerialisesWithoutGroupAndWithNulls) {
  const CompanyTable table = fixture();
  // The group is left out of the JSON, while an absent owner or purpose is written as null rather
  // than dropped.
  EXPECT_EQ(json(*table.Lookup("trackly.com")).dump(),
            R"({"name":"Trackly","owner":null,"purpose":null})");
  EXPECT_EQ(json(*table.Lookup("pixel.trackly.com")).dump(),
            R"({"name":"Trackly Pixel","owner":"Adcorp","purpose":"Advertising"})");
}

TEST(CompaniesTest, MatchesSearchesNameAndGroupFromThreeBytes) {
  const CompanyTable table = fixture();
  struct Case {
    const char* name;
    const char* search;
    bool want;
  };
  // A search needs at least three bytes and is matched case-sensitively against the lower-cased
  // name or group. The domain, owner and purpose do not count.
  const Case cases[] = {
      {"www.trackly.com", "tr", false},  // two bytes are too short even when they occur
      {"www.trackly.com", "tra", true},
      {"www.trackly.com", "ckly", true},       // the name is lower-cased
      {"www.trackly.com", "TRA", false},       // the search text is not
      {"pixel.trackly.com", "adc", true},      // the group
      {"pixel.trackly.com", "advert", false},  // never the purpose
      {"widget.io", "groupco", true},
      {"widget.io", "ownerco", false},    // never the owner
      {"example.org", "example", false},  // no company
      {"quiet.net", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table.Matches(c.name, c.search), c.want) << c.name << " / " << c.search;
  }
}

TEST(CompaniesTest, DecodeRejectsWhatDoesNotFitTheShape) {
  // In order: empty text, non-JSON text, a top-level array, a missing key, entries that are an
  // object, entries of three and of five elements, a number where owner must be string or null, a
  // string index, a fractional index, and domains that are an array.
  const char* broken[] = {
      "",
      "not json",
      "[]",
      R"({"domains": {}})",
      R"({"entries": []})",
      R"({"entries": {}, "domains": {}})",
      R"({"entries": [["a", null, null]], "domains": {}})",
      R"({"entries": [["a", null, null, "a", "b"]], "domains": {}})",
      R"({"entries": [["a", 1, null, "a"]], "domains": {}})",
      R"({"entries": [["a", null, null, "a"]], "domains": {"a.com": "0"}})",
      R"({"entries": [["a", null, null, "a"]], "domains": {"a.com": 0.5}})",
      R"({"entries": [["a", null, null, "a"]], "domains": []})",
  };
  for (const char* text : broken) EXPECT_FALSE(CompanyTable::Decode(text).ok()) << text;
}

TEST(CompaniesTest, BaseDomain) {
  struct Case {
    const char* name;
    const char* want;
  };
  // A known suffix keeps one more label. An unknown suffix counts as its last label alone. Names
  // with an empty label or a leading or trailing dot come back unchanged.
  const Case cases[] = {
      {"www.example.com", "example.com"},  // three labels under a one-label suffix
      {"a.b.c.example.com", "example.com"},
      {"example.com", "example.com"},
      {"example.co.uk", "example.co.uk"},  // three labels under a two-label suffix
      {"www.example.co.uk", "example.co.uk"},
      {"a.b.someone.github.io", "someone.github.io"},  // a private-section suffix
      {"github.io", "github.io"},
      {"www.city.kawasaki.jp", "city.kawasaki.jp"},      // an exception rule
      {"foo.bar.notarealsuffix", "bar.notarealsuffix"},  // unknown suffix: the last label
      {"co.uk", "co.uk"},                                // a public suffix itself
      {"com", "com"},
      {"localhost", "localhost"},
      {"", ""},
      {"a..example.com", "a..example.com"},
      {".example.com", ".example.com"},
      {"example.com.", "example.com."},
  };
  for (const auto& c : cases) EXPECT_EQ(BaseDomain(c.name), c.want) << c.name;
}

// The shipped table decodes and keeps the properties the lookups and reports rely on.
TEST(CompaniesTest, BuiltinTableIsWellFormed) {
  auto decoded = CompanyTable::Decode(BuiltinCompanyJSON());
  ASSERT_TRUE(decoded.ok()) << decoded.error();

  // Parsed again without exceptions, so malformed text gives a discarded value that the is_object
  // assertion catches.
  json document = json::parse(BuiltinCompanyJSON(), nullptr, false);
  ASSERT_TRUE(document.is_object());
  const json& entries = document["entries"];
  const json& domains = document["domains"];
  EXPECT_EQ(decoded->EntryCount(), entries.size());
  EXPECT_EQ(decoded->DomainCount(), domains.size());
  EXPECT_GT(entries.size(), 1000u);
  EXPECT_TRUE(document["updated"].is_string());

  const std::set<std::string> purposes = {
      "Advertising",         "Tracks website visits",  "Tracks app use",
      "Collects usage data", "Delivers website files", "Social media",
      "Video and audio",     "Website hosting",        "Email",
      "Cookie notices",      "Adult advertising"};
  // Marks every entry that some domain points at, so the entry loop below can flag entries that no
  // domain reaches.
  std::vector<bool> targeted(entries.size(), false);
  for (const auto& [domain, index] : domains.items()) {
    ASSERT_TRUE(index.is_number_unsigned()) << domain;
    ASSERT_LT(index.get<size_t>(), entries.size()) << domain;
    targeted[index.get<size_t>()] = true;
    // Labels are dots plus one, so "a.b.com" gives 3, and only 2 to 4 labels are allowed.
    size_t labels = 1 + std::count(domain.begin(), domain.end(), '.');
    EXPECT_TRUE(labels >= 2 && labels <= 4) << domain;
    EXPECT_FALSE(domain.starts_with("www.")) << domain;
    EXPECT_EQ(domain.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_."),
              std::string::npos)
        << domain;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const json& e = entries[i];
    EXPECT_TRUE(targeted[i]) << "entry " << i << " is no domain's target";
    // Every entry needs a non-empty string name, unlike the fixture, which allowed null.
    ASSERT_TRUE(e[0].is_string() && !e[0].get<std::string>().empty()) << e.dump();
    if (e[2].is_string()) {
      EXPECT_TRUE(purposes.count(e[2].get<std::string>())) << e.dump();
    }
    if (e[1].is_string()) {
      // Where an owner is given, the group must equal it. Only entries with a null owner may carry
      // some other group.
      EXPECT_EQ(e[3], e[1]) << e.dump();
    }
  }
}

TEST(CompaniesTest, BuiltinTableSmokeChecks) {
  // The free functions look up and search the built-in table.
  auto analytics = LookupCompany("www.google-analytics.com");
  ASSERT_TRUE(analytics);
  EXPECT_EQ(analytics->Name, "Google Analytics");
  EXPECT_EQ(analytics->Owner, "Google");
  EXPECT_EQ(analytics->Purpose, "Tracks website visits");
  EXPECT_EQ(analytics->Group, "Google");

  auto ads = LookupCompany("stats.g.doubleclick.net");
  ASSERT_TRUE(ads);
  EXPECT_EQ(ads->Purpose, "Advertising");
  EXPECT_TRUE(CompanyMatches("stats.g.doubleclick.net", "google"));
  // "go" occurs in "google" but is under the three-byte minimum.
  EXPECT_FALSE(CompanyMatches("stats.g.doubleclick.net", "go"));

  auto firebase = LookupCompany("app-measurement.com");
  ASSERT_TRUE(firebase);
  EXPECT_EQ(firebase->Purpose, "Tracks app use");

  // A name under the reserved .invalid top-level domain must not resolve to any company.
  EXPECT_FALSE(LookupCompany("example.invalid"));
}

}  // namespace
}  // namespace brelvane
