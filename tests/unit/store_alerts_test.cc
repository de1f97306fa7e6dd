// Alerts and first sightings: the de-duplication key, the list of undismissed alerts, the
// dismissals, and the JSON form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/unit/store_fixture.h"

namespace brelvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds the title from the dedupe key, so listing titles shows which keys were stored. Returns
// whether AddAlert stored the alert, and false when the call fails, after recording that failure.
bool add(Store& store, std::string dedupe, int64_t ts, std::optional<std::string> domain = {},
         std::string kind = "security") {
  Result<bool> stored = store.AddAlert(kind, "title " + dedupe, "detail", domain, dedupe, ts);
  EXPECT_TRUE(stored.ok()) << stored.error();
  return stored.value_or(false);
}

// Lists the titles in the order Alerts returns them. A failed call records a test failure and
// gives an empty list.
std::vector<std::string> titles(Store& store) {
  Result<std::vector<Alert>> alerts = store.Alerts();
  EXPECT_TRUE(alerts.ok()) << alerts.error();
  std::vector<std::string> out;
  if (alerts.ok()) {
    for (const Alert& a : *alerts) out.push_back(a.Title);
  }
  return out;
}

TEST_F(StoreTest, KnownKeyIsRefusedAlsoWhenDismissed) {
  Store& store = open();
  EXPECT_TRUE(add(store, "security:bad.example:19700", 1, "bad.example"));
  // Only the key decides: the same key at a later time is still refused.
  EXPECT_FALSE(add(store, "security:bad.example:19700", 2, "bad.example"));
  EXPECT_TRUE(add(store, "security:bad.example:19701", 3, "bad.example")) << "a new day";

  Result<std::vector<Alert>> alerts = store.Alerts();
  ASSERT_TRUE(alerts.ok());
  ASSERT_EQ(alerts->size(), 2u);
  // The list is newest first, so front() is the key ending 19701, stored at ts 3. Once it is
  // dismissed, its key is still known and AddAlert refuses it.
  ASSERT_TRUE(store.DismissAlert(alerts->front().ID).ok());
  EXPECT_FALSE(add(store, "security:bad.example:19701", 4, "bad.example"));
  EXPECT_THAT(titles(store), ElementsAre("title security:bad.example:19700"));
  EXPECT_TRUE(store.DismissAlert(9999).ok()) << "an unknown id is no error";
}

TEST_F(StoreTest, AlertsListsTheFiftyNewestUndismissedOrEmpty) {
  Store& store = open();
  Result<std::vector<Alert>> none = store.Alerts();
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
  // An empty list serialises to an empty JSON array.
  EXPECT_EQ(nlohmann::json(*none).dump(), "[]");

  // Sixty alerts at ts 1000 to 1059, plus one at 5000. The one at 5000 is the newest, so it is
  // front() and is the one dismissed.
  for (int i = 0; i < 60; ++i) add(store, 'k' + std::to_string(i), 1000 + i);
  add(store, "dismissed", 5000);
  Result<std::vector<Alert>> newest = store.Alerts();
  ASSERT_TRUE(newest.ok());
  ASSERT_TRUE(store.DismissAlert(newest->front().ID).ok());

  std::vector<std::string> shown = titles(store);
  ASSERT_EQ(shown.size(), 50u);
  // Of the 60 undismissed alerts, the 50 newest remain: k59 at 1059 down to k10 at 1010, while k0
  // to k9 fall off.
  EXPECT_EQ(shown.front(), "title k59");
  EXPECT_EQ(shown.back(), "title k10");
}

// An hour of gated new devices and unblock requests must not bury the one scam site, its hour's
// summary or an update: each kind keeps its places, its summaries first.
TEST_F(StoreTest, AlertsKeepEveryKindsPlacesWithItsSummariesFirst) {
  Store& store = open();
  add(store, "update:0.5.0", 10, std::nullopt, "update");
  add(store, "security-held:0", 15, std::nullopt, "security");
  add(store, "security:bad.example:0", 20, "bad.example", "security");
  add(store, "new_device-held:0", 50, std::nullopt, "new_device");
  add(store, "request-held:0", 60, std::nullopt, "request");
  for (int i = 0; i < 80; ++i) {
    add(store, "device:" + std::to_string(i), 100 + i, std::nullopt, "new_device");
    add(store, "request:" + std::to_string(i), 200 + i, "site.example", "request");
  }
  Result<std::vector<Alert>> alerts = store.Alerts();
  ASSERT_TRUE(alerts.ok()) << alerts.error();

  // Each kind's run in the list, with its first alert and its length.
  struct Run {
    std::string kind;
    std::string first;
    size_t length = 0;
    // The ts of the run's second alert, the first one after its leading held alert.
    int64_t newestAfterFirst = 0;
  };
  std::vector<Run> runs;
  for (const Alert& a : *alerts) {
    // Consecutive alerts of one kind form one run, so a kind split over two places would show up
    // as an extra run.
    if (runs.empty() || runs.back().kind != a.Kind) {
      runs.push_back({a.Kind, a.Title, 0, 0});
    } else if (runs.back().length == 1) {
      runs.back().newestAfterFirst = a.TS;
    }
    ++runs.back().length;
  }
  ASSERT_EQ(runs.size(), 4u) << "one run per kind";
  EXPECT_EQ(runs[0].kind, "security");
  EXPECT_EQ(runs[0].first, "title security-held:0");
  EXPECT_EQ(runs[0].length, 2u);
  EXPECT_EQ(runs[1].kind, "update");
  EXPECT_EQ(runs[1].length, 1u);
  // Security and update come before the two busy kinds. Those two are ordered by their newest
  // alert: request at 279, then new_device at 179.
  EXPECT_EQ(runs[2].kind, "request") << "then by the kind's newest alert";
  EXPECT_EQ(runs[2].first, "title request-held:0");
  // The kind has 81 alerts, one held plus 80, but the list shows 50 of them.
  EXPECT_EQ(runs[2].length, 50u);
  // 279 is request:79, the newest request, so after its held alert the run is newest first.
  EXPECT_EQ(runs[2].newestAfterFirst, 279);
  EXPECT_EQ(runs[3].kind, "new_device");
  EXPECT_EQ(runs[3].first, "title new_device-held:0");
  EXPECT_EQ(runs[3].length, 50u);
  EXPECT_EQ(runs[3].newestAfterFirst, 179);
}

