#include "core/services/connections/conn_tracker.h"

#include <gtest/gtest.h>

namespace brelvane {
namespace {

Conn conn(uint16_t localPort, uint64_t in, uint64_t out, uint32_t pid = 7,
          std::string proto = "TCP") {
  return Conn{pid, "app", std::move(proto), localPort, *IPAddr::Parse("203.0.113.7"), 443, in,
              out, false};
}

struct Moved {
  uint16_t localPort;
  uint64_t in;
  uint64_t out;
  bool isNew;
  friend bool operator==(const Moved&, const Moved&) = default;
};

std::vector<Moved> moved(const std::vector<Delta>& deltas) {
  std::vector<Moved> out;
  for (const Delta& d : deltas)
    out.push_back({d.Connection.LocalPort, d.BytesIn, d.BytesOut, d.IsNew});
  return out;
}

TEST(Tracker, FirstPassCountsNothingThenGrowthAndResets) {
  Tracker tracker;
  EXPECT_FALSE(tracker.primed());
  // First pass: every connection once, with 0 bytes, as new.
  EXPECT_EQ(moved(tracker.Update({{conn(1, 1000, 2000), conn(2, 1500, 0)}, {}})),
            (std::vector<Moved>{{1, 0, 0, true}, {2, 0, 0, true}}));
  EXPECT_TRUE(tracker.primed());

  // Growth gives the difference; an unchanged connection gives no delta; a counter that went
  // down gives the full counters; a new connection brings its full counters.
  EXPECT_EQ(moved(tracker.Update({{conn(1, 1500, 2000), conn(2, 100, 0), conn(3, 40, 50)}, {}})),
            (std::vector<Moved>{{1, 500, 0, false}, {2, 100, 0, false}, {3, 40, 50, true}}));
  EXPECT_EQ(moved(tracker.Update({{conn(1, 1500, 2000), conn(2, 100, 0), conn(3, 40, 50)}, {}})),
            (std::vector<Moved>{}));
  // Only bytes out went down: still the full counters.
  EXPECT_EQ(moved(tracker.Update({{conn(3, 41, 10)}, {}})),
            (std::vector<Moved>{{3, 41, 10, false}}));
  // A connection that vanished and came back is new again.
  EXPECT_EQ(moved(tracker.Update({{conn(1, 1600, 2000)}, {}})),
            (std::vector<Moved>{{1, 1600, 2000, true}}));
}

TEST(Tracker, KeyIncludesProcessProtocolAndEndpoints) {
  Tracker tracker;
  (void)tracker.Update({{conn(1, 10, 10, 7, "TCP")}, {}});
  // Same ports, other process or protocol: different connections.
  const auto deltas = tracker.Update(
      {{conn(1, 20, 20, 8, "TCP"), conn(1, 30, 30, 7, "UDP"), conn(1, 15, 10, 7, "TCP")}, {}});
  EXPECT_EQ(moved(deltas),
            (std::vector<Moved>{{1, 20, 20, true}, {1, 30, 30, true}, {1, 5, 0, false}}));
}

TEST(Tracker, IncomingWhenTheProcessListensOnTheLocalPort) {
  Tracker tracker;
  const ConnSnapshot snapshot{{conn(443, 1, 1, 7), conn(50000, 1, 1, 7), conn(443, 1, 1, 8)},
                              {Listener{7, "app", 443}}};
  const auto deltas = tracker.Update(snapshot);
  ASSERT_EQ(deltas.size(), 3u);
  EXPECT_TRUE(deltas[0].Incoming);
  EXPECT_FALSE(deltas[1].Incoming);
  EXPECT_FALSE(deltas[2].Incoming);  // another process's listener does not count
}

}  // namespace
}  // namespace brelvane
