// The running counts against the rows they count: a seeded random log written through the
// writer, and every statistic the counts serve compared with the same statistic computed here
// from the rows in the file, over windows that start on and off the hour, across a prune that
// ends inside an hour, a reopen, the filling of an older database's counts and a clear.
#include "core/store/store_rollup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "tests/unit/store_fixture.h"

namespace brelvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kT = 1'700'000'123'456;  // "now" of the log; not on a whole hour or minute
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct RollupRow {
  int64_t ts = 0;
  std::string client;
  std::string domain;
  int action = 0;
  std::optional<std::string> source;
};

const std::vector<std::string> kSources = {"List A", "List B", "Your rule: x.test", ""};

// The statistics as the rows define them.
struct Expected {
  Overview overview;
  std::map<std::string, int64_t> topBlocked, topAllowed;
  std::map<std::string, ClientStat> clients;
  std::map<std::string, DomainStat> domains;
};

Expected fromRows(const std::vector<RollupRow>& rows, int64_t since, int64_t now, int n) {
  Expected e;
  uint64_t span = now > since ? static_cast<uint64_t>(now) - static_cast<uint64_t>(since) : 0;
  int64_t width = std::max<int64_t>(static_cast<int64_t>(span / static_cast<uint64_t>(n)), 1);
  int64_t start = (now / width - n + 1) * width;
  for (int i = 0; i < n; ++i) e.overview.Timeline.push_back({start + i * width, 0, 0});
  std::set<std::string> devices;
  std::map<std::string, std::set<std::string>> clientsOf;
  for (const RollupRow& r : rows) {
    if (r.ts < since || r.action == 2) continue;
    DomainStat& d =
        e.domains.try_emplace(r.domain, DomainStat{r.domain, 0, 0, kMin, 0}).first->second;
    ++d.Count;
    d.Blocked += r.action == 1;
    d.LastSeen = std::max(d.LastSeen, r.ts);
    clientsOf[r.domain].insert(r.client);
    ++e.overview.Total;
    e.overview.Blocked += r.action == 1;
    devices.insert(r.client);
    ++(r.action == 1 ? e.topBlocked : e.topAllowed)[r.domain];
    ClientStat& c = e.clients.try_emplace(r.client, ClientStat{r.client, 0, 0, kMin}).first->second;
    ++c.Total;
    c.Blocked += r.action == 1;
    c.LastSeen = std::max(c.LastSeen, r.ts);
    if (r.ts < start) continue;
    int64_t b = std::min<int64_t>((r.ts - start) / width, n - 1);
    ++(r.action == 1 ? e.overview.Timeline[b].Blocked : e.overview.Timeline[b].Allowed);
  }
  e.overview.ActiveDevices = static_cast<int64_t>(devices.size());
  for (auto& [name, d] : e.domains) d.Clients = static_cast<int64_t>(clientsOf[name].size());
  return e;
}

StoppedCount stoppedFromRows(const std::vector<RollupRow>& rows,
                             const std::vector<std::string>& names, int64_t since) {
  StoppedCount s;
  std::set<std::string> domains;
  for (const RollupRow& r : rows) {
    if (r.ts < since || r.action != 1 || !r.source) continue;
    if (std::find(names.begin(), names.end(), *r.source) == names.end()) continue;
    ++s.Queries;
    domains.insert(r.domain);
  }
  s.Domains = static_cast<int64_t>(domains.size());
  return s;
}

std::map<std::string, int64_t> asMap(const std::vector<DomainCount>& top) {
  std::map<std::string, int64_t> m;
  for (const DomainCount& d : top) m[d.Domain] = d.Count;
  return m;
}

class RollupTest : public StoreTest {
 public:
  Store& openFast() {
    StoreOptions options;
    options.WriterTick = 5ms;
    return open(options);
  }

