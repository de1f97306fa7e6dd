// The floor under the query log: a bare SQLite program that stores what Brelvane's writer
// stores, with nothing else around it. One connection (WAL, synchronous NORMAL, a 4 MB cache,
// SQLite's own checkpoints in line), the same `queries` table with its three indexes and the same
// hourly count tables, batches of up to 500 rows in one transaction, each batch's counts folded
// by key in memory and written as one upsert per key, client numbers kept in memory.
//
// A producer thread offers entries at a fixed rate in 1 ms steps into a bounded queue of 50,000
// entries (about what Brelvane's queue holds); a full queue drops the entry. The entries are the
// names of a dnsperf input file in order, looping, from 127.0.0.1; a name on the block list is
// logged as blocked by the list "Load test". bench/dns_load.sh runs it beside Brelvane on the same
// mix, "bare" in its tables.
//
//   bare_sqlite_log DATABASE QUERIES BLOCKLIST RATE SECONDS
//
// Prints "offered N stored M dropped D drain S cpu C": S is the seconds the writer needed after
// the load ended to store what was queued, C the CPU seconds of the whole program. Like Brelvane's
// runs, a rate is lossless when nothing was dropped and everything was stored within 2 s of the
// end.
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Bound on queued entries: once the deque holds this many, the producer counts each further entry
// as dropped instead of queuing it, so memory stays bounded when the writer falls behind.
constexpr size_t kQueueEntries = 50'000;
// Largest batch per transaction. The producer wakes the writer once this many are waiting, and the
// writer never takes more than this at once.
constexpr size_t kBatchMax = 500;
// Longest the writer waits before storing whatever is queued, so at a slow rate batches smaller
// than kBatchMax still get written at least this often.
constexpr auto kTick = std::chrono::milliseconds(250);
constexpr int64_t kHourMS = 3'600'000;
constexpr int64_t kMinuteMS = 60'000;

// The CREATE statements have no IF NOT EXISTS, so DATABASE must not already hold these tables, or
// exec fails and the program exits with 1. A negative cache_size is in KiB, so -4096 asks for 4
// MB.
constexpr char kSchema[] = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
PRAGMA cache_size=-4096;
CREATE TABLE queries(
  id INTEGER PRIMARY KEY,
  ts INTEGER NOT NULL,
  client TEXT NOT NULL,
  domain TEXT NOT NULL,
  qtype INTEGER NOT NULL,
  action INTEGER NOT NULL,
  source TEXT,
  latency_ms INTEGER NOT NULL);
CREATE INDEX queries_ts ON queries(ts);
CREATE INDEX queries_domain ON queries(domain, ts);
CREATE INDEX queries_client ON queries(client, ts);
CREATE TABLE query_hours(
  hour INTEGER NOT NULL, domain TEXT NOT NULL, action INTEGER NOT NULL, source TEXT NOT NULL,
  count INTEGER NOT NULL, last_seen INTEGER NOT NULL, clients INTEGER NOT NULL,
  PRIMARY KEY(hour, domain, action, source)) WITHOUT ROWID;
CREATE TABLE query_client_hours(
  hour INTEGER NOT NULL, client TEXT NOT NULL, action INTEGER NOT NULL,
  count INTEGER NOT NULL, last_seen INTEGER NOT NULL,
  PRIMARY KEY(hour, client, action)) WITHOUT ROWID;
CREATE TABLE query_minutes(
  minute INTEGER NOT NULL, action INTEGER NOT NULL, count INTEGER NOT NULL,
  PRIMARY KEY(minute, action)) WITHOUT ROWID;
CREATE TABLE query_clients(id INTEGER PRIMARY KEY, address TEXT NOT NULL UNIQUE);
)sql";

// One queued query. client and domain point at strings owned by main (the names vector and the
// client string), which live until the writer is done, so copying an Entry copies no text.
struct Entry {
  int64_t ts = 0;
  const std::string* client = nullptr;
  const std::string* domain = nullptr;
  bool blocked = false;
};

// Every SQLite failure ends the program with status 1; with a null db only the label is printed.
[[noreturn]] void fail(sqlite3* db, const char* what) {
  std::fprintf(stderr, "bare_sqlite_log: %s: %s\n", what, db ? sqlite3_errmsg(db) : "");
  std::exit(1);
}

