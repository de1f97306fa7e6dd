/*
 * Tests the connection monitor, which turns repeated readings of per-process connection counters
 * into byte deltas for a sink. A scripted source plays back queued snapshots and a recording sink
 * keeps every call, while a manual clock fixes the timestamps. Each MonitorTest pass consumes one
 * snapshot in order, and the tests check what reaches the sink: recorded deltas and their time,
 * apps noted as seen, open ports and apps still connected to blocked names. The tool-backed source
 * is tested for the command lines it runs and for how exit status decides success. RunConnections
 * is tested for its three-second pacing under the manual clock.
 */
#include "core/services/connections/connections.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/base/log.h"
#include "core/services/connections/nettop_macos.h"

namespace brelvane {
namespace {

// Plays back queued readings and counts how often it is read and asked for process paths, so tests
// can check when the monitor refreshes its path cache.
class FakeSource : public ConnectionSource {
 public:
  std::deque<Result<ConnSnapshot>> readings;  // the next readings; an error once they run out
  ProcessPathTable paths;
  int pathListings = 0;
  // Atomic because in the RunConnections test the loop thread increments it while the test thread
  // polls it; pathListings is only touched from one thread.
  std::atomic<int> reads{0};

  Result<ConnSnapshot> Read() override {
    ++reads;
    // Once the queue is empty every further Read fails, which the monitor treats as a failed pass.
    if (readings.empty()) return Fail(ErrorKind::NotFound, "no more readings");
    auto next = std::move(readings.front());
    readings.pop_front();
    return next;
  }
  // Returns the table by value on each call, so a test can add a process to paths before the pass
  // that needs it.
  ProcessPathTable ProcessPaths() override {
    ++pathListings;
    return paths;
  }
};

// Keeps every call the monitor makes. Host names come from a map keyed by the address's text form,
// and blocked names from a set.
class FakeSink : public ConnectionSink {
 public:
  std::map<std::string, std::string> hosts;  // address text to name
  std::set<std::string> blocked;
  bool paused = false;
  // When set, RecordConnections still keeps the deltas and then returns an Io error, so a test can
  // see the monitor log the failure and carry on.
  std::optional<std::string> recordError;

  std::vector<std::pair<std::string, std::optional<std::string>>> seen;
  std::vector<std::vector<ConnDelta>> recorded;
  std::vector<int64_t> recordedAt;
  // Optional, so a test can tell "never published" (nullopt) from "published an empty list".
  std::optional<std::vector<OpenPort>> openPorts;
  std::optional<std::vector<StillConnected>> stillConnected;

