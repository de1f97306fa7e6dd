/*
 * Tests the engine's activity alerts and the week's report on the ReportsTest fixture: new apps,
 * upload spikes, new devices, the weekly summary notification, the WeekSummary data and allowing a
 * requested domain. Each test moves the fixture's clock, feeds data through engine calls or the
 * fixture's Query and Connection helpers, and then checks the notifications in Notes() and the
 * alert and setting rows in the store.
 */
#include <nlohmann/json.hpp>

#include "tests/fakes/engine_test_peer.h"
#include "tests/unit/engine_reports_fixture.h"

namespace brelvane::testing {
namespace {

// Milliseconds, matching the clock's NowMS.
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 86'400'000;
constexpr int64_t kWeek = 604'800'000;

class ActivityTest : public ReportsTest {
 protected:
  void SetUp() override { OpenEngine(); }

  int64_t Alerts(const std::string& kind) {
    return Count("SELECT COUNT(*) FROM alerts WHERE kind='" + kind + "'");
  }
  // On a failed read the error is reported as a test failure and an empty list is returned, so
  // callers can still compare sizes.
  std::vector<brelvane::Alert> Stored() {
    Result<std::vector<brelvane::Alert>> alerts = engine->alerts().Alerts();
    EXPECT_TRUE(alerts.ok()) << alerts.error();
    return alerts.ok() ? *alerts : std::vector<brelvane::Alert>{};
  }
  // Builds a neighbour table from address and hardware-address pairs; routers lists hardware
  // addresses to be treated as routers.
  void SetNeighbors(std::initializer_list<std::pair<const char*, const char*>> table,
                    std::set<std::string> routers = {}) {
    Neighbors list;
    for (const auto& [ip, mac] : table) list.Table[Addr(ip)] = mac;
    list.Routers = std::move(routers);
    neighbors->SetNeighbors(list);
  }
};

// ---- New applications ----

TEST_F(ActivityTest, AppsFirstSeenWhileLearningNeverAlert) {
  // An app first seen 23 hours in stays silent even when seen again 25 hours in, while apps first
  // seen at 25 hours alert.
  clock.Advance(23 * kHour);
  engine->NoteAppSeen("Early", std::string("early.example"));
  clock.Advance(2 * kHour);
  engine->NoteAppSeen("Early", std::string("early.example"));
  EXPECT_TRUE(Notes().empty());

  engine->NoteAppSeen("Late", std::string("api.late.example"));
  // Seen a second time, Late gives no second note.
  engine->NoteAppSeen("Late", std::string("api.late.example"));
  engine->NoteAppSeen("Quiet", std::nullopt);
  EXPECT_EQ(
      Notes(),
      (std::vector<std::pair<std::string, std::string>>{
          {"Late connected to the internet for the first time", "It connected to api.late.example"},
          {"Quiet connected to the internet for the first time",
           "Check the Apps page to see where"}}));
  // The alert row keeps no domain, even though Late was seen with a host name.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts WHERE dedupe='app:Late' AND kind='new_app' "
                  "AND domain IS NULL"),
            1);
}

TEST_F(ActivityTest, WithoutAFirstStartTimeNoAppAlerts) {
  // None of these values reads as an integer, so there is no first-start time; even a week on, no
  // app alerts.
  for (const char* value : {"", "soon", "12x", "1e3"}) {
    ASSERT_TRUE(StoreOf(*engine).SetSetting("first_run_at", value).ok());
    clock.Advance(kWeek);
    engine->NoteAppSeen(std::string("App ") + value, std::nullopt);
  }
  EXPECT_TRUE(Notes().empty());
  EXPECT_EQ(EngineTestPeer(*engine).settingInt("first_run_at"), std::nullopt);
  // A negative integer does read back, so the parse rejects only non-integers.
  ASSERT_TRUE(StoreOf(*engine).SetSetting("first_run_at", "-5").ok());
  EXPECT_EQ(EngineTestPeer(*engine).settingInt("first_run_at"), -5);
}

// ---- Upload spikes ----