// Prepares one statement for the whole run; PERSISTENT tells SQLite it will be reused many times.
// The SQL text itself serves as the failure label.
sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    fail(db, sql);
  }
  return st;
}

// Steps a statement that returns no rows, then resets it for the next use. A reset keeps the bound
// values, so callers rebind every parameter each time.
void run(sqlite3* db, sqlite3_stmt* st) {
  if (sqlite3_step(st) != SQLITE_DONE) fail(db, sqlite3_sql(st));
  sqlite3_reset(st);
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, sql);
}

// Rounds down toward negative infinity rather than toward zero: floorTo(3'700'000, kHourMS) is
// 3'600'000, and floorTo(-1, kMinuteMS) starts with q 0, sees -1 % 60000 = -1, so q becomes -1 and
// the result is -60'000.
int64_t floorTo(int64_t ts, int64_t unit) {
  int64_t q = ts / unit;
  if (ts % unit < 0) --q;
  return q * unit;
}

// Holds the prepared statements on one connection and the in-memory client numbers; main calls
// Store from its own thread, one batch at a time.
class Writer {
 public:
  // Prepares all five statements up front. The count upserts add a new count to an existing row
  // with the same primary key; the two hour tables also keep the larger last_seen, and query_hours
  // ORs the client bitmasks together.
  explicit Writer(sqlite3* db) : db_(db) {
    insert_ = prepare(db,
                      "INSERT INTO queries(ts,client,domain,qtype,action,source,latency_ms) "
                      "VALUES(?1,?2,?3,1,?4,?5,0)");
    hours_ = prepare(db,
                     "INSERT INTO query_hours(hour,domain,action,source,count,last_seen,clients) "
                     "VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT DO UPDATE SET "
                     "count=count+excluded.count, last_seen=max(last_seen,excluded.last_seen), "
                     "clients=clients|excluded.clients");
    clientHours_ =
        prepare(db,
                "INSERT INTO query_client_hours(hour,client,action,count,last_seen) "
                "VALUES(?1,?2,?3,?4,?5) ON CONFLICT DO UPDATE SET "
                "count=count+excluded.count, last_seen=max(last_seen,excluded.last_seen)");
    minutes_ = prepare(db,
                       "INSERT INTO query_minutes(minute,action,count) VALUES(?1,?2,?3) "
                       "ON CONFLICT DO UPDATE SET count=count+excluded.count");
    newClient_ = prepare(db, "INSERT INTO query_clients(id,address) VALUES(?1,?2)");
  }