  std::optional<std::string> HostForIP(const IPAddr& address) override {
    auto found = hosts.find(address.String());
    if (found == hosts.end()) return std::nullopt;
    return found->second;
  }
  void NoteAppSeen(const std::string& app, const std::optional<std::string>& host) override {
    seen.emplace_back(app, host);
  }
  Result<void> RecordConnections(const std::vector<ConnDelta>& deltas, int64_t nowMS) override {
    recorded.push_back(deltas);
    recordedAt.push_back(nowMS);
    // The deltas are stored before the failure is returned, so the failed call still shows up in
    // recorded and recordedAt.
    if (recordError) return Fail(ErrorKind::Io, *recordError);
    return Ok();
  }
  void SetOpenPorts(std::vector<OpenPort> ports) override { openPorts = std::move(ports); }
  bool IsPaused() override { return paused; }
  bool IsBlocked(const std::string& name) override { return blocked.contains(name); }
  void SetStillConnected(std::vector<StillConnected> apps) override {
    stillConnected = std::move(apps);
  }
};

IPAddr ipOf(std::string_view text) {
  return *IPAddr::Parse(text);
}

// Builds a TCP connection to remote port 443. in and out are running totals, so the monitor's
// delta for a pair is the difference between two readings.
Conn conn(uint32_t pid, std::string process, uint16_t localPort, std::string_view remote,
          uint64_t in, uint64_t out, bool closing = false) {
  return Conn{pid, std::move(process), "TCP", localPort, ipOf(remote), 443, in, out, closing};
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Processes 10 and 20 have paths but 30 does not, so its first sighting makes the monitor list
    // paths again; the test expects the /usr/sbin process to be flagged as a system app.
    source.paths = {{10, "/Applications/Mail.app/Contents/MacOS/Mail"},
                    {20, "/usr/sbin/mDNSResponder"}};
  }
  FakeSource source;
  FakeSink sink;
  // The starting time is the recordedAt value the first pass is expected to carry.
  ManualClock clock{1'700'000'000'000};
  // Declared last so the source, sink and clock it is given are constructed before it.
  ConnectionMonitor monitor{source, sink, clock};
};

TEST_F(MonitorTest, PassRecordsDeltasNamesAppsAndNotesMovers) {
  sink.hosts = {{"203.0.113.7", "mail.example.com"}};
  source.readings.push_back(ConnSnapshot{{conn(10, "Mail", 50000, "203.0.113.7", 1000, 2000),
                                          conn(20, "mDNSResponder", 5353, "198.51.100.1", 10, 10)},
                                         {}});
  source.readings.push_back(ConnSnapshot{{conn(10, "Mail", 50000, "203.0.113.7", 1500, 2000),
                                          conn(20, "mDNSResponder", 5353, "198.51.100.1", 20, 10),
                                          conn(30, "zoom.us", 60000, "198.51.100.9", 5, 6)},
                                         {}});

  // The first pass has no earlier reading, so every connection gets a delta of 0/0.
  ASSERT_TRUE(monitor.Pass());
  // First pass: zero bytes each, so no application is noted as seen.
  ASSERT_EQ(sink.recorded.size(), 1u);
  EXPECT_EQ(sink.recorded[0],
            (std::vector<ConnDelta>{
                {"Mail", false, "TCP", "203.0.113.7", 443, false, "mail.example.com", 0, 0},
                {"mDNSResponder", true, "TCP", "198.51.100.1", 443, false, std::nullopt, 0, 0}}));
  EXPECT_EQ(sink.recordedAt[0], 1'700'000'000'000);
  EXPECT_TRUE(sink.seen.empty());
  // One listing covers both pids of the first reading, since both are in the path table.
  EXPECT_EQ(source.pathListings, 1);

  clock.Advance(3000);
  ASSERT_TRUE(monitor.Pass());
  ASSERT_EQ(sink.recorded.size(), 2u);
  // Mail: 1500 - 1000 = 500 in, 2000 - 2000 = 0 out; mDNSResponder: 20 - 10 = 10 in; zoom.us is
  // new in this reading, so its full totals 5 and 6 are the delta.
  EXPECT_EQ(sink.recorded[1],
            (std::vector<ConnDelta>{
                {"Mail", false, "TCP", "203.0.113.7", 443, false, "mail.example.com", 500, 0},
                {"mDNSResponder", true, "TCP", "198.51.100.1", 443, false, std::nullopt, 10, 0},
                {"zoom.us", false, "TCP", "198.51.100.9", 443, false, std::nullopt, 5, 6}}));
  // The system application's traffic is not noted; the unknown process is named by the tool.
  EXPECT_EQ(sink.seen, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                           {"Mail", "mail.example.com"}, {"zoom.us", std::nullopt}}));
  // Process 30 was missing from the cache: one more listing, and only one.
  EXPECT_EQ(source.pathListings, 2);
}

TEST_F(MonitorTest, FailedReadingTouchesNothing) {
  // The reading after the failure differs from the first only in bytes in, 150 against 100.
  source.readings.push_back(ConnSnapshot{{conn(10, "Mail", 1, "203.0.113.7", 100, 100)}, {}});
  source.readings.push_back(Fail(ErrorKind::NotFound, "nettop: not found"));
  source.readings.push_back(ConnSnapshot{{conn(10, "Mail", 1, "203.0.113.7", 150, 100)}, {}});
  ASSERT_TRUE(monitor.Pass());
  // Cleared so the check below shows the failed pass published nothing at all, not merely the same
  // lists again.
  sink.openPorts.reset();
  sink.stillConnected.reset();

  EXPECT_FALSE(monitor.Pass());
  EXPECT_EQ(sink.recorded.size(), 1u);
  EXPECT_FALSE(sink.openPorts.has_value());
  EXPECT_FALSE(sink.stillConnected.has_value());

  // The tracker did not move on the failed pass.
  ASSERT_TRUE(monitor.Pass());
  ASSERT_EQ(sink.recorded.size(), 2u);
  ASSERT_EQ(sink.recorded[1].size(), 1u);
  // 150 - 100 = 50 shows the delta is taken against the first reading, so the failed pass left the
  // tracker's last reading alone.
  EXPECT_EQ(sink.recorded[1][0].BytesIn, 50u);
}

