// Statistics over the query log, on a real database with rows placed by hand: the overview's
// totals, timeline edges and top lists, the raw log's limits and paging, the search, per-name
// and per-client statistics, names of a span and blocks by list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "core/store/store_rollup.h"
#include "tests/unit/store_fixture.h"

namespace brelvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One day in milliseconds; 48 half-hour buckets make one day.
constexpr int64_t kDay = 86'400'000;
constexpr int64_t kHalfHour = 1'800'000;

// One hand-placed log row. The tests use action 0 as allowed, 1 as blocked and 2 as a local row
// that every statistic leaves out. Each field other than the time and name has a default.
struct Row {
  int64_t ts;
  std::string domain;
  int action = 0;
  std::string client = "192.168.1.10";
  std::optional<std::string> source = std::nullopt;
};

class StatsTest : public StoreTest {
 public:
  // Rows go in through a second connection, in order, so ids follow the list.
  void put(const std::vector<Row>& rows) {
    // Rows are written through the second connection, apart from the store under test.
    Database db = side();
    Result<Transaction> tx = Transaction::Begin(db);
    ASSERT_TRUE(tx.ok()) << tx.error();
    Result<Statement> insert = db.Prepare(
        "INSERT INTO queries(ts,client,domain,qtype,action,source,latency_ms) "
        "VALUES(?1,?2,?3,1,?4,?5,7)");
    ASSERT_TRUE(insert.ok()) << insert.error();
    for (const Row& r : rows) {
      insert->Reset();
      // qtype is fixed at 1 and latency_ms at 7 in the statement; only these five columns vary per
      // row.
      ASSERT_TRUE(insert->BindAll(r.ts, r.client, r.domain, r.action, r.source).ok());
      Result<bool> stepped = insert->Step();
      ASSERT_TRUE(stepped.ok()) << stepped.error();
    }
    // The rollup is rebuilt from all inserted rows inside the same transaction, so the commit
    // makes the rows and their rollup visible together.
    Result<void> counted = RebuildRollup(db);
    ASSERT_TRUE(counted.ok()) << counted.error();
    ASSERT_TRUE(tx->Commit().ok());
  }

  // Reduces QueryLog's rows to their names, in the order QueryLog returns them. A failure is
  // recorded and gives an empty list.
  std::vector<std::string> logDomains(const LogFilter& filter,
                                      std::vector<std::string> clients = {}) {
    Result<std::vector<LogRow>> rows = store_->QueryLog(filter, clients);
    EXPECT_TRUE(rows.ok()) << rows.error();
    std::vector<std::string> out;
    if (rows.ok()) {
      for (const LogRow& r : *rows) out.push_back(r.Domain);
    }
    return out;
  }

  // The arguments are ordered for the tests' convenience and reordered into Domains(since,
  // clients, search, limit); the default limit is 500.
  std::vector<std::string> statDomains(std::optional<std::string_view> search,
                                       std::vector<std::string> clients = {}, uint32_t limit = 500,
                                       int64_t since = 0) {
    Result<std::vector<DomainStat>> stats = store_->Domains(since, clients, search, limit);
    EXPECT_TRUE(stats.ok()) << stats.error();
    std::vector<std::string> out;
    if (stats.ok()) {
      for (const DomainStat& s : *stats) out.push_back(s.Domain);
    }
    return out;
  }
};

