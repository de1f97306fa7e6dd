// The hourly connection table on a real database: passes added up per hour and endpoint, the hour
// boundary, all-or-nothing passes, byte amounts past the signed range, and the readers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "tests/unit/store_fixture.h"

namespace brelvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Timestamps are in milliseconds, so an hour is 3,600,000 of them.
constexpr int64_t kHour = 3'600'000;
// 1000 hours is a whole number of hours, so kH starts an hour. kH + 5 falls in the same hour, and
// kH - 1 falls in the hour before.
constexpr int64_t kH = 1000 * kHour;  // an hour start
// Byte counts past the signed 64-bit range are expected to read back as this value.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Builds an outgoing TCP pass to port 443 with no host and no system flag unless told otherwise.
// The parameters are in a different order from ConnDelta's fields, and the return statement puts
// them back into the aggregate's order.
ConnDelta delta(std::string app, std::string ip, uint64_t in, uint64_t out,
                std::optional<std::string> host = std::nullopt, uint16_t port = 443,
                bool incoming = false, std::string proto = "TCP", bool system = false) {
  return ConnDelta{std::move(app),  system, std::move(proto),
                   std::move(ip),   port,   incoming,
                   std::move(host), in,     out};
}

// Mirrors one row of the SELECT in table(). `incoming` is read as an integer column holding 0 or
// 1, and the defaulted == lets ElementsAre compare whole rows.
struct TableRow {
  int64_t hour;
  std::string app;
  std::optional<std::string> host;
  int64_t in, out, lastSeen;
  int64_t incoming;
  bool operator==(const TableRow&) const = default;
};

// Lets gtest print a mismatched row, with a missing host printed as "null".
void PrintTo(const TableRow& r, std::ostream* os) {
  *os << "{" << r.hour << " " << r.app << " " << r.host.value_or("null") << " in=" << r.in
      << " out=" << r.out << " seen=" << r.lastSeen << " incoming=" << r.incoming << "}";
}

class ConnectionsTest : public StoreTest {
 public:
  // ASSERT_TRUE here leaves only this helper, so the calling test keeps running after a failed
  // pass.
  void record(std::vector<ConnDelta> deltas, int64_t now) {
    Result<void> done = store_->RecordConnections(deltas, now);
    ASSERT_TRUE(done.ok()) << done.error();
  }
  // Reads through a second connection rather than the store. The ORDER BY fixes the order that the
  // ElementsAre expectations rely on.
  std::vector<TableRow> table() {
    Database db = side();
    Result<std::vector<TableRow>> rows = QueryRows<TableRow>(
        db,
        [](const Statement& r) {
          return TableRow{r.Int64(0), r.Text(1),  r.OptText(2), r.Int64(3),
                          r.Int64(4), r.Int64(5), r.Int64(6)};
        },
        "SELECT hour, app, host, bytes_in, bytes_out, last_seen, incoming FROM connections "
        "ORDER BY hour, app, incoming, ip");
    EXPECT_TRUE(rows.ok()) << rows.error();
    // On a failed query this returns an empty list, so the test fails on its comparison rather
    // than on a bad access.
    return rows.ok() ? *rows : std::vector<TableRow>{};
  }
};

TEST_F(ConnectionsTest, PassesAddUpPerHourAndEndpoint) {
  open();
  // Traced: in 10 + 1 = 11, out 20 + 2 = 22, last seen kH + 9. The incoming pass differs only in
  // direction and gets its own row.
  record({delta("Safari", "1.2.3.4", 10, 20, "a.example")}, kH + 5);
  record({delta("Safari", "1.2.3.4", 1, 2)}, kH + 9);  // no host: the stored one stays
  record({delta("Safari", "1.2.3.4", 0, 0, std::nullopt, 443, true)}, kH + 10);
  EXPECT_THAT(table(), ElementsAre(TableRow{kH, "Safari", "a.example", 11, 22, kH + 9, 0},
                                   TableRow{kH, "Safari", std::nullopt, 0, 0, kH + 10, 1}))
      << "one row per direction; a pass of 0 bytes still makes its row";

  record({delta("Safari", "1.2.3.4", 0, 0, "b.example")}, kH + 11);
  EXPECT_EQ(table().front().host, "b.example") << "a later name replaces the stored one";
  EXPECT_EQ(table().front().lastSeen, kH + 11);
}

TEST_F(ConnectionsTest, HourBoundary) {
  open();
  // kH - 1 belongs to the hour starting at kH - kHour, so the two passes land in different rows.
  record({delta("App", "1.2.3.4", 1, 1)}, kH - 1);
  record({delta("App", "1.2.3.4", 2, 2)}, kH);
  EXPECT_THAT(table(), ElementsAre(TableRow{kH - kHour, "App", std::nullopt, 1, 1, kH - 1, 0},
                                   TableRow{kH, "App", std::nullopt, 2, 2, kH, 0}));
}

