// The maintenance loop, driven pass by pass with the manual clock. Its work is seen through the
// store and the fakes: old alerts pruned, the summary time stored, list downloads counted (every
// download fails, so stale lists stay stale and every hourly pass tries them again), the LAN
// address re-read, neighbours recorded.
#include "core/services/maintenance.h"

#include <algorithm>
#include <mutex>

#include "tests/fakes/engine_test_peer.h"
#include "tests/unit/engine_reports_fixture.h"

namespace brelvane::testing {
namespace {

constexpr int64_t kDay = 86'400'000;

class MaintenanceTest : public ReportsTest {
 protected:
  void SetUp() override {
    download = [this](std::stop_token, std::string_view) -> Result<std::string> {
      downloads.fetch_add(1);
      std::function<void()> hook;
      {
        std::lock_guard lock(hookMu);
        hook = onDownload;
      }
      if (hook) hook();
      return Fail(ErrorKind::Upstream, "offline");
    };
    OpenEngine();
    Result<std::vector<BlockList>> lists = engine->Lists();
    ASSERT_TRUE(lists.ok()) << lists.error();
    for (const BlockList& list : *lists) enabled += list.Enabled ? 1 : 0;
    ASSERT_GT(enabled, 0);
  }
  void TearDown() override {
    stopper.request_stop();
    if (loop.joinable()) loop.join();
  }

  void Start() {
    loop = std::thread([this] {
      maintenance(stopper.get_token(), *engine);
      ended.store(true);
    });
  }
  // Waits until the loop has finished `passes` passes and waits for the next one.
  void WaitParked(int passes) {
    ASSERT_TRUE(Eventually([&] { return clock.Entered() == passes && clock.Sleepers() == 1; }))
        << "passes " << clock.Entered();
  }
  // Lets the next pass run and waits until it is done.
  void NextPass() {
    const int done = clock.Entered();
    clock.Advance(kMaintenanceWaitMS);
    WaitParked(done + 1);
  }

  // An alert old enough for any prune to delete it.
  void OldAlert(const std::string& key) {
    ASSERT_TRUE(StoreOf(*engine)
                    .AddAlert("test", "Old", "", std::nullopt, key, clock.NowMS() - 31 * kDay)
                    .ok());
  }
  bool HasAlert(const std::string& key) {
    return Count("SELECT COUNT(*) FROM alerts WHERE dedupe='" + key + "'") == 1;
  }