TEST_F(StatsTest, EmptyLogGivesZerosAndEmptyLists) {
  Store& store = open();
  // One millisecond past midnight of day 100, so the last half-hour bucket starts exactly at 100 *
  // kDay.
  const int64_t now = 100 * kDay + 1;
  Result<Overview> o = store.Overview(now - kDay, now, 48);
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(o->Total, 0);
  EXPECT_EQ(o->Blocked, 0);
  EXPECT_EQ(o->ActiveDevices, 0);
  ASSERT_EQ(o->Timeline.size(), 48u);
  EXPECT_EQ(o->Timeline.back(), (Bucket{100 * kDay, 0, 0}));
  // The first of 48 buckets starts 47 half-hours before the last.
  EXPECT_EQ(o->Timeline.front().TS, 100 * kDay - 47 * kHalfHour);

  nlohmann::json j = *o;
  EXPECT_EQ(j["topBlocked"].dump(), "[]");
  EXPECT_EQ(j["topAllowed"].dump(), "[]");
  EXPECT_EQ(j["topCompanies"].dump(), "[]");
  EXPECT_EQ(j["securityBlocked"], 0);
  // 100 × 86,400,000 = 8,640,000,000, the last bucket's start. Keys are sorted because
  // nlohmann::json orders object keys.
  EXPECT_EQ(j["timeline"][47].dump(), R"({"allowed":0,"blocked":0,"ts":8640000000})");

  // Every other reader also returns empty or zero results, not errors, on an empty log.
  EXPECT_EQ(*store.Counts(0), (QueryCounts{0, 0}));
  EXPECT_THAT(store.ClientStats(0, 10)->Stats, IsEmpty());
  EXPECT_EQ(store.ClientStats(0, 10)->Clients, 0);
  EXPECT_THAT(*store.QueryLog({}, {}), IsEmpty());
  EXPECT_THAT(*store.Domains(0, {}, std::nullopt, 500), IsEmpty());
  EXPECT_THAT(*store.DomainsSeenBetween(0, now), IsEmpty());
}

// A day of 48 half-hour buckets ending just after midnight: the last bucket starts at midnight,
// the first one 23.5 hours earlier, half an hour after the window's start.
TEST_F(StatsTest, OverviewBucketEdgesAndTotals) {
  Store& store = open();
  const int64_t now = 100 * kDay + 1;
  const int64_t since = now - kDay;
  // 8,640,000,000 − 47 × 1,800,000 = 8,555,400,000. since is 8,553,600,001, so the first bucket
  // starts 1,799,999 ms after the window opens.
  const int64_t start0 = 100 * kDay - 47 * kHalfHour;
  put({
      {since - 1, "before.example"},                 // outside the window
      {since, "edge.example", 1, "10.0.0.1"},        // in the totals, before the first bucket
      {start0 - 1, "edge.example", 0, "10.0.0.2"},   // in the totals, in no bucket
      {start0, "first.example", 0},                  // bucket 0
      {start0 + kHalfHour - 1, "first.example", 1},  // still bucket 0
      {start0 + kHalfHour, "second.example", 0},     // bucket 1
      {now, "last.example", 1},                      // the last bucket
      {now + kDay, "future.example", 0},             // stamped after now: the last bucket
      {now, "router.lan", 2, "10.0.0.99"},           // local: counted nowhere
  });
  Result<Overview> o = store.Overview(since, now, 48);
  ASSERT_TRUE(o.ok()) << o.error();
  // The seven are every row from since onward except the local one. That includes both rows before
  // the first bucket and the one stamped after now.
  EXPECT_EQ(o->Total, 7);
  // Blocked rows: the one at since, the second in bucket 0, and last.example.
  EXPECT_EQ(o->Blocked, 3);
  EXPECT_EQ(o->ActiveDevices, 3) << "10.0.0.1, 10.0.0.2 and 192.168.1.10; not the local row's";
  ASSERT_EQ(o->Timeline.size(), 48u);
  EXPECT_EQ(o->Timeline[0], (Bucket{start0, 1, 1}));
  EXPECT_EQ(o->Timeline[1], (Bucket{start0 + kHalfHour, 1, 0}));
  // last.example (blocked) and future.example (allowed) both land in the final bucket.
  EXPECT_EQ(o->Timeline[47], (Bucket{100 * kDay, 1, 1}));
  int64_t charted = 0;
  for (const Bucket& b : o->Timeline) charted += b.Allowed + b.Blocked;
  EXPECT_EQ(charted, 5) << "the two rows before the first bucket are not charted";

  // One bucket covers the whole window's width; a count of 0 is taken as 1.
  for (int n : {1, 0}) {
    // With one bucket, its width is the whole day and it starts at now floored to that width. now
    // % kDay is 1, so it starts at 100 * kDay and holds only the last two rows.
    Result<Overview> one = store.Overview(since, now, n);
    ASSERT_TRUE(one.ok()) << one.error();
    ASSERT_EQ(one->Timeline.size(), 1u) << n;
    EXPECT_EQ(one->Timeline[0], (Bucket{now - now % kDay, 1, 1})) << n;
  }
}