  // n random entries in [from, to) through the writer, a few on and beside whole hours, from
  // `clients` addresses of the network, and waits until every one is stored.
  void logRandom(int n, int64_t from, int64_t to, const std::string& network = "10.0.0.",
                 int clients = 12) {
    const int64_t before = count("SELECT COUNT(*) FROM queries");
    for (int i = 0; i < n; ++i) {
      LogEntry e;
      e.TS = from + static_cast<int64_t>(rng_() % static_cast<uint64_t>(to - from));
      if (rng_() % 10 == 0) e.TS = UnitStart(e.TS, kHourMS) + static_cast<int64_t>(rng_() % 3) - 1;
      e.Client = network + std::to_string(rng_() % static_cast<uint64_t>(clients));
      // A dozen busy names and a long tail that shows a stale client in a single hour.
      e.Domain = 'd' + std::to_string(rng_() % 4 == 0 ? rng_() % 200 : rng_() % 12) + ".test";
      const uint64_t kind = rng_() % 10;
      e.Action = kind < 5 ? LogAction::Forwarded : kind < 9 ? LogAction::Blocked : LogAction::Local;
      if (e.Action == LogAction::Blocked && rng_() % 5 != 0) {
        e.Source = kSources[rng_() % kSources.size()];
      }
      if (e.Action == LogAction::Forwarded && rng_() % 8 == 0) {
        e.Source = "No answer from the upstream DNS servers";
      }
      store_->Log(std::move(e));
    }
    ASSERT_TRUE(waitForCount("SELECT COUNT(*) FROM queries", before + n));
  }

  std::vector<RollupRow> rowsInFile() {
    Database db = side();
    Result<std::vector<RollupRow>> rows = QueryRows<RollupRow>(
        db,
        [](const Statement& row) {
          return RollupRow{row.Int64(0), row.Text(1), row.Text(2), static_cast<int>(row.Int64(3)),
                           row.OptText(4)};
        },
        "SELECT ts, client, domain, action, source FROM queries");
    EXPECT_TRUE(rows.ok()) << rows.error();
    return rows.value_or(std::vector<RollupRow>{});
  }

  // Every row of the tables, in key order, each client mask as the addresses it stands for.
  // With numbers past the masks' bits, which addresses share the top bit depends on the order
  // they came in: the masks are left out then (the per-name statistics still compare them).
  std::vector<std::string> tables(Database& db) {
    bool beyondBits = false;
    std::map<int, std::string> addressOfBit;
    Result<std::vector<std::pair<int64_t, std::string>>> numbers =
        QueryRows<std::pair<int64_t, std::string>>(
            db,
            [](const Statement& row) {
              return std::pair{row.Int64(0), row.Text(1)};
            },
            "SELECT id, address FROM query_clients");
    EXPECT_TRUE(numbers.ok()) << numbers.error();
    for (const auto& [id, address] : numbers.value_or({})) {
      if (id < 64) addressOfBit[static_cast<int>(id - 1)] = address;
      beyondBits = beyondBits || id >= 64;
    }
    std::vector<std::string> all;
    for (const char* sql :
         {"SELECT 'h',hour,domain,action,source,count,last_seen,clients FROM query_hours",
          "SELECT 'c',hour,client,action,'',count,last_seen,0 FROM query_client_hours",
          "SELECT 'm',minute,'',action,'',count,0,0 FROM query_minutes"}) {
      Result<std::vector<std::string>> rows = QueryRows<std::string>(
          db,
          [&](const Statement& row) {
            std::string line;
            for (int i = 0; i < 7; ++i) line += row.Text(i) + "|";
            const uint64_t mask = beyondBits ? 0 : static_cast<uint64_t>(row.Int64(7));
            std::set<std::string> clients;
            for (int bit = 0; bit < 64; ++bit) {
              if (mask & (uint64_t{1} << bit)) {
                clients.insert(addressOfBit[bit]);
              }
            }
            for (const std::string& client : clients) line += client + ",";
            return line;
          },
          sql);
      EXPECT_TRUE(rows.ok()) << rows.error();
      if (rows) all.insert(all.end(), rows->begin(), rows->end());
    }
    return all;
  }

  // The tables as they are, and as counting the rows afresh makes them.
  void expectTablesMatchRows() {
    Database db = side();
    std::vector<std::string> kept = tables(db);
    Result<Transaction> tx = Transaction::Begin(db, Transaction::Mode::Immediate);
    ASSERT_TRUE(tx.ok()) << tx.error();
    ASSERT_TRUE(RebuildRollup(db).ok());
    EXPECT_EQ(kept, tables(db));
  }  // rolled back