TEST_F(ActivityTest, UploadSpikesAgainstTheBestEarlierHour) {
  const int64_t hour = HourOf(kStartMS);
  struct Case {
    std::string app;
    int64_t now, before;  // bytes sent this hour and in an earlier hour (0: none)
    bool alerts;
  };
  // An alert needs at least five times the best earlier hour: 500 MB against 100 MB alerts, while
  // one byte less does not. No earlier hour means no alert. 99,999,999 bytes against a best of 1
  // does not alert despite the ratio. Five times INT64_MAX / 2 does not fit, and that does not
  // alert either.
  const Case cases[] = {
      {"Spiky", 500'000'000, 100'000'000, true},
      {"Close", 499'999'999, 100'000'000, false},
      {"New", 900'000'000, 0, false},
      {"Small", 99'999'999, 1, false},
      {"Huge", INT64_MAX, INT64_MAX / 2, false},  // five times the best does not fit
  };
  for (const Case& c : cases) {
    Connection(hour, c.app, "8.8.8.8", c.now, 0);
    if (c.before > 0) Connection(hour - 5 * kHour, c.app, "8.8.8.8", c.before, 0);
  }
  // The last argument marks System as a system app, so its 900 MB against 1 byte earlier never
  // alerts.
  Connection(hour, "System", "8.8.8.8", 900'000'000, 0, std::nullopt, true);
  Connection(hour - kHour, "System", "8.8.8.8", 1, 0, std::nullopt, true);

  // Half an hour into the hour whose connections were just stored.
  clock.Set(hour + 30 * 60'000);
  engine->CheckUploadSpikes();
  // Run twice: the dedupe key is per app and hour, so Spiky still has one alert.
  engine->CheckUploadSpikes();
  EXPECT_EQ(Notes(), (std::vector<std::pair<std::string, std::string>>{
                         {"Spiky is uploading far more than usual",
                          "It sent 500 MB in the last hour. Its previous highest was 100 MB"}}));
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM alerts WHERE dedupe='spike:Spiky:" + std::to_string(hour) + "'"),
      1);
}

// ---- New devices ----

TEST_F(ActivityTest, TheFirstScanWithNeighboursPrimesSilently) {
  // An empty neighbour table primes nothing and sets no flag.
  engine->CheckNewDevices();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM known_items"), 0);
  EXPECT_EQ(Setting("devices_primed"), std::nullopt);

  SetNeighbors({{"192.168.1.30", "aa:00:00:00:00:30"},
                {"192.168.1.20", "aa:00:00:00:00:20"},  // this computer
                {"192.168.1.1", "aa:00:00:00:00:01"},   // the gateway
                {"fe80::1", "aa:00:00:00:00:fe"}},      // a router
               {"aa:00:00:00:00:fe"});
  // The first scan with neighbours only records them: of the four entries, only .30 is stored, and
  // nothing is notified.
  engine->CheckNewDevices();
  EXPECT_TRUE(Notes().empty());
  EXPECT_EQ(Setting("devices_primed"), "1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM known_items WHERE kind='device'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM known_items WHERE key='aa:00:00:00:00:30'"), 1);

  SetNeighbors({{"192.168.1.30", "aa:00:00:00:00:30"}, {"192.168.1.31", "aa:00:00:00:00:31"}});
  engine->CheckNewDevices();
  // Two scans, yet .31 gives one alert and one note, keyed by its hardware address.
  engine->CheckNewDevices();
  EXPECT_EQ(Notes(), (std::vector<std::pair<std::string, std::string>>{
                         {"A new device joined your network",
                          "Its hardware address is aa:00:00:00:00:31. If you don\u2019t "
                          "recognize it, check your router"}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts WHERE dedupe='device:aa:00:00:00:00:31'"), 1);
}

// A neighbour table full of made-up devices gives the hour's places of alerts and one summary
// that counts the rest, not an alert and a notification each.
TEST_F(ActivityTest, NewDevicesPastTheHoursPlacesAreCountedInOneSummary) {
  SetNeighbors({{"192.168.1.30", "aa:00:00:00:00:30"}});
  engine->CheckNewDevices();  // primes
  Neighbors flood;
  for (int i = 0; i < 250; ++i) {
    char mac[18];
    // Splits i into two hex bytes, so all 250 hardware addresses differ.
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i / 256, i % 256);
    // Two hundred hosts per subnet, starting at .2, spread over 10.0.0.x and 10.0.1.x.
    flood.Table[Addr("10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 2))] = mac;
  }
  neighbors->SetNeighbors(flood);
  engine->CheckNewDevices();
  engine->CheckNewDevices();  // a second pass finds them all known

  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts WHERE kind='new_device' AND dedupe LIKE 'device:%'"),
            AlertGate::kPerHour);
  // The summary is keyed by the hour's index, so each hour has one summary row.
  const std::string summaryKey = "new_device-held:" + std::to_string(clock.NowMS() / kHour);
  // The 220 in the title implies the other 30 of the 250 got alerts of their own, and the later
  // count updated the same row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts WHERE dedupe='" + summaryKey +
                  "' AND title='220 more new devices joined your network this hour'"),
            1);
  // The hour's alerts and the summary's first notification; its later counts notify no more.
  EXPECT_EQ(Notes().size(), static_cast<size_t>(AlertGate::kPerHour + 1));
  // The summary notified only on its first count, which was 1; its later count of 220 added no
  // note.
  EXPECT_EQ(Notes().back().first, "1 more new device joined your network this hour");
}