  // Writes one batch in a single immediate transaction: one queries row per entry while folding
  // counts into three ordered maps, then one upsert per distinct key. Example: 500 unblocked
  // entries of one hour and one minute for two domains give 500 inserts plus two query_hours, one
  // query_client_hours and one query_minutes upsert.
  void Store(const std::vector<Entry>& batch) {
    exec(db_, "BEGIN IMMEDIATE");
    struct Tally {
      int64_t count = 0, lastSeen = 0;
      uint64_t clients = 0;
    };
    // Keys compare the string pointers, not their text, so a name appearing at two positions of
    // the input file makes two keys; the upsert then adds both into one table row.
    std::map<std::tuple<int64_t, const std::string*, int>, Tally> names;
    std::map<std::tuple<int64_t, const std::string*, int>, Tally> clients;
    std::map<std::pair<int64_t, int>, int64_t> minutes;
    for (const Entry& e : batch) {
      sqlite3_bind_int64(insert_, 1, e.ts);
      sqlite3_bind_text(insert_, 2, e.client->data(), static_cast<int>(e.client->size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(insert_, 3, e.domain->data(), static_cast<int>(e.domain->size()),
                        SQLITE_STATIC);
      sqlite3_bind_int(insert_, 4, e.blocked ? 1 : 0);
      // Parameter 5 is bound on both paths because values stay bound across resets; without the
      // null, the previous blocked entry's list name would carry over.
      if (e.blocked) {
        sqlite3_bind_text(insert_, 5, kList, -1, SQLITE_STATIC);
      } else {
        sqlite3_bind_null(insert_, 5);
      }
      run(db_, insert_);
      // The same 1 or 0 written to the queries row, reused as part of every count key.
      const int action = e.blocked ? 1 : 0;
      const int64_t hour = floorTo(e.ts, kHourMS);
      Tally& n = names[{hour, e.domain, action}];
      ++n.count;
      n.lastSeen = std::max(n.lastSeen, e.ts);
      // clientBit may insert a query_clients row, which lands inside this batch's transaction.
      n.clients |= clientBit(*e.client);
      Tally& c = clients[{hour, e.client, action}];
      ++c.count;
      c.lastSeen = std::max(c.lastSeen, e.ts);
      ++minutes[{floorTo(e.ts, kMinuteMS), action}];
    }
    for (const auto& [key, t] : names) {
      const auto& [hour, domain, action] = key;
      sqlite3_bind_int64(hours_, 1, hour);
      sqlite3_bind_text(hours_, 2, domain->data(), static_cast<int>(domain->size()), SQLITE_STATIC);
      sqlite3_bind_int(hours_, 3, action);
      // query_hours.source is NOT NULL, so allowed rows use an empty string where the queries row
      // holds NULL.
      sqlite3_bind_text(hours_, 4, action == 1 ? kList : "", -1, SQLITE_STATIC);
      sqlite3_bind_int64(hours_, 5, t.count);
      sqlite3_bind_int64(hours_, 6, t.lastSeen);
      // The bitmask is stored as a signed 64-bit value; with bit 63 set it reads back negative.
      sqlite3_bind_int64(hours_, 7, static_cast<int64_t>(t.clients));
      run(db_, hours_);
    }
    for (const auto& [key, t] : clients) {
      const auto& [hour, client, action] = key;
      sqlite3_bind_int64(clientHours_, 1, hour);
      sqlite3_bind_text(clientHours_, 2, client->data(), static_cast<int>(client->size()),
                        SQLITE_STATIC);
      sqlite3_bind_int(clientHours_, 3, action);
      sqlite3_bind_int64(clientHours_, 4, t.count);
      sqlite3_bind_int64(clientHours_, 5, t.lastSeen);
      run(db_, clientHours_);
    }
    for (const auto& [key, count] : minutes) {
      sqlite3_bind_int64(minutes_, 1, key.first);
      sqlite3_bind_int(minutes_, 2, key.second);
      sqlite3_bind_int64(minutes_, 3, count);
      run(db_, minutes_);
    }
    // Any failed step has already exited the program, so COMMIT is reached only after every row of
    // the batch went in.
    exec(db_, "COMMIT");
  }

 private:
  // A string literal, so binding it with SQLITE_STATIC stays valid for the whole run.
  static constexpr const char* kList = "Load test";

  // Numbers clients from 1 in order of first appearance and returns the bit for that number: 1
  // gives bit 0, 63 gives bit 62, and 64 and every later client share bit 63. A new client also
  // gets its query_clients row.
  uint64_t clientBit(const std::string& client) {
    // The candidate number is computed before inserting, so with three known clients a new one
    // gets 4; a known client keeps its number.
    auto [at, added] = numbers_.try_emplace(client, static_cast<int64_t>(numbers_.size()) + 1);
    if (added) {
      sqlite3_bind_int64(newClient_, 1, at->second);
      sqlite3_bind_text(newClient_, 2, client.data(), static_cast<int>(client.size()),
                        SQLITE_STATIC);
      run(db_, newClient_);
    }
    return at->second < 64 ? uint64_t{1} << (at->second - 1) : uint64_t{1} << 63;
  }

  sqlite3* db_;
  sqlite3_stmt *insert_, *hours_, *clientHours_, *minutes_, *newClient_;
  // Client text to its number; it grows by one per distinct client and is never cleared, so
  // numbers stay the same across batches.
  std::unordered_map<std::string, int64_t> numbers_;
};

// Serves both the query mix and the block list: skips empty and '#' lines and keeps the text
// before the first space, so "example.com A" yields "example.com"; a line with no space is kept
// whole.
std::vector<std::string> readNames(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "bare_sqlite_log: cannot read %s\n", path);
    std::exit(1);
  }
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    names.push_back(line.substr(0, line.find(' ')));
  }
  return names;
}