TEST_F(ConnectionsTest, APassIsStoredWholeOrNotAtAll) {
  open();
  record({delta("App", "1.2.3.4", 1, 1)}, kH);
  // The trigger refuses the second delta. The row for the first delta, already added within the
  // same pass, must be rolled back, which leaves in and out at 1.
  sideExec(
      "CREATE TRIGGER refuse BEFORE INSERT ON connections WHEN NEW.app='Bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  Result<void> failed = store_->RecordConnections(
      std::vector<ConnDelta>{delta("App", "1.2.3.4", 5, 5), delta("Bad", "9.9.9.9", 1, 1),
                             delta("Other", "5.6.7.8", 1, 1)},
      kH + 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(), ::testing::HasSubstr("refused"));
  EXPECT_THAT(table(), ElementsAre(TableRow{kH, "App", std::nullopt, 1, 1, kH, 0}));

  store_->Close();
  // This runs after Close, so an empty pass succeeds without reaching the database.
  EXPECT_TRUE(store_->RecordConnections({}, kH).ok()) << "an empty pass touches nothing";
}

TEST_F(ConnectionsTest, AmountsPastTheSignedRangeStayAtTheLargest) {
  open();
  // 2^64 - 1 is above kMax, so it is stored as kMax.
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  record({delta("App", "1.2.3.4", huge, 5)}, kH);
  // kMax + 7 for in and 5 + kMax for out both pass the range, and both stay at kMax.
  record({delta("App", "1.2.3.4", 7, static_cast<uint64_t>(kMax))}, kH + 1);
  // A second endpoint makes the per-app sums in the readers pass the range too: kMax + 1.
  record({delta("App", "5.6.7.8", 1, 1)}, kH + 2);
  EXPECT_EQ(table().front().in, kMax);
  EXPECT_EQ(table().front().out, kMax);

  // Sums that pass the range stay at it instead of failing every read for a week.
  Result<std::vector<AppTraffic>> traffic = store_->AppTraffic(kH);
  ASSERT_TRUE(traffic.ok()) << traffic.error();
  ASSERT_EQ(traffic->size(), 1u);
  EXPECT_EQ(traffic->front().Sent, kMax);
  EXPECT_EQ(traffic->front().Received, kMax);
  EXPECT_TRUE(store_->ConnectionRows(kH).ok());
  EXPECT_TRUE(store_->AppConnections(kH, "App").ok());
  Result<std::vector<UploadSpike>> spikes = store_->UploadSpikes(kH, 1);
  ASSERT_TRUE(spikes.ok()) << spikes.error();
  // With no earlier hour, the best earlier upload is 0, and kMax is well above the minimum of 1.
  EXPECT_THAT(*spikes, ElementsAre(UploadSpike{"App", kMax, 0}));
}

TEST_F(ConnectionsTest, AppTrafficPerApplicationFromTheHourOfTheStart) {
  open();
  // The start kH + 45 min counts from its hour, kH, so this row from the hour before is left out.
  record({delta("Old", "1.1.1.1", 1000, 1000)}, kH - 1);
  record({delta("Mail", "1.2.3.4", 10, 5, "imap.example"),
          delta("Mail", "1.2.3.5", 10, 5, "imap.example"), delta("Mail", "1.2.3.6", 1, 1),
          delta("Mail", "1.2.3.6", 1, 1, std::nullopt, 993)},
         kH + 10);
  record({delta("mDNSResponder", "224.0.0.251", 3, 500, std::nullopt, 5353, false, "UDP", true)},
         kH + 20);
  // A later pass flagged as system on an existing endpoint does not change is_system, but it does
  // move lastSeen to kH + 30.
  record({delta("Mail", "1.2.3.4", 0, 0, std::nullopt, 443, false, "TCP", true)}, kH + 30);

  Result<std::vector<AppTraffic>> traffic = store_->AppTraffic(kH + 45 * 60'000);
  ASSERT_TRUE(traffic.ok()) << traffic.error();
  EXPECT_THAT(*traffic, ElementsAre(AppTraffic{"mDNSResponder", true, 500, 3, 1, kH + 20},
                                    AppTraffic{"Mail", false, 12, 22, 2, kH + 30}))
      << "the whole hour counts; Mail's places: imap.example and 1.2.3.6; is_system of the "
         "hour's first insert stays";
  nlohmann::json j = traffic->back();
  // lastSeen 3600000030 is kH + 30.
  EXPECT_EQ(j.dump(), R"({"app":"Mail","isSystem":false,"lastSeen":3600000030,"places":2,)"
                      R"("received":22,"sent":12})");

  // kH - 1 counts from the hour before, so Old is included.
  Result<std::vector<AppTraffic>> all = store_->AppTraffic(kH - 1);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->front().App, "Old");
  EXPECT_THAT(*store_->AppTraffic(kH + kHour), IsEmpty());
}

