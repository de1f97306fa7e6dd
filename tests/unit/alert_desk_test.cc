// The alerts part on its own, over a real store and a manual clock.
#include "core/engine/alert_desk.h"

#include <atomic>
#include <barrier>
#include <optional>

#include "tests/unit/engine_fixture.h"
#include "tests/unit/store_fixture.h"

namespace brelvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

class AlertsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store = &open();
    desk.emplace(*store, clock);
  }
  void TearDown() override {
    desk.reset();
    StoreTest::TearDown();
  }
  void InstallNotifier() {
    desk->SetNotifier([this](const std::string& title, const std::string& body) {
      std::lock_guard lock(mu);
      shown.emplace_back(title, body);
    });
  }
  std::vector<std::pair<std::string, std::string>> Shown() {
    std::lock_guard lock(mu);
    return shown;
  }
  std::vector<std::string> Titles() {
    std::vector<std::string> titles;
    Result<std::vector<Alert>> alerts = desk->Alerts();
    EXPECT_TRUE(alerts.ok()) << alerts.error();
    for (const Alert& a : alerts.value_or({})) titles.push_back(a.Title);
    return titles;
  }

  ManualClock clock{kStartMS};
  Store* store = nullptr;
  std::optional<AlertDesk> desk;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> shown;
};

TEST_F(AlertsTest, ANewKeyIsStoredAndShownOnceEvenAfterItsDismissal) {
  InstallNotifier();
  desk->Alert("security", "Stopped evil.example", "Something tried", "evil.example",
              "security:evil.example:20254");
  std::vector<Alert> alerts = *desk->Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Kind, "security");
  EXPECT_EQ(alerts[0].TS, kStartMS);
  EXPECT_EQ(alerts[0].Domain, "evil.example");
  EXPECT_THAT(Shown(), ElementsAre(Pair("Stopped evil.example", "Something tried")));

  desk->Alert("security", "Again", "Again", "evil.example", "security:evil.example:20254");
  ASSERT_TRUE(desk->DismissAlert(alerts[0].ID).ok());
  EXPECT_THAT(*desk->Alerts(), IsEmpty());
  desk->Alert("security", "Again", "Again", "evil.example", "security:evil.example:20254");
  EXPECT_THAT(*desk->Alerts(), IsEmpty());
  EXPECT_EQ(Shown().size(), 1u);
}

TEST_F(AlertsTest, WithoutANotifierTheAlertIsOnlyStored) {
  desk->Alert("new_device", "A new device joined your network", "Its hardware address is x",
              std::nullopt, "device:00:11:22:33:44:55");
  InstallNotifier();
  EXPECT_THAT(Titles(), ElementsAre("A new device joined your network"));
  EXPECT_THAT(Shown(), IsEmpty());
}

TEST_F(AlertsTest, OneKeyRaisedByManyThreadsAtOnceNotifiesOnce) {
  InstallNotifier();
  constexpr int kThreads = 16;
  std::barrier start(kThreads);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      desk->Alert("update", "Brelvane 0.5.0 is ready to install", "It includes fixes", std::nullopt,
                  "update:0.5.0");
    });
  }
  threads.clear();
  EXPECT_EQ(Shown().size(), 1u);
  EXPECT_EQ(desk->Alerts()->size(), 1u);
}

// The notifier runs outside every lock of the part: one that raises an alert itself (here, on
// the summary's first notification, another held alert) finishes instead of waiting on a lock
// its own caller holds.
TEST_F(AlertsTest, AHeldSummaryNotifiesOutsideItsLock) {
  std::atomic<int> calls{0};
  desk->SetNotifier([&](const std::string& title, const std::string&) {
    if (calls.fetch_add(1) == AlertGate::kPerHour) {
      EXPECT_EQ(title, "1 more scam or malware site stopped this hour");
      desk->DeviceAlert("security", "192.168.1.9", "Stopped again", "", std::nullopt, "again");
    }
  });
  for (int i = 0; i <= AlertGate::kPerHour; ++i) {
    desk->DeviceAlert("security", "192.168.1." + std::to_string(i % 20), "Stopped", "",
                      std::nullopt, "key" + std::to_string(i));
  }
  EXPECT_EQ(calls.load(), AlertGate::kPerHour + 1);
  EXPECT_THAT(Titles(), ::testing::Contains("2 more scam or malware sites stopped this hour"));
}