// Wall-clock milliseconds since the epoch for the ts column; pacing uses the steady clock instead.
int64_t nowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: bare_sqlite_log DATABASE QUERIES BLOCKLIST RATE SECONDS\n");
    return 2;
  }
  const std::vector<std::string> names = readNames(argv[2]);
  std::unordered_set<std::string> blocked;
  for (std::string& name : readNames(argv[3])) blocked.insert(std::move(name));
  const double rate = std::atof(argv[4]);
  const double seconds = std::atof(argv[5]);
  // atof returns 0 for text that is not a number, so a bad RATE or SECONDS also ends here with
  // status 2.
  if (names.empty() || rate <= 0 || seconds <= 0) return 2;
  // Block-list membership is looked up once per input position, so the producer does no hashing
  // while it holds the lock.
  std::vector<char> isBlocked(names.size());
  for (size_t i = 0; i < names.size(); ++i) isBlocked[i] = blocked.count(names[i]) ? 1 : 0;
  const std::string client = "127.0.0.1";

  sqlite3* db = nullptr;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) fail(db, "open");
  exec(db, kSchema);
  Writer writer(db);

  std::mutex mu;
  std::condition_variable ready;
  std::deque<Entry> queue;
  bool done = false;
  int64_t offered = 0, dropped = 0, stored = 0;
  // Set by the producer under mu together with done; the writer reads it only after seeing done,
  // so the drain time starts when the last step ended.
  Clock::time_point loadEnd;

  std::thread producer([&] {
    const Clock::time_point start = Clock::now();
    const int64_t steps = static_cast<int64_t>(seconds * 1000);
    double owed = 0;
    size_t next = 0;
    for (int64_t step = 0; step < steps; ++step) {
      // owed carries the fraction between steps: at RATE 2,500 each step adds 2.5, so steps
      // alternate between 2 and 3 entries, 2,500 per second on average.
      owed += rate / 1000;
      const int64_t ts = nowMS();
      size_t waiting = 0;
      {
        std::lock_guard lock(mu);
        for (; owed >= 1; owed -= 1) {
          ++offered;
          if (queue.size() >= kQueueEntries) {
            ++dropped;
          } else {
            queue.push_back({ts, &client, &names[next], isBlocked[next] != 0});
          }
          // The input position advances even for a dropped entry, so the sequence of names stays
          // the same whatever the writer's speed.
          next = next + 1 == names.size() ? 0 : next + 1;
        }
        waiting = queue.size();
      }
      // Notifies only for a full batch; below kBatchMax the writer wakes on its tick instead.
      if (waiting >= kBatchMax) ready.notify_one();
      // Sleeping until an absolute step time keeps the rate from drifting: a step that ran late is
      // followed by steps without sleep until the schedule is caught up.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(step + 1));
    }
    std::lock_guard lock(mu);
    loadEnd = Clock::now();
    done = true;
    ready.notify_one();
  });

  std::vector<Entry> batch;
  Clock::time_point nextTick = Clock::now() + kTick;
  for (;;) {
    bool finished = false;
    {
      std::unique_lock lock(mu);
      // Wakes for a full batch, the end of the load or the tick; the predicate also guards against
      // spurious wakeups.
      ready.wait_until(lock, nextTick, [&] { return done || queue.size() >= kBatchMax; });
      // Takes at most kBatchMax and leaves the rest; the next round does not wait while 500 or
      // more remain, because the predicate already holds.
      while (!queue.empty() && batch.size() < kBatchMax) {
        batch.push_back(queue.front());
        queue.pop_front();
      }
      // True only when the producer is done and this take emptied the queue, so the final partial
      // batch is stored before the loop ends.
      finished = done && queue.empty();
    }
    // The tick moves only once it has passed, so a steady run of full batches does not postpone
    // it.
    if (Clock::now() >= nextTick) nextTick = Clock::now() + kTick;
    if (!batch.empty()) {
      // Stored outside the lock, so the producer keeps queuing during the write.
      writer.Store(batch);
      stored += static_cast<int64_t>(batch.size());
      batch.clear();
    }
    if (finished) break;
  }
  // Measured before join; the producer has already set done, so join only waits for its thread to
  // return.
  const double drain = std::chrono::duration<double>(Clock::now() - loadEnd).count();
  producer.join();
  sqlite3_close_v2(db);
  rusage usage{};
  // RUSAGE_SELF sums user and system time over every thread of the process, the producer included.
  getrusage(RUSAGE_SELF, &usage);
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("offered %lld stored %lld dropped %lld drain %.2f cpu %.2f\n",
              static_cast<long long>(offered), static_cast<long long>(stored),
              static_cast<long long>(dropped), drain, cpu);
  return 0;
}