TEST_F(ConnectionsTest, AppConnectionsMergesAddressesOfOneName) {
  open();
  record({delta("Mail", "1.2.3.4", 10, 1, "imap.example"),
          delta("Mail", "1.2.3.5", 20, 2, "imap.example"),
          delta("Mail", "1.2.3.5", 1, 0, "imap.example", 443, false, "UDP"),
          delta("Mail", "1.2.3.4", 1, 0, "imap.example", 443, true),
          delta("Mail", "9.9.9.9", 100, 100), delta("Other", "1.2.3.4", 999, 999, "imap.example")},
         kH + 5);
  Result<std::vector<ConnStat>> rows = store_->AppConnections(kH, "Mail");
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ(rows->at(0), (ConnStat{std::nullopt, "9.9.9.9", 443, "TCP", false, 100, 100, kH + 5}));
  EXPECT_EQ(rows->at(1).Host, "imap.example");
  EXPECT_EQ(rows->at(1).Sent, 3);
  EXPECT_EQ(rows->at(1).Received, 30);
  EXPECT_THAT(rows->at(1).IP, ::testing::AnyOf("1.2.3.4", "1.2.3.5"));

  std::vector<ConnDelta> many;
  // 520 distinct ports on one address, against a reader that returns 500 rows.
  for (int i = 0; i < 520; ++i) many.push_back(delta("Busy", "10.0.0.1", 1, 1, {}, 1000 + i));
  record(many, kH + 6);
  EXPECT_EQ(store_->AppConnections(kH, "Busy")->size(), 500u);
  EXPECT_THAT(*store_->AppConnections(kH, "Nobody"), IsEmpty());

  // A default ConnectionRow serializes its optional fields as null.
  nlohmann::json j = ConnectionRow{};
  EXPECT_TRUE(j["host"].is_null());
  EXPECT_TRUE(j["verdict"].is_null());
  EXPECT_TRUE(j["company"].is_null());
  EXPECT_EQ(j["onNetwork"], false);
}

TEST_F(ConnectionsTest, ConnectionRowsPerApplicationAndAddress) {
  open();
  record({delta("Old", "1.1.1.1", 1, 1)}, kH - 1);
  record(
      {delta("App", "1.2.3.4", 1, 2, "a.example"), delta("App", "1.2.3.4", 3, 4, "b.example", 80),
       delta("App", "5.6.7.8", 5, 6, std::nullopt, 443, false, "TCP", true)},
      kH + 1);
  Result<std::vector<ConnRow>> rows = store_->ConnectionRows(kH + 1);
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_THAT(*rows, UnorderedElementsAre(ConnRow{"App", false, "1.2.3.4", "b.example", 6, 4},
                                          ConnRow{"App", true, "5.6.7.8", std::nullopt, 6, 5}));
}

TEST_F(ConnectionsTest, UploadSpikesAgainstTheBestEarlierHour) {
  open();
  const int64_t min = 100;
  // Earlier hours: Uploader's best is 30 (two rows of one hour), counting a system row.
  record({delta("Uploader", "1.1.1.1", 0, 10), delta("Uploader", "2.2.2.2", 0, 20)},
         kH - 2 * kHour);
  record({delta("Uploader", "1.1.1.1", 0, 25, {}, 443, false, "TCP", true)}, kH - kHour);
  // The hour itself.
  record({delta("Uploader", "1.1.1.1", 0, 150), delta("Exact", "3.3.3.3", 0, 100),
          delta("Below", "4.4.4.4", 0, 99),
          delta("backupd", "5.5.5.5", 0, 5000, {}, 443, false, "TCP", true)},
         kH + 1);
  // A later hour does not count as earlier.
  record({delta("Exact", "3.3.3.3", 0, 9999)}, kH + kHour);

  Result<std::vector<UploadSpike>> spikes = store_->UploadSpikes(kH, min);
  ASSERT_TRUE(spikes.ok()) << spikes.error();
  EXPECT_THAT(*spikes,
              UnorderedElementsAre(UploadSpike{"Uploader", 150, 30}, UploadSpike{"Exact", 100, 0}))
      << "the minimum is inclusive; system processes are left out";
  // kH + 1 is not an hour start, and no row's hour equals it.
  EXPECT_THAT(*store_->UploadSpikes(kH + 1, min), IsEmpty()) << "hours match by equality";
}

}  // namespace
}  // namespace brelvane::testing