// Many threads raising the same alert at once: exactly one of them stores it.
TEST_F(StoreTest, ConcurrentAddAlertWithOneKeyStoresOnce) {
  Store& store = open();
  std::atomic<int> stored{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> raisers;
  for (int t = 0; t < 16; ++t) {
    raisers.emplace_back([&] {
      // A thread that loses the race must see ok with false, not an error: failed stays 0 and
      // stored is 1.
      Result<bool> r = store.AddAlert("security", "t", "d", "x.example", "security:x:1", 1);
      if (!r.ok()) ++failed;
      if (r.value_or(false)) ++stored;
    });
  }
  for (std::thread& t : raisers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM alerts"), 1);
}

TEST_F(StoreTest, FirstTimeIsTrueOncePerKindAndKey) {
  Store& store = open();
  EXPECT_TRUE(store.FirstTime("app", "Safari", 10).value_or(false));
  // value_or(true) makes a failed call fail this check, just as value_or(false) does for the calls
  // expected to be true.
  EXPECT_FALSE(store.FirstTime("app", "Safari", 20).value_or(true));
  EXPECT_TRUE(store.FirstTime("device", "Safari", 30).value_or(false));
  // first_seen keeps the first call's time, 10. The repeat call at 20 leaves it unchanged.
  EXPECT_EQ(count("SELECT first_seen FROM known_items WHERE kind='app'"), 10);
}

TEST_F(StoreTest, DismissInstalledUpdateAlertsKeepsOnlyNewerVersions) {
  Store& store = open();
  add(store, "update:0.5.0", 1, {}, "update");
  add(store, "update:0.6.0", 2, {}, "update");
  add(store, "update:0.4.9", 3, {}, "update");
  add(store, "0.4.0", 4, {}, "update");           // no prefix: the whole key is the version
  add(store, "update:0.1.0", 5, {}, "security");  // another kind is never touched
  ASSERT_TRUE(store.DismissInstalledUpdateAlerts("0.5.0").ok());
  // With 0.5.0 installed, update alerts 0.5.0, 0.4.9 and the unprefixed 0.4.0 are dismissed and
  // 0.6.0 stays. Newest first, the security alert at ts 5 precedes 0.6.0 at ts 2.
  EXPECT_THAT(titles(store), ElementsAre("title update:0.1.0", "title update:0.6.0"));
}

TEST_F(StoreTest, DismissAlertsForMatchesTheDomainExactly) {
  Store& store = open();
  add(store, "a", 1, "site.example", "request");
  add(store, "b", 2, "sub.site.example", "request");
  add(store, "c", 3);
  add(store, "d", 4, "site.example", "security");
  ASSERT_TRUE(store.DismissAlertsFor("site.example").ok());
  // Only a and d have the domain site.example, and both are dismissed whatever their kind. The
  // subdomain b and the domainless c stay, listed as c at ts 3 before b at ts 2.
  EXPECT_THAT(titles(store), ElementsAre("title c", "title b"));
}

TEST_F(StoreTest, AlertOperationsReportTheDatabaseError) {
  Store& store = open();
  // Dropping the tables from a second connection makes every statement fail, and each call must
  // come back not ok.
  sideExec("DROP TABLE alerts; DROP TABLE known_items;");
  EXPECT_FALSE(store.AddAlert("k", "t", "d", std::nullopt, "key", 1).ok());
  EXPECT_FALSE(store.Alerts().ok());
  EXPECT_FALSE(store.FirstTime("app", "x", 1).ok());
  EXPECT_FALSE(store.DismissInstalledUpdateAlerts("1.0").ok());
}

// Text stored from outside (a DNS name, a device label) may not be UTF-8; the JSON form must
// still serialise with replacement characters instead of throwing.
TEST_F(StoreTest, AlertJsonKeepsFieldOrderAndSurvivesInvalidUtf8) {
  Store& store = open();
  ASSERT_TRUE(store.AddAlert("request", "bad \xff\xfe title", "d", std::nullopt, "k", 7).ok());
  Result<std::vector<Alert>> alerts = store.Alerts();
  ASSERT_TRUE(alerts.ok());
  nlohmann::ordered_json j = alerts->front();
  // ordered_json keeps the fields in the order the Alert conversion writes them. The replace
  // handler turns each invalid byte into U+FFFD, whose UTF-8 form appears twice in the expected
  // text; id is 1 for the first stored alert, and a missing domain gives null.
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  EXPECT_EQ(text,
            "{\"id\":1,\"ts\":7,\"kind\":\"request\",\"title\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD "
            "title\",\"detail\":\"d\",\"domain\":null}");
}

}  // namespace
}  // namespace brelvane::testing