// 306 blocked names exist: 305 seen once plus top-blocked.test seen five times. The list keeps
// 300, most counted first. Totals are 305 + 5 + 3 + 1 = 314 with 310 blocked; the nine local rows
// count nowhere.
TEST_F(StatsTest, TopListsSplitByActionAndStopAtThreeHundred) {
  Store& store = open();
  std::vector<Row> rows;
  for (int i = 0; i < 305; ++i) rows.push_back({10, "blocked" + std::to_string(i) + ".test", 1});
  for (int i = 0; i < 5; ++i) rows.push_back({10, "top-blocked.test", 1});
  for (int i = 0; i < 3; ++i) rows.push_back({10, "allowed.test", 0});
  rows.push_back({10, "other.test", 0});
  for (int i = 0; i < 9; ++i) rows.push_back({10, "local.lan", 2});
  put(rows);

  Result<Overview> o = store.Overview(0, 100, 48);
  ASSERT_TRUE(o.ok()) << o.error();
  ASSERT_EQ(o->TopBlocked.size(), 300u);
  EXPECT_EQ(o->TopBlocked.front(), (DomainCount{"top-blocked.test", 5}));
  EXPECT_THAT(o->TopAllowed,
              ElementsAre(DomainCount{"allowed.test", 3}, DomainCount{"other.test", 1}));
  EXPECT_EQ(o->Total, 314);
  EXPECT_EQ(o->Blocked, 310);
}

TEST_F(StatsTest, QueryLogLimits) {
  Store& store = open();
  std::vector<Row> rows;
  // Times 0 to 599 and names n0 to n599, so the newest row is n599.
  for (int i = 0; i < 600; ++i) rows.push_back({i, 'n' + std::to_string(i) + ".test"});
  put(rows);

  struct Case {
    std::optional<uint32_t> limit;
    size_t rows;
  };
  // No limit gives 200 rows and 0 gives none. Limits above 500 are clamped to 500.
  for (Case c : {Case{std::nullopt, 200}, Case{0, 0}, Case{1, 1}, Case{500, 500}, Case{501, 500},
                 Case{1000, 500}}) {
    LogFilter f;
    f.Limit = c.limit;
    Result<std::vector<LogRow>> got = store.QueryLog(f, {});
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->size(), c.rows) << (c.limit ? std::to_string(*c.limit) : "absent");
  }
  EXPECT_EQ(logDomains({}).front(), "n599.test") << "newest first";
}

TEST_F(StatsTest, QueryLogPagesBackWithoutOverlap) {
  Store& store = open();
  put({{1, "a.test"}, {2, "b.test"}, {3, "c.test"}, {4, "d.test"}, {5, "e.test"}});
  LogFilter f;
  // The first page holds e.test and d.test; paging continues from the id of the last row shown.
  f.Limit = 2;
  Result<std::vector<LogRow>> page1 = store.QueryLog(f, {});
  ASSERT_TRUE(page1.ok());
  ASSERT_EQ(page1->size(), 2u);
  f.BeforeID = page1->back().ID;
  EXPECT_THAT(logDomains(f), ElementsAre("c.test", "b.test"));
  // Ids follow insertion order here, so d.test's id minus 2 is b.test's, and only a.test lies
  // before it.
  f.BeforeID = page1->back().ID - 2;
  EXPECT_THAT(logDomains(f), ElementsAre("a.test"));
  f.BeforeID = page1->back().ID - 3;
  EXPECT_THAT(logDomains(f), IsEmpty()) << "before the smallest id";
}