  void expectStatisticsMatchRows(const std::string& stage) {
    SCOPED_TRACE(stage);
    expectTablesMatchRows();
    const std::vector<RollupRow> rows = rowsInFile();
    struct Window {
      int64_t since, now;
      int buckets;
    };
    const int64_t hour = UnitStart(kT, kHourMS);
    const Window windows[] = {
        {kT - 24 * kHourMS, kT, 48},   // 30-minute buckets, partial first hour
        {kT - 168 * kHourMS, kT, 48},  // the week
        {kT - kHourMS, kT, 48},        // 75-second buckets: the timeline from the rows
        {kT - 4 * kHourMS, kT, 4},     // whole hours
        {kT - 2 * kHourMS, kT, 120},   // one-minute buckets
        {hour - 5 * kHourMS, kT, 1},   // on a whole hour
        {kT - 30 * kHourMS + 17, kT + 300'000, 7},
        {-5'400'000, kT, 48},                      // before the epoch, inside an hour
        {kMin, kT, 48},                            // everything
        {kT + 2 * kHourMS, kT + 3 * kHourMS, 48},  // after every row
    };
    for (const Window& w : windows) {
      SCOPED_TRACE("since " + std::to_string(w.since) + " now " + std::to_string(w.now));
      Expected e = fromRows(rows, w.since, w.now, w.buckets);
      Result<Overview> o = store_->Overview(w.since, w.now, w.buckets);
      ASSERT_TRUE(o.ok()) << o.error();
      EXPECT_EQ(o->Total, e.overview.Total);
      EXPECT_EQ(o->Blocked, e.overview.Blocked);
      EXPECT_EQ(o->ActiveDevices, e.overview.ActiveDevices);
      EXPECT_EQ(o->Timeline, e.overview.Timeline);
      EXPECT_EQ(asMap(o->TopBlocked), e.topBlocked);
      EXPECT_EQ(asMap(o->TopAllowed), e.topAllowed);

      Result<QueryCounts> counts = store_->Counts(w.since);
      ASSERT_TRUE(counts.ok()) << counts.error();
      EXPECT_EQ(*counts, (QueryCounts{e.overview.Total, e.overview.Blocked}));

      Result<ClientList> clients = store_->ClientStats(w.since, SIZE_MAX);
      ASSERT_TRUE(clients.ok()) << clients.error();
      std::map<std::string, ClientStat> byClient;
      for (const ClientStat& c : clients->Stats) byClient[c.Client] = c;
      EXPECT_EQ(byClient, e.clients);

      Result<std::vector<DomainStat>> domains = store_->Domains(w.since, {}, std::nullopt, 1000);
      ASSERT_TRUE(domains.ok()) << domains.error();
      std::map<std::string, DomainStat> byName;
      for (const DomainStat& d : *domains) byName[d.Domain] = d;
      EXPECT_EQ(byName, e.domains);

      for (const std::vector<std::string>& names :
           std::vector<std::vector<std::string>>{{"List A"},
                                                 {"List A", "List B", "Your rule: x.test"},
                                                 {"List B", ""},
                                                 {"no such list"}}) {
        Result<StoppedCount> stopped = store_->StoppedBy(names, w.since);
        ASSERT_TRUE(stopped.ok()) << stopped.error();
        EXPECT_EQ(*stopped, stoppedFromRows(rows, names, w.since)) << names.front();
      }
    }
  }

 private:
  std::mt19937_64 rng_{2026};
};

TEST_F(RollupTest, CountsEqualTheRowsAcrossPruneReopenFillingAndClear) {
  openFast();
  logRandom(40, -7'200'000, 0);  // before the epoch
  logRandom(6000, kT - 72 * kHourMS, kT + kHourMS);
  expectStatisticsMatchRows("logged");
  // More addresses than the client masks have bits: their names count clients from the rows.
  logRandom(800, kT - 72 * kHourMS, kT - 60 * kHourMS, "172.16.0.", 90);
  EXPECT_GT(count("SELECT MAX(id) FROM query_clients"), 63);
  expectStatisticsMatchRows("more clients than bits");

  // Inside an hour, and more rows than one chunk of a prune takes.
  const int64_t cutoff = UnitStart(kT - 40 * kHourMS, kHourMS) + 1'234'567;
  const int64_t older = count("SELECT COUNT(*) FROM queries WHERE ts < " + std::to_string(cutoff));
  ASSERT_GT(older, 2000);
  Result<int64_t> pruned = store_->Prune(cutoff);
  ASSERT_TRUE(pruned.ok()) << pruned.error();
  EXPECT_EQ(*pruned, older);
  expectStatisticsMatchRows("pruned inside an hour");
  const std::string withRows = "(SELECT DISTINCT client FROM queries WHERE action!=2)";
  EXPECT_EQ(count("SELECT COUNT(*) FROM query_clients"), count("SELECT COUNT(*) FROM " + withRows))
      << "the prune freed the numbers of the addresses it took the last rows of";

  // New addresses take the freed numbers.
  logRandom(1500, kT - 48 * kHourMS, kT + kHourMS);
  logRandom(200, kT - 5 * kHourMS, kT, "192.168.9.", 20);
  EXPECT_LE(count("SELECT MAX(id) FROM query_clients"), 63);
  reopen();
  expectStatisticsMatchRows("logged again and reopened");

  // A database from before the counts: the tables are made and filled when it opens.
  store_->Close();
  sideExec(
      "DROP TABLE query_hours; DROP TABLE query_client_hours; DROP TABLE query_minutes; "
      "DROP TABLE query_clients;");
  openFast();
  EXPECT_GT(count("SELECT COUNT(*) FROM query_hours"), 0);
  expectStatisticsMatchRows("filled on open");

  ASSERT_TRUE(store_->ClearLog().ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM query_hours") +
                count("SELECT COUNT(*) FROM query_minutes") +
                count("SELECT COUNT(*) FROM query_client_hours"),
            0);
  expectStatisticsMatchRows("cleared");
  logRandom(500, kT - 2 * kHourMS, kT);
  expectStatisticsMatchRows("logged after the clear");

  // Rows taken out behind the store's back, and the hours from theirs on counted again.
  {
    Database db = side();
    Result<Transaction> tx = Transaction::Begin(db, Transaction::Mode::Immediate);
    ASSERT_TRUE(tx.ok()) << tx.error();
    ASSERT_TRUE(db.Exec("DELETE FROM queries WHERE ts > ?1", kT - kHourMS).ok());
    ASSERT_TRUE(RecountRollupFrom(db, kT - kHourMS).ok());
    ASSERT_TRUE(tx->Commit().ok());
  }
  expectStatisticsMatchRows("recounted from an hour on");
}

// A busy name in one hour, pruned inside that hour over many chunks: the key's mask keeps exactly
// the clients whose rows remain in the hour, up to its last millisecond and not the next hour's
// first.
TEST_F(RollupTest, BusyHourPrunedInsideItKeepsTheMasksOfItsRows) {
  openFast();
  const int64_t hour = UnitStart(kT - 30 * kHourMS, kHourMS);
  auto blocked = [](int64_t ts, const std::string& client) {
    return LogEntry{ts, client, "busy.test", 1, LogAction::Blocked, "List A", 1};
  };
  for (int i = 0; i < 6000; ++i) {
    store_->Log(blocked(hour + i * 300, "10.9.0.1"));  // the first half hour, pruned
    if (i % 500 == 0) store_->Log(blocked(hour + i * 350, "10.9.0.4"));  // its last row pruned
  }
  store_->Log(blocked(hour + kHourMS - 1, "10.9.0.2"));  // the hour's last millisecond, kept
  store_->Log(blocked(hour + kHourMS, "10.9.0.3"));      // the next hour's first
  store_->Log(blocked(hour + 50 * 60'000, "10.9.0.1"));  // the busy client keeps one row
  ASSERT_TRUE(waitForCount("SELECT COUNT(*) FROM queries", 6015));
  logRandom(1500, hour - 4 * kHourMS, hour + 4 * kHourMS);

  const int64_t cutoff = hour + 40 * 60'000;
  const int64_t older = count("SELECT COUNT(*) FROM queries WHERE ts < " + std::to_string(cutoff));
  Result<int64_t> pruned = store_->Prune(cutoff);
  ASSERT_TRUE(pruned.ok()) << pruned.error();
  EXPECT_EQ(*pruned, older);
  const std::string key = " FROM query_hours WHERE domain='busy.test' AND hour=";
  const std::string bit = "(SELECT 1 << (id - 1) FROM query_clients WHERE address=";
  EXPECT_EQ(count("SELECT clients" + key + std::to_string(hour)),
            count("SELECT " + bit + "'10.9.0.1') | " + bit + "'10.9.0.2')"));
  EXPECT_EQ(count("SELECT clients" + key + std::to_string(hour + kHourMS)),
            count("SELECT " + bit + "'10.9.0.3')"));
  expectStatisticsMatchRows("busy hour pruned inside it");
}

// A prune remembers a busy key's remaining clients between chunks; rows the writer adds to that
// key meanwhile make it read the key again.
TEST_F(RollupTest, PruneReadsAKeyAgainOnceTheWriterAddedToIt) {
  openFast();
  store_->Close();
  Database db = side();
  const int64_t hour = UnitStart(kT, kHourMS);
  auto add = [&](const std::vector<LogEntry>& entries) {
    Result<Transaction> tx = Transaction::Begin(db, Transaction::Mode::Immediate);
    ASSERT_TRUE(tx.ok()) << tx.error();
    for (const LogEntry& e : entries) {
      ASSERT_TRUE(db.Exec("INSERT INTO queries(ts,client,domain,qtype,action,source,latency_ms) "
                          "VALUES(?1,?2,?3,1,0,NULL,1)",
                          e.TS, e.Client, e.Domain)
                      .ok());
    }
    ASSERT_TRUE(AddToRollup(db, entries).ok());
    ASSERT_TRUE(tx->Commit().ok());
  };
  RollupPrune prune;
  auto pruneOldest = [&](int64_t n) {
    Result<Transaction> tx = Transaction::Begin(db, Transaction::Mode::Immediate);
    ASSERT_TRUE(tx.ok()) << tx.error();
    Result<std::vector<LogEntry>> rows = QueryRows<LogEntry>(
        db,
        [](const Statement& row) {
          return LogEntry{
              row.Int64(0), row.Text(1), row.Text(2), 1, LogAction::Forwarded, std::nullopt, 1};
        },
        "SELECT ts, client, domain FROM queries ORDER BY ts LIMIT ?1", n);
    ASSERT_TRUE(rows.ok()) << rows.error();
    ASSERT_TRUE(db.Exec("DELETE FROM queries WHERE id IN (SELECT id FROM queries ORDER BY ts "
                        "LIMIT ?1)",
                        n)
                    .ok());
    Result<void> taken = prune.Subtract(db, *rows);
    ASSERT_TRUE(taken.ok()) << taken.error();
    ASSERT_TRUE(tx->Commit().ok());
  };
  std::vector<LogEntry> first;
  for (int i = 0; i < 10; ++i) first.push_back({hour + i, "10.0.0.1", "k.test"});
  first.push_back({hour + 100, "10.0.0.2", "k.test"});
  add(first);
  pruneOldest(3);
  expectTablesMatchRows();
  add({{hour + 200, "10.0.0.3", "k.test"}});
  pruneOldest(7);  // the last of 10.0.0.1's rows
  expectTablesMatchRows();
  EXPECT_EQ(count("SELECT clients FROM query_hours WHERE domain='k.test'"), 0b110);
}

// A failed batch stores neither its rows nor its counts.
TEST_F(RollupTest, FailedBatchLeavesTheCountsAsTheyWere) {
  openFast();
  logRandom(300, kT - 3 * kHourMS, kT);
  store_->Close();
  // The counts' table refuses one name of the next batch, so its whole transaction rolls back.
  sideExec(
      "CREATE TRIGGER refuse BEFORE INSERT ON query_hours WHEN NEW.domain='refused.test' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  StoreOptions oneBatch;
  oneBatch.WriterTick = std::chrono::hours(1);
  open(oneBatch);
  store_->Log(LogEntry{kT, "10.0.0.1", "kept.test", 1, LogAction::Forwarded, std::nullopt, 1});
  store_->Log(LogEntry{kT, "10.0.0.1", "refused.test", 1, LogAction::Forwarded, std::nullopt, 1});
  store_->Close();
  EXPECT_EQ(store_->DroppedLogEntries(), 2u);
  sideExec("DROP TRIGGER refuse;");
  openFast();
  expectStatisticsMatchRows("after a failed batch");
}

TEST(RollupUnits, StartsAreFloorsAndTheFirstWholeUnitFits) {
  struct Case {
    int64_t ts, start;
    std::optional<int64_t> firstWhole;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const Case cases[] = {
      {0, 0, 0},
      {1, 0, kHourMS},
      {kHourMS - 1, 0, kHourMS},
      {kHourMS, kHourMS, kHourMS},
      {-1, -kHourMS, 0},
      {-kHourMS, -kHourMS, -kHourMS},
      {-kHourMS - 1, -2 * kHourMS, -kHourMS},
      {kMin, kMin, kMin},
      {kMin + 1, kMin, UnitStart(kMin + kHourMS, kHourMS)},
      {kMax, UnitStart(kMax, kHourMS), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ts);
    EXPECT_EQ(UnitStart(c.ts, kHourMS), c.start);
    EXPECT_EQ(FirstWholeUnit(c.ts, kHourMS), c.firstWhole);
  }
}

}  // namespace
}  // namespace brelvane::testing