  int enabled = 0;
  std::atomic<int> downloads{0};
  std::mutex hookMu;
  std::function<void()> onDownload;  // hookMu
  std::atomic<bool> ended{false};
  std::stop_source stopper;
  std::thread loop;
};

TEST_F(MaintenanceTest, TheFirstPassDoesTheHourlyWorkBeforeTheNetworkWork) {
  OldAlert("old-0");
  neighbors->SetNeighbors(Neighbors{{{Addr("192.168.1.30"), "aa:00:00:00:00:30"}}, {}});
  net->Set(Addr("192.168.1.21"), Addr("192.168.1.1"));

  struct Seen {
    bool pruned = false, summaryStored = false, lanRefreshed = false, devicesRecorded = false;
  };
  std::mutex seenMu;
  std::optional<Seen> seen;
  {
    std::lock_guard lock(hookMu);
    onDownload = [&] {
      Seen now;
      now.pruned = !HasAlert("old-0");
      now.summaryStored = EngineTestPeer(*engine).settingInt("summary_at").has_value();
      now.lanRefreshed = EngineTestPeer(*engine).lan() == Addr("192.168.1.21");
      now.devicesRecorded = Count("SELECT COUNT(*) FROM known_items") > 0;
      std::lock_guard seenLock(seenMu);
      if (!seen) seen = now;
    };
  }

  Start();
  WaitParked(1);
  EXPECT_EQ(downloads.load(), enabled);
  {
    std::lock_guard lock(seenMu);
    ASSERT_TRUE(seen.has_value());
    EXPECT_TRUE(seen->pruned);
    EXPECT_TRUE(seen->summaryStored);
    EXPECT_FALSE(seen->lanRefreshed);
    EXPECT_FALSE(seen->devicesRecorded);
  }
  EXPECT_EQ(EngineTestPeer(*engine).lan(), Addr("192.168.1.21"));
  EXPECT_EQ(Setting("devices_primed"), "1");
  EXPECT_EQ(Setting("summary_at"), std::to_string(kStartMS));
  std::lock_guard lock(hookMu);
  onDownload = nullptr;
}

TEST_F(MaintenanceTest, HourlyWorkRunsOnPassZeroAndEverySixtiethOnly) {
  Start();
  WaitParked(1);
  ASSERT_EQ(downloads.load(), enabled);

  // Passes are numbered from 0: the Nth pass to finish is pass N-1.
  for (int pass = 1; pass <= 61; ++pass) {
    const bool hourly = pass == 60;
    if (pass >= 59) OldAlert("old-" + std::to_string(pass));
    // Every pass reads the network again.
    net->Set(IPAddr::V4(192, 168, 1, static_cast<uint8_t>(100 + pass)), Addr("192.168.1.1"));
    NextPass();
    EXPECT_EQ(EngineTestPeer(*engine).lan(),
              IPAddr::V4(192, 168, 1, static_cast<uint8_t>(100 + pass)));
    EXPECT_EQ(downloads.load(), (pass >= 60 ? 2 : 1) * enabled) << "pass " << pass;
    if (pass >= 59) {
      EXPECT_EQ(HasAlert("old-" + std::to_string(pass)), !hourly) << pass;
    }
  }
}

// The prune fails on a missing table; the list refresh fails once its lists are gone while the
// downloads run (each download's own failure is noted on its list, never logged).
TEST_F(MaintenanceTest, FailedHourlyStepsAreLoggedAndTheOtherStepsStillRun) {
  Sql("DROP TABLE connections");
  std::once_flag dropped;
  {
    std::lock_guard lock(hookMu);
    onDownload = [&] { std::call_once(dropped, [&] { Sql("DROP TABLE lists"); }); };
  }
  net->Set(Addr("192.168.1.21"), Addr("192.168.1.1"));
  std::mutex linesMu;
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view line) {
    std::lock_guard lock(linesMu);
    lines.emplace_back(line);
  });
  std::stop_source stop;
  maintenancePass(stop.get_token(), *engine, 0);
  SetLogSink(nullptr);

  {
    std::lock_guard lock(hookMu);
    onDownload = nullptr;
  }
  std::lock_guard lock(linesMu);
  for (const char* logged : {"brelvane: could not prune old history: ",
                             "brelvane: could not refresh the block lists: no such table: lists"}) {
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [&](const std::string& line) { return line.find(logged) != std::string::npos; }),
              1)
        << logged;
  }
  EXPECT_EQ(downloads.load(), enabled);
  EXPECT_EQ(EngineTestPeer(*engine).lan(), Addr("192.168.1.21"));
}

TEST_F(MaintenanceTest, StoppingDuringTheWaitEndsTheLoopAtOnce) {
  Start();
  WaitParked(1);
  stopper.request_stop();
  ASSERT_TRUE(Eventually([&] { return ended.load(); }));
  loop.join();
  EXPECT_EQ(clock.Entered(), 1);
  EXPECT_EQ(clock.NowMS(), kStartMS);
  EXPECT_EQ(downloads.load(), enabled);
}

TEST_F(MaintenanceTest, StoppingDuringAPassEndsTheLoopAfterIt) {
  neighbors->SetNeighbors(Neighbors{{{Addr("192.168.1.30"), "aa:00:00:00:00:30"}}, {}});
  {
    std::lock_guard lock(hookMu);
    onDownload = [this] { stopper.request_stop(); };
  }
  Start();
  ASSERT_TRUE(Eventually([&] { return ended.load(); }));
  loop.join();
  // The pass ran to its end: the device scan after the list refresh happened.
  EXPECT_EQ(Setting("devices_primed"), "1");
  EXPECT_EQ(clock.NowMS(), kStartMS);
}

}  // namespace
}  // namespace brelvane::testing