TEST_F(StatsTest, QueryLogFiltersActionAndClientsAndFillsRows) {
  Store& store = open();
  put({
      {1, "stats.g.doubleclick.net", 1, "10.0.0.1", "Pellucor Multi Normal"},
      {2, "router.lan", 2, "10.0.0.1"},
      {3, "example.co.uk", 0, "10.0.0.2"},
      {4, "example.org", 0, "10.0.0.3"},
  });
  LogFilter local;
  // Filtering on action 2 returns local rows, which the raw log keeps even though the statistics
  // drop them.
  local.Action = 2;
  EXPECT_THAT(logDomains(local), ElementsAre("router.lan")) << "the raw log keeps local rows";
  // Only rows of the listed clients come back, still newest first.
  EXPECT_THAT(logDomains({}, {"10.0.0.1", "10.0.0.3"}),
              ElementsAre("example.org", "router.lan", "stats.g.doubleclick.net"));

  Result<std::vector<LogRow>> rows = store.QueryLog({}, {});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 4u);
  // back() is the oldest row, the blocked doubleclick one with a list as its source.
  const LogRow& blocked = rows->back();
  EXPECT_EQ(blocked.Base, "doubleclick.net");
  ASSERT_TRUE(blocked.Company.has_value());
  EXPECT_EQ(blocked.Company->Name, LookupCompany("stats.g.doubleclick.net")->Name);
  EXPECT_EQ(blocked.Source, "Pellucor Multi Normal");
  EXPECT_EQ(blocked.LatencyMS, 7u);
  // The base of example.co.uk is the whole name, not co.uk.
  EXPECT_EQ((*rows)[1].Base, "example.co.uk");
  EXPECT_FALSE((*rows)[1].Source.has_value());

  nlohmann::json j = (*rows)[1];
  // An unset Now is left out of the JSON entirely, while an absent source or company is written as
  // null.
  EXPECT_FALSE(j.contains("now"));
  EXPECT_TRUE(j["source"].is_null());
  EXPECT_TRUE(j["company"].is_null());
  EXPECT_EQ(j["latencyMs"], 7);
  (*rows)[1].Now = Verdict{};
  EXPECT_EQ(nlohmann::json((*rows)[1])["now"].dump(), R"({"state":"pass"})");
}

TEST_F(StatsTest, SearchByNameAndByCompany) {
  open();
  // Precondition: this name must match the company search for "google", or the company case below
  // proves nothing.
  ASSERT_TRUE(CompanyMatches("stats.g.doubleclick.net", "google"));
  put({
      {1, "stats.g.doubleclick.net", 1},
      {2, "mail.example.com", 0},
      {3, "go.example.org", 0},
      {4, "router.lan", 2},
  });
  struct Case {
    std::optional<std::string> search;
    std::vector<std::string> log;  // newest first
  };
  const Case cases[] = {
      {std::nullopt,
       {"router.lan", "go.example.org", "mail.example.com", "stats.g.doubleclick.net"}},
      {"  \t ", {"router.lan", "go.example.org", "mail.example.com", "stats.g.doubleclick.net"}},
      {" EXAMPLE ", {"go.example.org", "mail.example.com"}},
      {"google", {"stats.g.doubleclick.net"}},
      {"go", {"go.example.org"}},  // two letters: by name only, no company match
      {"lan", {"router.lan"}},
      {"nothing-like-this", {}},
  };
  for (const Case& c : cases) {
    LogFilter f;
    f.Search = c.search;
    EXPECT_EQ(logDomains(f), c.log) << (c.search ? "'" + *c.search + "'" : "absent");
  }
  // Domains applies the same search; a search matching nothing yields an empty list, not every
  // name.
  EXPECT_THAT(statDomains("nothing-like-this"), IsEmpty()) << "no match shows nothing";
  // router.lan matches "lan" in the log, but local rows never reach the statistics.
  EXPECT_THAT(statDomains("lan"), IsEmpty()) << "local rows are no statistic";
  EXPECT_THAT(statDomains("google"), ElementsAre("stats.g.doubleclick.net"));
}