TEST_F(MonitorTest, EmptyPassStillRecordsAndPublishesEmptyLists) {
  // Text without a header parses to an empty snapshot and not to an error, so the pass succeeds
  // and still publishes.
  source.readings.push_back(ParseNettop("no header here\n"));
  ASSERT_TRUE(monitor.Pass());
  ASSERT_EQ(sink.recorded.size(), 1u);
  EXPECT_TRUE(sink.recorded[0].empty());
  ASSERT_TRUE(sink.openPorts.has_value());
  EXPECT_TRUE(sink.openPorts->empty());
  ASSERT_TRUE(sink.stillConnected.has_value());
  EXPECT_TRUE(sink.stillConnected->empty());
  // No connection and no listener named a pid, so no path listing was needed.
  EXPECT_EQ(source.pathListings, 0);
}

TEST_F(MonitorTest, StoreFailureIsLoggedAndThePassGoesOn) {
  std::vector<std::string> lines;
  // The lambda holds a reference to a local vector, so the sink is reset before the test ends and
  // later logging never touches a destroyed vector.
  SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  sink.recordError = "disk I/O error";
  source.readings.push_back(ConnSnapshot{{}, {Listener{10, "Mail", 993}}});
  ASSERT_TRUE(monitor.Pass());
  SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  // Matched with ends_with because the logged line may carry a prefix ahead of the message.
  EXPECT_TRUE(lines[0].ends_with("brelvane: could not save connections: disk I/O error"))
      << lines[0];
  // The listener is still published as an open port after the store failure, so the pass went on
  // past the failed save.
  EXPECT_EQ(sink.openPorts, (std::vector<OpenPort>{{"Mail", 993, false}}));
}

TEST_F(MonitorTest, OpenPortsOnePerAppAndPortSorted) {
  // Mail listens on 993 over IPv4 and IPv6 (two listeners, one port); mDNSResponder on 5353 and
  // 53; an unknown process; a second Mail process on 993.
  source.readings.push_back(ConnSnapshot{
      {},
      {Listener{20, "mDNSResponder", 5353}, Listener{10, "Mail", 993}, Listener{10, "Mail", 993},
       Listener{20, "mDNSResponder", 53}, Listener{40, "Zed", 8080}, Listener{11, "Mail", 993}}});
  source.paths[11] = "/Applications/Mail.app/Contents/MacOS/Mail";
  // Expected order fits a byte-wise sort by name, then port. "Zed" comes before "mDNSResponder"
  // because upper case sorts first, and the three Mail listeners on 993 from pids 10, 10 and 11
  // collapse into one entry.
  ASSERT_TRUE(monitor.Pass());
  EXPECT_EQ(sink.openPorts, (std::vector<OpenPort>{{"Mail", 993, false},
                                                   {"Zed", 8080, false},
                                                   {"mDNSResponder", 53, true},
                                                   {"mDNSResponder", 5353, true}}));
}

TEST_F(MonitorTest, StillConnectedToBlockedNames) {
  sink.hosts = {{"203.0.113.7", "ads.example"},
                {"203.0.113.8", "ads.example"},
                {"203.0.113.9", "fine.example"},
                {"203.0.113.10", "tracker.example"}};
  sink.blocked = {"ads.example", "tracker.example"};
  // Only Mail's two connections to ads.example (a single pair) and zoom.us to tracker.example
  // should remain. The unblocked name, the address with no name and the closing connection all
  // drop out, and the list comes back in name order.
  const ConnSnapshot snapshot{
      {conn(30, "zoom.us", 1, "203.0.113.10", 1, 1), conn(10, "Mail", 2, "203.0.113.7", 1, 1),
       conn(10, "Mail", 3, "203.0.113.8", 1, 1),          // same pair again
       conn(10, "Mail", 4, "203.0.113.9", 1, 1),          // not blocked
       conn(10, "Mail", 5, "198.51.100.1", 1, 1),         // no name
       conn(10, "Mail", 6, "203.0.113.10", 1, 1, true)},  // closing
      {}};
  // The same snapshot is queued twice because the second pass needs a reading of its own.
  source.readings.push_back(snapshot);
  source.readings.push_back(snapshot);

  ASSERT_TRUE(monitor.Pass());
  EXPECT_EQ(sink.stillConnected,
            (std::vector<StillConnected>{{"Mail", "ads.example"}, {"zoom.us", "tracker.example"}}));

  // While paused, the monitor publishes an empty list and does not leave the old one in place.
  sink.paused = true;
  ASSERT_TRUE(monitor.Pass());
  ASSERT_TRUE(sink.stillConnected.has_value());
  EXPECT_TRUE(sink.stillConnected->empty());
}