// Past the hour's places every gated kind keeps one summary of what it held back, its count kept
// up to date.
TEST_F(AlertsTest, EveryGatedKindSummarisesWhatTheHourHeldBack) {
  const std::pair<const char*, const char*> kinds[] = {
      {"request", "2 more requests to unblock sites this hour"},
      {"security", "2 more scam or malware sites stopped this hour"},
      {"new_device", "2 more new devices joined your network this hour"},
  };
  for (const auto& [kind, summary] : kinds) {
    SCOPED_TRACE(kind);
    for (int i = 0; i < AlertGate::kPerHour + 2; ++i) {
      const std::string n = std::to_string(i);
      desk->DeviceAlert(kind, "192.168.1." + n, "Alert " + n, "", std::nullopt,
                        std::string(kind) + ":" + n);
    }
    Result<std::vector<Alert>> alerts = desk->Alerts();
    ASSERT_TRUE(alerts.ok()) << alerts.error();
    int ofKind = 0;
    for (const Alert& a : *alerts) ofKind += a.Kind == kind;
    EXPECT_EQ(ofKind, AlertGate::kPerHour + 1) << "the hour's alerts and one summary";
    EXPECT_THAT(Titles(), ::testing::Contains(summary));
  }
}

TEST_F(AlertsTest, InstalledUpdateAlertsAreCleared) {
  for (const char* version : {"0.4.8", "0.4.9", "0.5.0"}) {
    desk->Alert("update", std::string("v") + version, "d", std::nullopt,
                std::string("update:") + version);
  }
  desk->ClearInstalledUpdateAlerts("0.4.9");
  EXPECT_THAT(Titles(), ElementsAre("v0.5.0"));
}

TEST_F(AlertsTest, StoreErrorsAreLoggedAndNothingIsShown) {
  InstallNotifier();
  LogCapture log;
  store->Close();
  desk->Alert("update", "t", "d", std::nullopt, "update:9");
  desk->ClearInstalledUpdateAlerts("0.1");
  EXPECT_THAT(Shown(), IsEmpty());
  EXPECT_FALSE(desk->Alerts().ok());
  EXPECT_FALSE(desk->DismissAlert(1).ok());
  EXPECT_TRUE(log.Contains("brelvane: could not save an alert: "));
  EXPECT_TRUE(log.Contains("brelvane: could not clear old update alerts: "));
}

// A security alert goes to the store once a day; after that the day's key is known from memory, so
// a closed store is not even asked. The memory belongs to its desk: a new one, wherever it is
// allocated, starts without it and asks the store.
// A list blocks every name below a listed one, whatever a device puts in it; only host names
// become alerts, the rest are blocked silently.
TEST_F(AlertsTest, OnlyHostNamesRaiseSecurityAlerts) {
  const std::pair<const char*, bool> cases[] = {
      {"<b>x</b>.scam.test", false},
      {"*.scam.test", false},
      {"[.scam.test", false},
      {"a b.scam.test", false},
      {"x..scam.test", false},
      {"scam", false},
      {"", false},
      {"1.2.3.4", false},
      {"\xe2\x80\xae.scam.test", false},
      {"www.scam.test", true},
      {"_dmarc.scam-1.test", true},
  };
  for (const auto& [name, alerts] : cases) {
    SCOPED_TRACE(name);
    desk->SecurityAlert(name, "192.168.1.30");
    Result<bool> known = store->AlertKnown("security:" + std::string(name) + ":" +
                                           std::to_string(kStartMS / 86'400'000));
    ASSERT_TRUE(known.ok());
    EXPECT_EQ(*known, alerts);
  }
}