TEST_F(ActivityTest, AnUnreadableSettingIsNotAnUnprimedNetwork) {
  SetNeighbors({{"192.168.1.30", "aa:00:00:00:00:30"}});
  // With the settings table gone, the primed flag cannot be read, and the scan stores no devices.
  Sql("DROP TABLE settings");
  engine->CheckNewDevices();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM known_items"), 0);
}

// ---- The weekly summary ----

TEST_F(ActivityTest, TheWeeklySummaryComesAWeekAfterTheFirstCheck) {
  engine->CheckWeeklySummary();
  // The first check only records the current time as the start of the week.
  EXPECT_EQ(Setting("summary_at"), std::to_string(kStartMS));
  EXPECT_TRUE(Notes().empty());

  clock.Set(kStartMS + kWeek - 1);
  engine->CheckWeeklySummary();
  EXPECT_TRUE(Notes().empty());

  clock.Set(kStartMS + kWeek);
  // Three blocks from the ads list, one second before the week ends.
  Query(clock.NowMS() - 1000, "10.0.0.2", "doubleclick.net", 1, "Ads list");
  Query(clock.NowMS() - 1000, "10.0.0.2", "googlesyndication.com", 1, "Ads list");
  Query(clock.NowMS() - 1000, "10.0.0.2", "criteo.com", 1, "Ads list");
  engine->CheckWeeklySummary();
  EXPECT_EQ(Notes(), (std::vector<std::pair<std::string, std::string>>{
                         {"This week: 3 ads and trackers blocked",
                          "Brelvane stopped them on your devices, mostly from Google"}}));
  EXPECT_EQ(Setting("summary_at"), std::to_string(kStartMS + kWeek));
  // The dedupe key is the week's index, (kStartMS + kWeek) / kWeek.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts WHERE dedupe='summary:" +
                  std::to_string((kStartMS + kWeek) / kWeek) + "'"),
            1);

  clock.Set(kStartMS + 2 * kWeek - 1);
  engine->CheckWeeklySummary();
  // One millisecond short of the next week, no second summary.
  EXPECT_EQ(Notes().size(), 1u);
}

TEST_F(ActivityTest, AQuietWeekMentionsNoCompany) {
  // A start a week back makes the summary due at the first check.
  ASSERT_TRUE(StoreOf(*engine).SetSetting("summary_at", std::to_string(kStartMS - kWeek)).ok());
  engine->CheckWeeklySummary();
  EXPECT_EQ(
      Notes(),
      (std::vector<std::pair<std::string, std::string>>{
          {"This week: 0 ads and trackers blocked", "Brelvane stopped them on your devices"}}));
}

TEST_F(ActivityTest, AFailingSummaryWaitsAnotherWeek) {
  ASSERT_TRUE(StoreOf(*engine).SetSetting("summary_at", std::to_string(kStartMS - kWeek)).ok());
  // With the connections table gone, building the summary fails.
  Sql("DROP TABLE connections");
  engine->CheckWeeklySummary();
  EXPECT_TRUE(Notes().empty());
  // The time still moves on to now, so the next try comes a week later and not at every check.
  EXPECT_EQ(Setting("summary_at"), std::to_string(kStartMS));
}