// More matches than one statement should carry: the first 30,000 names SQLite hands out are
// used. The distinct names come from the (domain, ts) index, so in name order here.
TEST_F(StatsTest, SearchTakesAtMostThirtyThousandNames) {
  open();
  std::vector<Row> rows;
  // Names run a00000 to a29999, each at its own time, so in name order the 30,000 limit is just
  // reached.
  for (int i = 0; i < 30'000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "a%05d.hit.test", i);
    rows.push_back({i, name});
  }
  rows.push_back({40'000, "zz.hit.test"});  // newest, but the 30,001st name
  put(rows);
  LogFilter f;
  f.Search = "hit.test";
  f.Limit = 1;
  // zz.hit.test is newest but falls outside the 30,000 names taken, so the newest row left is
  // a29999.
  EXPECT_THAT(logDomains(f), ElementsAre("a29999.hit.test"));
  f.Search = "zz.hit";
  // A search that matches only zz.hit.test gets it, since the limit is no longer reached.
  EXPECT_THAT(logDomains(f), ElementsAre("zz.hit.test"));
  // Domains returns at most 1000 names even when asked for 5000.
  EXPECT_EQ(statDomains("hit.test", {}, 5000).size(), 1000u) << "Domains stops at 1000";
}

TEST_F(StatsTest, DomainsCountsPerName) {
  Store& store = open();
  put({
      {5, "old.test", 0},
      {10, "a.test", 0, "10.0.0.1"},
      {20, "a.test", 1, "10.0.0.2"},
      {30, "a.test", 0, "10.0.0.1"},
      {15, "b.test", 1, "10.0.0.3"},
      {40, "a.test", 2, "10.0.0.4"},
  });
  // From time 10 on, a.test has three counted rows (10, 20, 30) from two clients, one of them
  // blocked. Its local row at 40 neither counts nor moves LastSeen; old.test at 5 is before the
  // window.
  Result<std::vector<DomainStat>> stats = store.Domains(10, {}, std::nullopt, 500);
  ASSERT_TRUE(stats.ok()) << stats.error();
  EXPECT_THAT(*stats,
              ElementsAre(DomainStat{"a.test", 3, 1, 30, 2}, DomainStat{"b.test", 1, 1, 15, 1}));
  EXPECT_THAT(statDomains(std::nullopt, {"10.0.0.3"}, 500, 10), ElementsAre("b.test"));
  // A limit of 1 keeps the most counted name; a limit of 0 keeps none.
  EXPECT_THAT(statDomains(std::nullopt, {}, 1, 10), ElementsAre("a.test"));
  EXPECT_THAT(statDomains(std::nullopt, {}, 0, 10), IsEmpty());

  // Keys come out sorted because nlohmann::json orders object keys; a default Verdict writes as
  // pass.
  nlohmann::json row = DomainRow{stats->front(), "a.test", Verdict{}, std::nullopt};
  EXPECT_EQ(row.dump(), R"({"base":"a.test","blocked":1,"clients":2,"company":null,"count":3,)"
                        R"("domain":"a.test","lastSeen":30,"verdict":{"state":"pass"}})");
}

TEST_F(StatsTest, DomainsSeenBetweenIsHalfOpen) {
  Store& store = open();
  put({
      {99, "early.test"},
      {100, "start.test"},
      {150, "busy.test"},
      {151, "busy.test", 1},
      {160, "local.lan", 2},
      {200, "end.test"},
  });
  // The range includes 100 and excludes 200; 99 and the local row are also out. busy.test has two
  // rows but appears once.
  Result<std::vector<std::string>> names = store.DomainsSeenBetween(100, 200);
  ASSERT_TRUE(names.ok()) << names.error();
  EXPECT_THAT(*names, ElementsAre("busy.test", "start.test"));
}

TEST_F(StatsTest, StoppedByCountsExactListNames) {
  Store& store = open();
  put({
      {10, "bad.test", 1, "c", "Security list"},
      {11, "bad.test", 1, "c", "Security list"},
      {12, "worse.test", 1, "c", "Other security"},
      {13, "mine.test", 1, "c", "Your rule: mine.test"},
      {14, "ads.test", 1, "c", "Ads list"},
      {15, "case.test", 1, "c", "security list"},
      {5, "old.test", 1, "c", "Security list"},
  });
  const std::vector<std::string> names = {"Security list", "Other security"};
  // Source names must match exactly, so "security list" does not count. From time 10 there are 3
  // blocks over 2 names (bad.test, worse.test). From 0, old.test adds one of each: 4 and 3.
  EXPECT_EQ(*store.StoppedBy(names, 10), (StoppedCount{3, 2}));
  EXPECT_EQ(*store.StoppedBy(names, 0), (StoppedCount{4, 3}));

  store.Close();
  // After Close, a query with names fails.
  Result<StoppedCount> closed = store.StoppedBy(names, 0);
  EXPECT_FALSE(closed.ok()) << "a closed database fails";
  // An empty name list returns zeros before the database is used, so it succeeds even when closed.
  Result<StoppedCount> none = store.StoppedBy({}, 0);
  ASSERT_TRUE(none.ok()) << "no names never touch the database";
  EXPECT_EQ(*none, (StoppedCount{0, 0}));
}

TEST_F(StatsTest, CountsAndClientStatsLeaveOutLocalRows) {
  Store& store = open();
  put({
      {5, "old.test", 1, "10.0.0.1"},
      {10, "a.test", 0, "10.0.0.1"},
      {20, "b.test", 1, "10.0.0.1"},
      {30, "c.test", 0, "10.0.0.2"},
      {40, "router.lan", 2, "10.0.0.3"},
  });
  // From time 10: three rows, one blocked. old.test is too early and router.lan is local.
  EXPECT_EQ(*store.Counts(10), (QueryCounts{3, 1}));
  Result<ClientList> clients = store.ClientStats(10, 10);
  ASSERT_TRUE(clients.ok()) << clients.error();
  EXPECT_THAT(clients->Stats, ::testing::ElementsAre(ClientStat{"10.0.0.1", 2, 1, 20},
                                                     ClientStat{"10.0.0.2", 1, 0, 30}));
  EXPECT_EQ(clients->Clients, 2);
}

// The statistics counted straight from a random log, for windows that hold most of the log (read
// as the whole table) and a small recent part (read through the ts index), with more clients
// than the per-name bit mask covers; names counted in memory and, past a few of them, ranked by
// SQLite, as a flood of names makes them.
TEST_F(StatsTest, FiguresMatchAPlainCountOfARandomLog) {
  open();
  // A fixed seed makes the random log the same on every run.
  std::mt19937 rng(5);
  std::vector<Row> rows;
  for (int i = 0; i < 4000; ++i) {
    int64_t ts = static_cast<int64_t>(rng() % 100'000);
    // Names are "d" plus a number below 300, so there are at most 300 distinct names. That fits
    // within the 300-entry top lists, so they hold every name.
    std::string domain = 'd' + std::to_string(rng() % 7 == 0 ? rng() % 300 : rng() % 12) + ".test";
    // 90 client addresses, more than a per-name bit mask covers.
    std::string client = "10.0." + std::to_string(rng() % 90) + ".1";
    rows.push_back({ts, domain, static_cast<int>(rng() % 3), client});
  }
  // Rows are sorted by time before insertion, so ids rise with time.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.ts < b.ts; });
  put(rows);

  const int64_t now = 100'000;
  // Each window is checked with the default in-memory name limit and with a limit of 5, which
  // hands ranking to SQLite.
  for (const auto& [names, since] : {std::pair<size_t, int64_t>{StoreOptions{}.NamesInMemoryMax, 0},
                                     {StoreOptions{}.NamesInMemoryMax, 30'000},
                                     {StoreOptions{}.NamesInMemoryMax, 97'000},
                                     {5, 0},
                                     {5, 30'000},
                                     {5, 97'000}}) {
    SCOPED_TRACE("names in memory " + std::to_string(names) + ", since " + std::to_string(since));
    // NamesInMemoryMax is read when the store opens, so each case closes and reopens.
    store_->Close();
    StoreOptions options;
    options.NamesInMemoryMax = names;
    open(options);
    QueryCounts counts;
    std::set<std::string> devices;
    std::map<std::string, DomainStat> perName;
    std::map<std::string, std::set<std::string>> clientsOf;
    std::map<std::string, ClientStat> perClient;
    std::map<std::string, int64_t> blockedBy, allowedBy;
    for (const Row& r : rows) {
      // The reference count skips the same rows the store must skip: those before since and local
      // ones.
      if (r.ts < since || r.action == 2) continue;
      ++counts.Total;
      counts.Blocked += r.action == 1;
      devices.insert(r.client);
      DomainStat& d = perName.try_emplace(r.domain, DomainStat{r.domain, 0, 0, 0, 0}).first->second;
      ++d.Count;
      d.Blocked += r.action == 1;
      d.LastSeen = std::max(d.LastSeen, r.ts);
      clientsOf[r.domain].insert(r.client);
      ClientStat& c = perClient.try_emplace(r.client, ClientStat{r.client, 0, 0, 0}).first->second;
      ++c.Total;
      c.Blocked += r.action == 1;
      c.LastSeen = std::max(c.LastSeen, r.ts);
      // Per-name counts split by action, to compare against TopBlocked and TopAllowed.
      ++(r.action == 1 ? blockedBy : allowedBy)[r.domain];
    }
    // A name's client count is the number of distinct addresses that asked for it.
    for (auto& [name, d] : perName) d.Clients = static_cast<int64_t>(clientsOf[name].size());

    Result<Overview> o = store_->Overview(since, now, 10);
    ASSERT_TRUE(o.ok()) << o.error();
    EXPECT_EQ(o->Total, counts.Total);
    EXPECT_EQ(o->Blocked, counts.Blocked);
    EXPECT_EQ(o->ActiveDevices, static_cast<int64_t>(devices.size()));
    EXPECT_EQ(*store_->Counts(since), counts);
    // Counts are checked per name, with non-increasing order. The order among equal counts is not
    // compared here.
    for (const auto& [top, expected] :
         {std::pair{o->TopBlocked, blockedBy}, std::pair{o->TopAllowed, allowedBy}}) {
      EXPECT_EQ(top.size(), expected.size());
      for (size_t i = 0; i < top.size(); ++i) {
        EXPECT_EQ(top[i].Count, expected.at(top[i].Domain)) << top[i].Domain;
        if (i > 0) {
          EXPECT_GE(top[i - 1].Count, top[i].Count);
        }
      }
    }

    // A limit of 1000 exceeds the at most 300 names, so every name must come back.
    Result<std::vector<DomainStat>> stats = store_->Domains(since, {}, std::nullopt, 1000);
    ASSERT_TRUE(stats.ok()) << stats.error();
    ASSERT_EQ(stats->size(), perName.size());
    for (size_t i = 0; i < stats->size(); ++i) {
      EXPECT_EQ((*stats)[i], perName.at((*stats)[i].Domain));
      if (i > 0) {
        EXPECT_GE((*stats)[i - 1].Count, (*stats)[i].Count);
      }
    }

    // SIZE_MAX sets no cap, so every client is compared.
    Result<ClientList> clients = store_->ClientStats(since, SIZE_MAX);
    ASSERT_TRUE(clients.ok()) << clients.error();
    ASSERT_EQ(clients->Stats.size(), perClient.size());
    EXPECT_EQ(clients->Clients, static_cast<int64_t>(perClient.size()));
    for (const ClientStat& c : clients->Stats) EXPECT_EQ(c, perClient.at(c.Client));
  }
}

// The same, over hours: each window combines the rows of its first, partial hour with the hourly
// counts after it, counted in memory and, past the limit (names and client addresses alike),
// ranked by SQLite. Fewer clients than the masks' 63 bits, so the per-name client counts come
// from the masks. Every list is compared whole, in order, equal counts included, against figures
// counted straight from the rows.
TEST_F(StatsTest, FiguresOverHoursMatchAPlainCountInMemoryAndRankedBySQLite) {
  open();
  constexpr int64_t kHour = 3'600'000;
  std::mt19937 rng(11);
  std::vector<Row> rows;
  for (int i = 0; i < 3000; ++i) {
    // Times span six hours, so windows cross several hourly rollup rows.
    int64_t ts = static_cast<int64_t>(rng() % (6 * kHour));
    std::string domain = 'd' + std::to_string(rng() % 5 == 0 ? rng() % 200 : rng() % 15) + ".test";
    // 40 addresses, fewer than the masks' 63 bits.
    std::string client = "10.0." + std::to_string(rng() % 40) + ".1";
    rows.push_back({ts, domain, static_cast<int>(rng() % 3), client});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.ts < b.ts; });
  put(rows);

  const int64_t now = 6 * kHour;
  const std::string client = "10.0.7.1";
  const std::string search = "d1";
  // The statistics of the rows that pass keep, per name, and of every client.
  auto perName = [&](int64_t since, auto&& keep) {
    std::map<std::string, DomainStat> stats;
    std::map<std::string, std::set<std::string>> clients;
    for (const Row& r : rows) {
      if (r.ts < since || r.action == 2 || !keep(r)) continue;
      DomainStat& d = stats.try_emplace(r.domain, DomainStat{r.domain, 0, 0, 0, 0}).first->second;
      ++d.Count;
      d.Blocked += r.action == 1;
      d.LastSeen = std::max(d.LastSeen, r.ts);
      clients[r.domain].insert(r.client);
    }
    std::vector<DomainStat> ranked;
    for (auto& [name, d] : stats) {
      d.Clients = static_cast<int64_t>(clients[name].size());
      ranked.push_back(d);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const DomainStat& a, const DomainStat& b) {
      return a.Count > b.Count;  // equal counts stay in name order
    });
    return ranked;
  };
  // Returns an empty list after recording a failure, so the comparison that follows fails visibly.
  auto domainsOf = [&](int64_t since, std::vector<std::string> clients,
                       std::optional<std::string_view> search) {
    Result<std::vector<DomainStat>> stats = store_->Domains(since, clients, search, 1000);
    EXPECT_TRUE(stats.ok()) << stats.error();
    return stats.value_or(std::vector<DomainStat>{});
  };

  for (size_t limit : {StoreOptions{}.NamesInMemoryMax, size_t{5}}) {
    store_->Close();
    StoreOptions options;
    options.NamesInMemoryMax = limit;
    open(options);
    // Windows start on a boundary, mid-hour, just past an hour, and inside the last hour, so the
    // partial first hour varies from whole to almost nothing.
    for (int64_t since : {int64_t{0}, kHour + kHalfHour + 123, 4 * kHour + 7, 6 * kHour - 1000}) {
      SCOPED_TRACE("in memory " + std::to_string(limit) + ", since " + std::to_string(since));
      const std::vector<DomainStat> all = perName(since, [](const Row&) { return true; });
      std::map<std::string, ClientStat> byClient;
      for (const Row& r : rows) {
        if (r.ts < since || r.action == 2) continue;
        ClientStat& c = byClient.try_emplace(r.client, ClientStat{r.client, 0, 0, 0}).first->second;
        ++c.Total;
        c.Blocked += r.action == 1;
        c.LastSeen = std::max(c.LastSeen, r.ts);
      }

      Result<Overview> o = store_->Overview(since, now, 12);
      ASSERT_TRUE(o.ok()) << o.error();
      EXPECT_EQ(o->ActiveDevices, static_cast<int64_t>(byClient.size()));
      for (int action : {0, 1}) {
        std::map<std::string, int64_t> counts;
        for (const Row& r : rows) {
          // Only actions 0 and 1 are counted, so local rows drop out here too.
          if (r.ts >= since && r.action == action) ++counts[r.domain];
        }
        std::vector<DomainCount> expected;
        for (const auto& [name, count] : counts) expected.push_back({name, count});
        std::stable_sort(
            expected.begin(), expected.end(),
            [](const DomainCount& a, const DomainCount& b) { return a.Count > b.Count; });
        EXPECT_EQ(action == 1 ? o->TopBlocked : o->TopAllowed, expected) << "action " << action;
      }

      EXPECT_EQ(domainsOf(since, {}, std::nullopt), all);
      // "d1" matches d1, d10 to d19 and d1xx names as a substring.
      EXPECT_EQ(
          domainsOf(since, {}, search),
          perName(since, [&](const Row& r) { return r.domain.find(search) != std::string::npos; }))
          << "a search";
      EXPECT_EQ(domainsOf(since, {client}, std::nullopt),
                perName(since, [&](const Row& r) { return r.client == client; }))
          << "a client";

      // The ten busiest clients by total, ties in address order because byClient iterates in
      // string order.
      std::vector<ClientStat> busiest;
      for (const auto& [address, c] : byClient) busiest.push_back(c);
      std::stable_sort(busiest.begin(), busiest.end(),
                       [](const ClientStat& a, const ClientStat& b) { return a.Total > b.Total; });
      busiest.resize(std::min<size_t>(busiest.size(), 10));
      Result<ClientList> clients = store_->ClientStats(since, 10);
      ASSERT_TRUE(clients.ok()) << clients.error();
      EXPECT_EQ(clients->Stats, busiest);
      // Clients counts every client in the window, not just the ten returned.
      EXPECT_EQ(clients->Clients, static_cast<int64_t>(byClient.size()));
    }
  }
}

}  // namespace
}  // namespace brelvane::testing
