/*
 * Tests for the reports in two layers: pure helpers first (clamping the hour window, grouping
 * blocked domains by company, picking a top three, grouping connection bytes by country), then the
 * engine's reports read from a database the fixture fills directly. The engine-backed tests open
 * the engine in SetUp, write rows with Query and Connection, and set rules through the reports
 * API. They then check the results against today's filter verdicts. Times are built from kStartMS,
 * the fake clock's start, so every window boundary is exact.
 */
#include <map>
#include <nlohmann/json.hpp>

#include "core/tables/geo.h"
#include "tests/fakes/engine_test_peer.h"
#include "tests/unit/engine_reports_fixture.h"

namespace brelvane::testing {
namespace {

// Milliseconds in an hour, 60 × 60 × 1000, the unit the timestamps here are given in.
constexpr int64_t kHour = 3'600'000;

// ---- Pure steps ----

TEST(ClampHours, ZeroIsOneAndTheWeekIsTheMost) {
  // Zero is raised to one hour. Anything over 168, a week, comes down to 168, UINT32_MAX included.
  const std::pair<uint32_t, int64_t> cases[] = {
      {0, 1}, {1, 1}, {24, 24}, {168, 168}, {169, 168}, {1000, 168}, {UINT32_MAX, 168}};
  for (const auto& [given, expected] : cases) EXPECT_EQ(clampHours(given), expected) << given;
}

TEST(TopCompanies, SumsPerGroupAndKeepsTheFiveLargest) {
  // doubleclick.net and googlesyndication.com both count towards Google, 7 + 5 = 12 over two
  // domains. unknown.example has no company and stands as its own group of 12 with one domain.
  // Only the five largest of the groups remain, so taboola and the facebook.net group go, and the
  // ties at 12, 3 and 2 come out in name order in this expectation.
  const std::vector<DomainCount> domains = {{"doubleclick.net", 7},  {"googlesyndication.com", 5},
                                            {"unknown.example", 12}, {"criteo.com", 3},
                                            {"hotjar.com", 3},       {"adnxs.com", 2},
                                            {"taboola.com", 1},      {"facebook.net", 2}};
  std::vector<CompanyCount> top = TopCompanies(domains);
  EXPECT_EQ(top, (std::vector<CompanyCount>{{"Google", 12, 2},
                                            {"unknown.example", 12, 1},
                                            {"Criteo", 3, 1},
                                            {"Hotjar", 3, 1},
                                            {"AppNexus", 2, 1}}));
  EXPECT_TRUE(TopCompanies({}).empty());
}

TEST(Top3, LargestValuesThenKeyOrder) {
  // c leads with 9, a and b tie at 5 and come in key order, and d, the fourth, is cut.
  EXPECT_EQ(top3({{"b", 5}, {"a", 5}, {"c", 9}, {"d", 1}}),
            (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(top3({{"only", 1}}), (std::vector<std::string>{"only"}));
  EXPECT_TRUE(top3({}).empty());
}

// Two public addresses in different countries, looked up in the built-in table.
struct TwoCountries {
  std::string ipA = "8.8.8.8", ipB = "1.1.1.1";
  // Looked up at run time, so the test names no country. The ASSERTs below stop the test if the
  // table lacks either address or gives both the same code.
  std::string codeA = std::string(Country(*IPAddr::Parse("8.8.8.8")));
  std::string codeB = std::string(Country(*IPAddr::Parse("1.1.1.1")));
};

TEST(CountriesOf, GroupsBytesByCountryWithAppsAndSites) {
  TwoCountries c;
  ASSERT_FALSE(c.codeA.empty());
  ASSERT_FALSE(c.codeB.empty());
  ASSERT_NE(c.codeA, c.codeB);
  // The fifth field is bytes sent and the sixth bytes received, as codeA's totals show: sent 100 +
  // 10 + 500 = 610, received 50 + 10 + 0 = 60.
  const std::vector<ConnRow> rows = {
      {"Browser", false, c.ipA, "stats.doubleclick.net", 100, 50},
      {"Browser", false, c.ipA, "www.shop.co.uk", 10, 10},
      {"Mail", false, c.ipA, std::nullopt, 500, 0},
      {"Chat", false, c.ipB, std::nullopt, 10, 10},
      {"Chat", false, c.ipB, std::nullopt, 0, 0},             // no bytes
      {"Printer", false, "192.168.1.50", "p.lan", 999, 999},  // local: no country
      {"Odd", false, "not an address", std::nullopt, 999, 999},
      {"Big", false, c.ipB, std::nullopt, INT64_MAX, 1},  // saturates
  };
  std::vector<CountryTraffic> countries = CountriesOf(rows);
  ASSERT_EQ(countries.size(), 2u);
  EXPECT_EQ(countries[0].Code, c.codeB);
  EXPECT_EQ(countries[0].Sent, INT64_MAX);
  EXPECT_EQ(countries[0].Apps, (std::vector<std::string>{"Big", "Chat"}));
  EXPECT_TRUE(countries[0].Sites.empty());
  EXPECT_EQ(countries[1],
            (CountryTraffic{c.codeA, 610, 60, {"Mail", "Browser"}, {"Google", "shop.co.uk"}}));

  // The JSON field names are lower case, and an empty site list still serialises as an array.
  nlohmann::json json = countries[1];
  EXPECT_EQ(json["apps"], nlohmann::json({"Mail", "Browser"}));
  nlohmann::json empty = countries[0];
  EXPECT_TRUE(empty["sites"].is_array());
}

TEST(CountriesOf, EqualTotalsByCode) {
  TwoCountries c;
  // Both countries total 10 bytes, so the tie falls to the country code, smaller first.
  std::vector<CountryTraffic> countries = CountriesOf(std::vector<ConnRow>{
      {"A", false, c.ipA, std::nullopt, 5, 5}, {"A", false, c.ipB, std::nullopt, 10, 0}});
  ASSERT_EQ(countries.size(), 2u);
  EXPECT_LT(countries[0].Code, countries[1].Code);
}

// ---- Reports on the database ----

class EngineReportsTest : public ReportsTest {
 protected:
  // Every test in this fixture starts with the engine open and its reverse lookups sent to the
  // loopback router.
  void SetUp() override { OpenEngine(); }
};

TEST_F(EngineReportsTest, OverviewCutsTopListsAndCountsSecurityBlocks) {
  // One second before the fake start time, so inside a one-hour window.
  const int64_t t = kStartMS - 1000;
  // ads0 gets 20 blocked queries, ads1 gets 19, down to ads8 with 12: 20 + 19 + … + 12 = (20 + 12)
  // × 9 / 2 = 144.
  for (int i = 0; i < 9; ++i) {
    for (int n = 0; n < 20 - i; ++n) {
      Query(t, "10.0.0.2", "ads" + std::to_string(i) + ".example", 1, "Ads list");
    }
  }
  for (int i = 0; i < 9; ++i) Query(t, "10.0.0.2", "ok" + std::to_string(i) + ".example");
  Query(t, "10.0.0.2", "malware.example", 1, "Bad sites");
  Query(t, "10.0.0.2", "malware.example", 1, "Bad sites");
  // The total below is 144 ads, 9 allowed and 2 malware, 155 in all. This action-2 row and
  // old.example, two hours back, are not part of it.
  Query(t, "10.0.0.2", "router.lan", 2);
  Query(t - 2 * kHour, "10.0.0.2", "old.example", 1, "Bad sites");
  // Added after the rows are written: the two malware rows count as security blocks because their
  // source names a security-category list. The third one falls outside the hour.
  AddList("Bad sites", "security", {"malware.example"});

  Result<brelvane::Overview> overview = engine->reports().Overview(1);
  ASSERT_TRUE(overview.ok()) << overview.error();
  EXPECT_EQ(overview->Total, (20 + 12) * 9 / 2 + 9 + 2);
  EXPECT_EQ(overview->Timeline.size(), 48u);
  // Both top lists stop at eight, with ten blocked names and nine allowed ones in the window.
  EXPECT_EQ(overview->TopBlocked.size(), 8u);
  EXPECT_EQ(overview->TopAllowed.size(), 8u);
  EXPECT_EQ(overview->SecurityBlocked, 2);
  EXPECT_EQ(overview->TopCompanies.size(), 5u);
  // ads0.example has no company, so it heads the company list as its own group of 20 with one
  // domain.
  EXPECT_EQ(overview->TopCompanies[0], (CompanyCount{"ads0.example", 20, 1}));
}

TEST_F(EngineReportsTest, OverviewCompaniesComeFromBeyondTheCut) {
  const int64_t t = kStartMS - 1000;
  // Eight names with 3 blocked queries each fill the eight-place top list ahead of each Google
  // name's 2.
  for (int i = 0; i < 8; ++i) {
    for (int n = 0; n < 3; ++n) Query(t, "10.0.0.2", "ads" + std::to_string(i) + ".example", 1);
  }
  for (const char* google : {"doubleclick.net", "googlesyndication.com", "google-analytics.com"}) {
    for (int n = 0; n < 2; ++n) Query(t, "10.0.0.2", google, 1);
  }
  Result<brelvane::Overview> overview = engine->reports().Overview(24);
  ASSERT_TRUE(overview.ok()) << overview.error();
  ASSERT_EQ(overview->TopBlocked.size(), 8u);
  for (const DomainCount& row : overview->TopBlocked) EXPECT_EQ(row.Count, 3) << row.Domain;
  ASSERT_FALSE(overview->TopCompanies.empty());
  // Google still leads with 6 over 3 domains, so companies are summed from every blocked name, not
  // only the eight kept. Blocks with no source are not security ones.
  EXPECT_EQ(overview->TopCompanies[0], (CompanyCount{"Google", 6, 3}));
  EXPECT_EQ(overview->SecurityBlocked, 0);
}

TEST_F(EngineReportsTest, QueryLogThisComputerStandsForItsThreeAddresses) {
  const int64_t t = kStartMS - 1000;
  Query(t, "127.0.0.1", "a.example");
  Query(t + 1, "::1", "b.example");
  Query(t + 2, "192.168.1.20", "c.example");
  Query(t + 3, "10.0.0.2", "d.example");
  Query(t + 4, "10.0.0.2", "blocked.example", 1, "blocked.example");
  ASSERT_TRUE(engine->reports().SetRule("blocked.example", "block").ok());

  for (const char* client : {"::1", "127.0.0.1", "192.168.1.20", "127.0.0.9"}) {
    LogFilter filter;
    filter.Client = client;
    Result<std::vector<LogRow>> rows = engine->reports().QueryLog(filter);
    ASSERT_TRUE(rows.ok()) << rows.error();
    EXPECT_EQ(rows->size(), 3u) << client;
  }
  LogFilter one;
  one.Client = "10.0.0.2";
  Result<std::vector<LogRow>> rows = engine->reports().QueryLog(one);
  ASSERT_TRUE(rows.ok());
  // Newest first. Now is the verdict the filter gives today, so blocked.example, logged before its
  // rule existed, reads as blocked by rule.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Now->State, kVerdictBlockedByRule);
  EXPECT_EQ((*rows)[1].Now->State, kVerdictPass);
  nlohmann::json pass = (*rows)[1];
  // A passing verdict serialises with its state alone.
  EXPECT_EQ(pass["now"], nlohmann::json({{"state", "pass"}}));

  Result<std::vector<LogRow>> everything = engine->reports().QueryLog(LogFilter{});
  ASSERT_TRUE(everything.ok());
  EXPECT_EQ(everything->size(), 5u);

  // Without a LAN address the loopback texts still go together.
  net->Set(std::nullopt, Addr("192.168.1.1"));
  engine->RefreshNetwork();
  EXPECT_EQ(engine->reports().ClientAddresses("127.0.0.1"),
            (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(engine->reports().ClientAddresses("192.168.1.20"),
            (std::vector<std::string>{"192.168.1.20"}));
  EXPECT_EQ(engine->reports().ClientAddresses("not an address"),
            (std::vector<std::string>{"not an address"}));
  EXPECT_TRUE(engine->reports().ClientAddresses("").empty());
}

TEST_F(EngineReportsTest, DomainsCarryBaseVerdictAndCompany) {
  const int64_t t = kStartMS - 1000;
  Query(t, "10.0.0.2", "stats.doubleclick.net");
  Query(t, "10.0.0.2", "stats.doubleclick.net");
  Query(t, "10.0.0.3", "www.shop.co.uk");
  Query(t - 2 * kHour, "10.0.0.3", "old.example");
  ASSERT_TRUE(engine->reports().SetRule("shop.co.uk", "allow").ok());

  // One hour back, with no client and no third filter. old.example, two hours back, is left out,
  // and the busier name comes first.
  Result<std::vector<DomainRow>> rows = engine->reports().Domains(1, "", std::nullopt);
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Stat.Domain, "stats.doubleclick.net");
  // The base is the registered domain, two labels for doubleclick.net and three under co.uk. The
  // company comes with it, and the verdict is today's, so the allow rule shows on shop.co.uk.
  EXPECT_EQ((*rows)[0].Base, "doubleclick.net");
  ASSERT_TRUE((*rows)[0].Company.has_value());
  EXPECT_EQ((*rows)[0].Company->Name, "DoubleClick");
  EXPECT_EQ((*rows)[0].Verdict.State, kVerdictPass);
  EXPECT_EQ((*rows)[1].Base, "shop.co.uk");
  EXPECT_EQ((*rows)[1].Verdict.State, kVerdictAllowed);
  EXPECT_FALSE((*rows)[1].Company.has_value());

  // A client narrows the rows to its own queries. An unknown client gets none, without error.
  rows = engine->reports().Domains(1, "10.0.0.3", std::nullopt);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);

  rows = engine->reports().Domains(1, "10.0.0.99", std::nullopt);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
}

// ---- Rules ----

TEST_F(EngineReportsTest, SetRuleNormalisesValidatesAndInstalls) {
  // Spaces are trimmed, case lowered and trailing dots dropped before the rule is stored. The rule
  // then also covers subdomains, and CreatedAt is the fake clock's time.
  ASSERT_TRUE(engine->reports().SetRule("  Ads.Example..  ", "block").ok());
  Result<std::vector<Rule>> rules = engine->reports().Rules();
  ASSERT_TRUE(rules.ok());
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].Domain, "ads.example");
  EXPECT_EQ((*rules)[0].CreatedAt, kStartMS);
  EXPECT_EQ(engine->filter().Check("www.ads.example").State, kVerdictBlockedByRule);

  struct Case {
    std::string domain, kind, error;
  };
  // Domain errors quote the name after trimming and lowering. Kind errors quote the kind as given,
  // so "Allow" with a capital is refused.
  const Case refused[] = {
      {" Bad_Name!.example ", "block", "\"bad_name!.example\" is not a valid domain"},
      {"localhost", "allow", "\"localhost\" is not a valid domain"},
      {"10.0.0.1", "block", "\"10.0.0.1\" is not a valid domain"},
      {"ok.example", "Allow", "\"Allow\" is not a rule kind"},
      {"ok.example", "deny", "\"deny\" is not a rule kind"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(engine->reports().SetRule(c.domain, c.kind).error(), c.error)
        << c.domain << " " << c.kind;
  }
  // None of the refused rules was stored.
  EXPECT_EQ(engine->reports().Rules()->size(), 1u);

  // Removal is never validated.
  EXPECT_TRUE(engine->reports().SetRule("not valid!", "").ok());
  // An empty kind removes the rule, and the name is normalised the same way, so "ADS.EXAMPLE."
  // matches ads.example.
  ASSERT_TRUE(engine->reports().SetRule("ADS.EXAMPLE.", "").ok());
  EXPECT_TRUE(engine->reports().Rules()->empty());
  EXPECT_EQ(engine->filter().Check("ads.example").State, kVerdictPass);
}

TEST_F(EngineReportsTest, RuleChangesAtOnceAllEndUpInstalled) {
  std::vector<std::jthread> writers;
  // Sixteen threads each add five rules at once, eighty in all.
  for (int i = 0; i < 16; ++i) {
    writers.emplace_back([this, i] {
      for (int n = 0; n < 5; ++n) {
        std::string name = 'r' + std::to_string(i) + "-" + std::to_string(n) + ".example";
        EXPECT_TRUE(engine->reports().SetRule(name, "block").ok());
      }
    });
  }
  // Clearing the vector joins every writer before the filter is checked.
  writers.clear();
  for (int i = 0; i < 16; ++i) {
    for (int n = 0; n < 5; ++n) {
      std::string name = 'r' + std::to_string(i) + "-" + std::to_string(n) + ".example";
      // Each of the eighty rules must be in the filter, so no concurrent change was lost.
      EXPECT_EQ(engine->filter().Check(name).State, kVerdictBlockedByRule) << name;
    }
  }
}

TEST_F(EngineReportsTest, AllowSitesChecksEveryNameAsGivenFirst) {
  // Names are checked as given, without trimming, before any is written. One bad name refuses the
  // whole batch, so a.example is not stored either.
  EXPECT_EQ(engine->reports().AllowSites({"a.example", " b.example", "c.example"}).error(),
            "\" b.example\" is not a valid domain");
  EXPECT_TRUE(engine->reports().Rules()->empty());

  ASSERT_TRUE(engine->reports().AllowSites({"a.example", "b.example"}).ok());
  EXPECT_EQ(engine->filter().Check("a.example").State, kVerdictAllowed);
  EXPECT_EQ(engine->filter().Check("b.example").State, kVerdictAllowed);
  // An empty batch succeeds.
  EXPECT_TRUE(engine->reports().AllowSites({}).ok());
}

TEST_F(EngineReportsTest, ClearLogEmptiesQueriesAndConnections) {
  Query(kStartMS - 1000, "10.0.0.2", "a.example");
  Connection(HourOf(kStartMS), "Browser", "8.8.8.8", 1, 1);
  ASSERT_TRUE(engine->reports().ClearLog().ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM queries"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM connections"), 0);
}

// ---- The site test ----

TEST_F(EngineReportsTest, SiteTestListsNamesBlockedNowWithinItsWindow) {
  // cdn.example is on the ads list but allowed by the rule below, so it must not come out as a
  // hit.
  AddList("Ads list", "ads", {"tracker.example", "cdn.example"});
  AddList("Scam list", "security", {"scam-login.example"});
  ASSERT_TRUE(engine->reports().SetRule("mine.example", "block").ok());
  ASSERT_TRUE(engine->reports().SetRule("cdn.example", "allow").ok());

  // The test starts at the fake clock's time and pauses filtering for 180,000 ms, three minutes.
  const int64_t start = engine->StartSiteTest();
  EXPECT_EQ(start, kStartMS);
  EXPECT_TRUE(engine->IsPaused());
  EXPECT_EQ(EngineTestPeer(*engine).PausedUntil(), kStartMS + 180'000);

  // These rows use action 0, as if filtering were paused. Hits are judged by what the filter would
  // block now.
  Query(start, "10.0.0.2", "tracker.example");
  Query(start + 1, "10.0.0.2", "mine.example");
  Query(start + 2, "10.0.0.2", "mine.example");
  Query(start + 3, "10.0.0.2", "cdn.example");   // allowed by the user
  Query(start + 4, "10.0.0.2", "shop.example");  // passes
  Query(start + 5, "10.0.0.2", "scam-login.example");
  Query(start - 1, "10.0.0.2", "before.tracker.example");
  Query(start + 180'000, "10.0.0.2", "tracker.example");     // just after: not counted
  Query(start + 179'999, "10.0.0.2", "doubleclick.net", 2);  // answered locally

  // The window runs from start up to but not including start + 180,000, so the rows at start − 1
  // and at start + 180,000 are out. Allowed cdn, passing shop and the locally answered
  // doubleclick.net are not hits, which leaves tracker, mine and scam-login.
  Result<std::vector<SiteTestHit>> hits = engine->reports().SiteTestHits(start);
  ASSERT_TRUE(hits.ok()) << hits.error();
  ASSERT_EQ(hits->size(), 3u);
  std::map<std::string, const SiteTestHit*> byName;
  // Keyed by domain so each hit is looked up by name. The size check shows that no domain repeats,
  // so mine.example's two queries give one hit.
  for (const SiteTestHit& hit : *hits) byName[hit.Domain] = &hit;
  ASSERT_EQ(byName.size(), 3u);
  EXPECT_EQ((*hits)[0].Domain, "mine.example");
  EXPECT_TRUE(byName["mine.example"]->BlockedByYou);
  // A rule's source is the rule's own domain, and a list's source is the list's name.
  EXPECT_EQ(byName["mine.example"]->Source, "mine.example");
  EXPECT_FALSE(byName["mine.example"]->Security);
  EXPECT_FALSE(byName["tracker.example"]->BlockedByYou);
  EXPECT_EQ(byName["tracker.example"]->Base, "tracker.example");
  EXPECT_FALSE(byName["tracker.example"]->Security);
  // Which list blocks a hit comes along, so a scam site is never offered ticked.
  EXPECT_FALSE(byName["scam-login.example"]->BlockedByYou);
  EXPECT_EQ(byName["scam-login.example"]->Source, "Scam list");
  EXPECT_TRUE(byName["scam-login.example"]->Security);

  nlohmann::json json = *byName["tracker.example"];
  // Keys come out in alphabetical order, and a missing company is null.
  EXPECT_EQ(json.dump(), R"({"base":"tracker.example","blockedByYou":false,"company":null,)"
                         R"("domain":"tracker.example","security":false,"source":"Ads list"})");

  // Any start, the largest included, reads without overflow.
  Result<std::vector<SiteTestHit>> none = engine->reports().SiteTestHits(INT64_MAX);
  // start + 180,000 would not fit in int64, yet the read succeeds and finds nothing.
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// ---- Connections ----

TEST_F(EngineReportsTest, WhereDataAndAppConnectionsReadTheWindow) {
  // Rows in the current hour. ipB's row three hours back falls outside a one-hour window but
  // inside a four-hour one.
  const int64_t hour = HourOf(kStartMS);
  TwoCountries c;
  Connection(hour, "Browser", c.ipA, 300, 100, "stats.doubleclick.net");
  Connection(hour, "Browser", "192.168.1.50", 50, 50, "printer.lan", false, 631);
  Connection(hour - 3 * kHour, "Browser", c.ipB, 999, 999);
  ASSERT_TRUE(engine->reports().SetRule("doubleclick.net", "block").ok());

  // The printer's local address has no country, so one hour gives only codeA, whose site is Google
  // through stats.doubleclick.net.
  Result<std::vector<CountryTraffic>> countries = engine->reports().WhereData(1);
  ASSERT_TRUE(countries.ok()) << countries.error();
  ASSERT_EQ(countries->size(), 1u);
  EXPECT_EQ((*countries)[0].Code, c.codeA);
  EXPECT_EQ((*countries)[0].Sites, (std::vector<std::string>{"Google"}));
  countries = engine->reports().WhereData(4);
  ASSERT_TRUE(countries.ok());
  EXPECT_EQ(countries->size(), 2u);

  Result<std::vector<brelvane::AppTraffic>> apps = engine->reports().AppTraffic(1);
  ASSERT_TRUE(apps.ok());
  ASSERT_EQ(apps->size(), 1u);
  // Sent is 300 + 50, so local traffic counts towards an app though not towards a country.
  EXPECT_EQ((*apps)[0].Sent, 350);

  Result<std::vector<ConnectionRow>> rows = engine->reports().AppConnections(1, "Browser");
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  const ConnectionRow& remote = (*rows)[0];
  EXPECT_EQ(remote.Host, "stats.doubleclick.net");
  EXPECT_EQ(remote.Base, "doubleclick.net");
  // The verdict comes from the doubleclick.net block rule, reached through the host's base.
  EXPECT_EQ(remote.Verdict->State, kVerdictBlockedByRule);
  EXPECT_EQ(remote.Company->Name, "DoubleClick");
  EXPECT_FALSE(remote.OnNetwork);
  const ConnectionRow& printer = (*rows)[1];
  EXPECT_TRUE(printer.OnNetwork);
  EXPECT_EQ(printer.Port, 631);

  Connection(hour, "Mail", c.ipB, 5, 5);
  rows = engine->reports().AppConnections(1, "Mail");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  // With no host there is no base, and so no verdict or company either.
  EXPECT_FALSE((*rows)[0].Base.has_value());
  EXPECT_FALSE((*rows)[0].Verdict.has_value());
  EXPECT_FALSE((*rows)[0].Company.has_value());

  rows = engine->reports().AppConnections(1, "Nobody");
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
}

TEST_F(EngineReportsTest, StoreErrorsReachTheCaller) {
  // With both tables gone, each report below must return an error, not an empty result.
  Sql("DROP TABLE queries");
  Sql("DROP TABLE connections");
  EXPECT_FALSE(engine->reports().Overview(24).ok());
  EXPECT_FALSE(engine->reports().QueryLog(LogFilter{}).ok());
  EXPECT_FALSE(engine->reports().Domains(24, "", std::nullopt).ok());
  EXPECT_FALSE(engine->reports().SiteTestHits(kStartMS).ok());
  EXPECT_FALSE(engine->reports().WhereData(24).ok());
  EXPECT_FALSE(engine->reports().AppConnections(24, "Browser").ok());
}

}  // namespace
}  // namespace brelvane::testing