TEST_F(ActivityTest, WeekSummaryReport) {
  const int64_t hour = HourOf(kStartMS);
  Result<brelvane::WeekSummary> empty = engine->WeekSummary();
  ASSERT_TRUE(empty.ok()) << empty.error();
  nlohmann::json json = *empty;
  // Keys come out in alphabetical order, and an absent busiest app is written as null.
  EXPECT_EQ(json.dump(), R"({"blocked":0,"busiestApp":null,"countries":0,)"
                         R"("securityBlocked":0,"securitySites":0,"topCompanies":[],"total":0})");

  AddList("Bad sites", "security", {"malware.example"});
  const int64_t t = kStartMS - 2 * kDay;
  Query(t, "10.0.0.2", "malware.example", 1, "Bad sites");
  Query(t, "10.0.0.2", "malware.example", 1, "Bad sites");
  Query(t, "10.0.0.2", "phish.example", 1, "Bad sites");
  Query(t, "10.0.0.2", "a.example");
  Query(t, "10.0.0.2", "a.example", 2);
  // One millisecond before the week began, so it is outside the counts.
  Query(kStartMS - kWeek - 1, "10.0.0.2", "old.example", 1, "Bad sites");
  for (const char* name : {"doubleclick.net", "criteo.com", "hotjar.com", "adnxs.com"}) {
    Query(t, "10.0.0.2", name, 1, "Ads list");
  }
  // Marked as a system app, so its 9,000 bytes do not make it the busiest.
  Connection(hour, "kernel_task", "8.8.8.8", 9'000, 0, std::nullopt, true);
  Connection(hour, "Browser", "8.8.8.8", 500, 0);
  Connection(hour - kHour, "Browser", "1.1.1.1", 500, 0);
  Connection(hour, "Mail", "192.168.1.5", 100, 0);

  Result<brelvane::WeekSummary> summary = engine->WeekSummary();
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(summary->Total, 8);
  EXPECT_EQ(summary->Blocked, 7);
  // All three Bad sites queries count as security blocks, on two distinct names.
  EXPECT_EQ(summary->SecurityBlocked, 3);
  EXPECT_EQ(summary->SecuritySites, 2);
  ASSERT_EQ(summary->TopCompanies.size(), 3u);
  EXPECT_EQ(summary->TopCompanies[0], (CompanyCount{"malware.example", 2, 1}));
  ASSERT_TRUE(summary->BusiestApp.has_value());
  // Browser's 500 + 500 bytes across two hours beat Mail's 100.
  EXPECT_EQ(summary->BusiestApp->App, "Browser");
  EXPECT_EQ(summary->Countries, 2);
}

// ---- Requests from the interface ----

TEST_F(ActivityTest, AllowRequestedAllowsAndDismissesThatDomainsAlerts) {
  // Two alerts for the same domain in different case, and one for another domain.
  engine->alerts().Alert("request", "A device asked", "d", std::string_view("Ads.Example"), "k1");
  engine->alerts().Alert("request", "A device asked", "d", std::string_view("ads.example"), "k2");
  engine->alerts().Alert("request", "Another", "d", std::string_view("other.example"), "k3");

  // An invalid name is refused with this message, and all three alerts stay.
  EXPECT_EQ(engine->AllowRequested("bad name").error(), "\"bad name\" is not a valid domain");
  EXPECT_EQ(Stored().size(), 3u);

  ASSERT_TRUE(engine->AllowRequested("Ads.Example").ok());
  EXPECT_EQ(engine->filter().Check("ads.example").State, kVerdictAllowed);
  std::vector<brelvane::Alert> left = Stored();
  ASSERT_EQ(left.size(), 2u);
  // Both spellings were dismissed, so the domain is matched without regard to case; only
  // other.example's alert remains.
  for (const brelvane::Alert& alert : left) EXPECT_NE(alert.Domain, "Ads.Example");
}

}  // namespace
}  // namespace brelvane::testing