TEST_F(AlertsTest, SecurityAlertIsStoredOnceADayAndANewDeskRemembersNothing) {
  const std::string title = "Brelvane stopped a known scam or malware site: evil.example";
  desk->SecurityAlert("evil.example", "192.168.1.30");
  desk->SecurityAlert("evil.example", "192.168.1.30");
  EXPECT_THAT(Titles(), ElementsAre(title));
  clock.Advance(86'400'000);
  desk->SecurityAlert("evil.example", "192.168.1.30");
  EXPECT_THAT(Titles(), ElementsAre(title, title)) << "a new day, a new alert";

  store->Close();
  {
    LogCapture log;
    desk->SecurityAlert("evil.example", "192.168.1.30");
    EXPECT_FALSE(log.Contains("could not save an alert")) << "known today, the store is not asked";
    desk->SecurityAlert("other.example", "192.168.1.30");
    EXPECT_TRUE(log.Contains("could not save an alert"));
  }
  auto onHeap = std::make_unique<AlertDesk>(*store, clock);
  AlertDesk onStack(*store, clock);
  desk.emplace(*store, clock);
  for (AlertDesk* fresh : {onHeap.get(), &onStack, &*desk}) {
    LogCapture log;
    fresh->SecurityAlert("evil.example", "192.168.1.30");
    EXPECT_TRUE(log.Contains("could not save an alert")) << "a new desk asks the store";
  }
}

// A device's places of the hour go to alerts that are new and stored: the same request asked
// again, or an alert the store failed to keep, leaves the place for the device's next one.
TEST_F(AlertsTest, RepeatsAndFailedStoresUseNoPlaceOfTheHour) {
  int next = 0;
  auto request = [&](int n) {
    const std::string name = "site" + std::to_string(n) + ".example";
    return desk->DeviceAlert("request", "192.168.1.30", "Unblock " + name + "?", "Asked", name,
                             "request:" + name);
  };
  struct Case {
    const char* what;
    std::function<void()> spend;  // before the device's other new requests
    int stored;                   // alerts it leaves in the store, each with its place
  };
  const Case cases[] = {
      {"a request asked again and again",
       [&] {
         const int same = next++;
         for (int i = 0; i < 2 * AlertGate::kPerDevice; i++) EXPECT_TRUE(request(same));
       },
       1},
      {"requests the store failed to keep",
       [&] {
         sideExec(
             "CREATE TRIGGER refuse BEFORE INSERT ON alerts BEGIN SELECT RAISE(ABORT,'full'); "
             "END;");
         for (int i = 0; i < 2 * AlertGate::kPerDevice; i++) EXPECT_FALSE(request(next++));
         sideExec("DROP TRIGGER refuse;");
       },
       0},
  };
  for (const Case& c : cases) {
    clock.Advance(AlertGate::kHourMS);  // a new hour, a new count
    const size_t before = Titles().size();
    c.spend();
    for (int i = c.stored; i < AlertGate::kPerDevice; i++) {
      EXPECT_TRUE(request(next++)) << c.what;
    }
    std::vector<std::string> titles = Titles();
    EXPECT_EQ(titles.size(), before + AlertGate::kPerDevice) << c.what;
    for (const std::string& title : titles) {
      EXPECT_EQ(title.find("more request"), std::string::npos) << c.what << ": " << title;
    }
  }
}

// A security alert the store failed to keep is not remembered for the day: the next block of the
// name stores it.
TEST_F(AlertsTest, ASecurityAlertTheStoreFailedToKeepIsTriedAgain) {
  sideExec("CREATE TRIGGER refuse BEFORE INSERT ON alerts BEGIN SELECT RAISE(ABORT,'full'); END;");
  desk->SecurityAlert("evil.example", "192.168.1.30");
  EXPECT_THAT(Titles(), IsEmpty());
  sideExec("DROP TRIGGER refuse;");
  desk->SecurityAlert("evil.example", "192.168.1.30");
  EXPECT_THAT(Titles(), ElementsAre("Brelvane stopped a known scam or malware site: evil.example"));
}

}  // namespace
}  // namespace brelvane::testing