// Records each call and returns the run scripted for its tool path; any other tool gets a run that
// never started, with ENOENT.
class ScriptedRunner : public Runner {
 public:
  std::map<std::string, ToolRun> runs;  // by tool path; a tool not listed fails to start
  std::vector<ToolCall> calls;
  ToolRun Exec(const ToolCall& call) override {
    calls.push_back(call);
    auto found = runs.find(call.Tool);
    if (found == runs.end()) return ToolRun{.RunError = "no such file", .StartErrno = ENOENT};
    return found->second;
  }
};

// A run that started and exited with the given status and standard output.
ToolRun exited(int status, std::string out) {
  return ToolRun{.Started = true, .ExitStatus = status, .Out = std::move(out)};
}

TEST(ToolConnectionSource, RunsTheToolsAndReadsTheirOutput) {
  ScriptedRunner runner;
  auto source = NewToolConnectionSource(runner);
  // With nothing scripted, neither tool starts: Read fails and ProcessPaths gives an empty table,
  // but both command lines are still recorded.
  EXPECT_FALSE(source->Read().ok());
  EXPECT_TRUE(source->ProcessPaths().empty());
  ASSERT_EQ(runner.calls.size(), 2u);
  EXPECT_EQ(runner.calls[0].Tool, "/usr/bin/nettop");
  EXPECT_EQ(runner.calls[0].Args,
            (std::vector<std::string>{"-L", "1", "-n", "-x", "-J", "state,bytes_in,bytes_out"}));
  EXPECT_EQ(runner.calls[1].Tool, "/bin/ps");
  EXPECT_EQ(runner.calls[1].Args, (std::vector<std::string>{"-axo", "pid=,comm="}));

  runner.runs["/usr/bin/nettop"] =
      exited(0, ",state,bytes_in,bytes_out\nMail.5,,,\ntcp4 *:993<->*:*,Listen,,\n");
  runner.runs["/bin/ps"] = exited(0, "5 /Applications/Mail.app/Contents/MacOS/Mail\n");
  auto snapshot = source->Read();
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(snapshot->Listeners, (std::vector<Listener>{{5, "Mail", 993}}));
  EXPECT_EQ(source->ProcessPaths().size(), 1u);

  // A failure status counts as a failed run, whatever was printed.
  runner.runs["/usr/bin/nettop"].ExitStatus = 1;
  runner.runs["/bin/ps"].ExitStatus = 1;
  EXPECT_FALSE(source->Read().ok());
  EXPECT_TRUE(source->ProcessPaths().empty());
}

TEST(RunConnections, PassesEveryThreeSecondsUntilStopped) {
  FakeSource source;
  FakeSink sink;
  ManualClock clock;
  // Five empty readings so that no pass in this test fails for lack of a reading.
  for (int i = 0; i < 5; ++i) source.readings.push_back(ConnSnapshot{});
  // The loop gets the jthread's stop token, so request_stop below ends it.
  std::jthread loop([&](std::stop_token stop) { RunConnections(source, sink, clock, stop); });

  // Polls for up to about five seconds until the loop is blocked in the clock's sleep, so Advance
  // acts on a sleep already under way.
  const auto waitForSleeper = [&] {
    for (int i = 0; i < 5000 && clock.Sleepers() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(clock.Sleepers(), 1);
  };
  waitForSleeper();
  // The first pass runs at once, before any sleep.
  EXPECT_EQ(source.reads, 1);
  clock.Advance(2999);
  // Real time for a read that came too early to show up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(source.reads, 1);
  // The last millisecond of the three seconds wakes the loop for the second pass.
  clock.Advance(1);
  for (int i = 0; i < 5000 && source.reads < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(source.reads, 2);
  waitForSleeper();
  // Stopping ends the sleep without a further pass: the count stays at 2.
  loop.request_stop();
  loop.join();
  EXPECT_EQ(source.reads, 2);
}

}  // namespace
}  // namespace brelvane
