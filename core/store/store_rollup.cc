// The running counts: aggregating a batch in memory, one upsert per key, and the migration that
// fills them for an existing log.
#include "core/store/store_rollup.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/log.h"

namespace brelvane {
namespace {

// Every table except query_clients is WITHOUT ROWID, so its rows are stored in primary-key order.
// query_clients.id is the rowid, which is why an insert without an id gets one more than the
// largest.
constexpr char kRollupSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS query_hours(
  hour INTEGER NOT NULL,
  domain TEXT NOT NULL,
  action INTEGER NOT NULL,
  source TEXT NOT NULL,
  count INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  clients INTEGER NOT NULL,
  PRIMARY KEY(hour, domain, action, source)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS query_client_hours(
  hour INTEGER NOT NULL,
  client TEXT NOT NULL,
  action INTEGER NOT NULL,
  count INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  PRIMARY KEY(hour, client, action)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS query_minutes(
  minute INTEGER NOT NULL,
  action INTEGER NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY(minute, action)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS query_clients(
  id INTEGER PRIMARY KEY,
  address TEXT NOT NULL UNIQUE);
)sql";

// Drops all four tables, so EnsureRollup can make them again from kRollupSchema when the clients
// column or query_clients is missing.
constexpr char kDropRollup[] =
    "DROP TABLE IF EXISTS query_hours; DROP TABLE IF EXISTS query_client_hours; "
    "DROP TABLE IF EXISTS query_minutes; DROP TABLE IF EXISTS query_clients;";

// The lowest time stands for none: max(last_seen, kNoTime) leaves last_seen as it is, so a
// take-off upsert never moves the latest time.
constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();

constexpr char kClientNumberSQL[] = "SELECT id FROM query_clients WHERE address=?1";
// Merges a batch's tally into the stored row: counts add, the later time wins and the masks are
// ORed. A stored count 4 with mask 0b01, plus a batch count 2 with mask 0b10, gives 6 and 0b11.
constexpr char kAddNameSQL[] =
    "INSERT INTO query_hours(hour,domain,action,source,count,last_seen,clients) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(hour,domain,action,source) DO UPDATE SET "
    "count=count+excluded.count, last_seen=max(last_seen,excluded.last_seen), "
    "clients=clients|excluded.clients";
constexpr char kAddClientSQL[] =
    "INSERT INTO query_client_hours(hour,client,action,count,last_seen) "
    "VALUES(?1,?2,?3,?4,?5) ON CONFLICT(hour,client,action) DO UPDATE SET "
    "count=count+excluded.count, last_seen=max(last_seen,excluded.last_seen)";
// Runs after a negative upsert. If the key was absent, that upsert inserted it with a negative
// count, and this removes it as well as any key brought to 0.
constexpr char kDropClientSQL[] =
    "DELETE FROM query_client_hours WHERE hour=?1 AND client=?2 AND action=?3 AND count<=0";
constexpr char kAddMinuteSQL[] =
    "INSERT INTO query_minutes(minute,action,count) VALUES(?1,?2,?3) "
    "ON CONFLICT(minute,action) DO UPDATE SET count=count+excluded.count";
constexpr char kDropMinuteSQL[] =
    "DELETE FROM query_minutes WHERE minute=?1 AND action=?2 AND count<=0";

// Rows read from the log per step of a rebuild: the memory of the aggregation stays small.
constexpr size_t kRebuildStepRows = 20'000;

// Only blocked rows keep their source (the block counts by list read it); an absent source is
// stored as "", so a statistic asked about a source named "" reads the rows instead.
std::string_view sourceKey(const LogEntry& e) {
  // Every other action is keyed by an empty source, so its rows for one hour and name fall in one
  // row whatever their source.
  if (e.Action != LogAction::Blocked || !e.Source) return {};
  return *e.Source;
}

struct Tally {
  int64_t Count = 0;
  int64_t LastSeen = kNoTime;
  uint64_t Clients = 0;

  // client defaults to 0, so the per-client tallies and the deleted-row tallies keep Clients at 0.
  void Add(int64_t ts, uint64_t client = 0) {
    ++Count;
    LastSeen = std::max(LastSeen, ts);
    Clients |= client;
  }
};

// The client numbers of the addresses, read once per batch and given out on first sight: the
// smallest free number below 64, so that the numbers a prune frees give their mask bits to new
// clients, and past those one more than the largest. Either takes a few steps of a b-tree, so a
// flood of new addresses costs each one the same.
class ClientNumbers {
 public:
  ClientNumbers(Database& db, RollupStatements& statements) : db_(db), statements_(statements) {}

  // Answers from bits_ when this object has seen the address already. Otherwise it looks the
  // address up in query_clients and gives a new number when absent; 0 stands for not found,
  // because no number given out is below 1.
  Result<uint64_t> BitOf(std::string_view address) {
    auto known = bits_.find(address);
    if (known != bits_.end()) return known->second;
    Result<Statement*> lookup = statements_.Get(db_, kClientNumberSQL);
    BV_RETURN_IF_ERROR(lookup);
    Statement& st = **lookup;
    st.Reset();
    BV_RETURN_IF_ERROR(st.BindBorrowed(1, address));
    Result<bool> found = st.Step();
    BV_RETURN_IF_ERROR(found);
    int64_t number = *found ? st.Int64(0) : 0;
    st.Reset();
    if (number == 0) {
      Result<int64_t> given = giveNumber(address);
      BV_RETURN_IF_ERROR(given);
      number = *given;
    }
    uint64_t bit = ClientBit(number);
    // The key is copied because address only views the caller's text.
    bits_.emplace(std::string(address), bit);
    return bit;
  }

 private:
  static constexpr int64_t kBitNumbers = 63;  // numbers 1 to 63 have a bit of their own

  Result<int64_t> giveNumber(std::string_view address) {
    // Which small numbers are taken is read only on this object's first new address, and the
    // inserts below then keep it current.
    if (!smallTakenRead_) {
      Result<std::vector<int64_t>> taken = QueryRows<int64_t>(
          db_, [](const Statement& row) { return row.Int64(0); },
          "SELECT id FROM query_clients WHERE id BETWEEN 1 AND ?1", kBitNumbers);
      BV_RETURN_IF_ERROR(taken);
      for (int64_t id : *taken) smallTaken_ |= uint64_t{1} << (id - 1);
      smallTakenRead_ = true;
    }
    // countr_one counts the low set bits, which is the index of the lowest free number: 0b1011
    // gives 2, so number 3. Bit 63 is never set, so with 1 to 63 all taken this is 63 and the
    // fallback runs.
    const int free = std::countr_one(smallTaken_);
    if (free < kBitNumbers) {
      const int64_t number = free + 1;
      Result<ExecResult> added =
          db_.Exec("INSERT INTO query_clients(id,address) VALUES(?1,?2)", number, address);
      BV_RETURN_IF_ERROR(added);
      smallTaken_ |= uint64_t{1} << free;
      return number;
    }
    // Without an id SQLite gives one more than the largest.
    Result<ExecResult> added = db_.Exec("INSERT INTO query_clients(address) VALUES(?1)", address);
    BV_RETURN_IF_ERROR(added);
    return added->LastInsertID;
  }

  Database& db_;
  RollupStatements& statements_;
  uint64_t smallTaken_ = 0;  // bit n-1 set: number n is taken
  bool smallTakenRead_ = false;
  // Maps each address to its mask bit for this object's lifetime; std::less<> lets find take a
  // string_view directly.
  std::map<std::string, uint64_t, std::less<>> bits_;
};

// How many of a key's remaining rows each mask bit stands for.
struct RememberedKeyRows {
  // Rows is the sum of PerBit's counts. PerBit has one entry per bit index that still has rows, so
  // at most 64 entries, searched linearly.
  int64_t Rows = 0;
  std::vector<std::pair<int, int64_t>> PerBit;  // bit index, rows

  void Add(uint64_t bit) {
    ++Rows;
    // Each bit from ClientBit has exactly one set bit; countr_zero gives its index, which is 63
    // for kClientsBeyondBits.
    const int index = std::countr_zero(bit);
    for (auto& [at, rows] : PerBit) {
      if (at == index) {
        ++rows;
        return;
      }
    }
    PerBit.emplace_back(index, 1);
  }
  // False when no remaining row has that bit: what was remembered is out of date.
  bool TakeOff(uint64_t bit) {
    const int index = std::countr_zero(bit);
    for (auto it = PerBit.begin(); it != PerBit.end(); ++it) {
      if (it->first != index) continue;
      // Only the matching entry changes, and an entry that reaches 0 is erased so Mask drops its
      // bit: {(0,1),(2,2)} less bit 0 becomes {(2,2)}, mask 0b100.
      --Rows;
      if (--it->second == 0) PerBit.erase(it);
      return true;
    }
    return false;
  }
  uint64_t Mask() const {
    uint64_t mask = 0;
    for (const auto& [index, rows] : PerBit) mask |= uint64_t{1} << index;
    return mask;
  }
};

using RememberedKey = std::tuple<int64_t, std::string, int, std::string>;

// A prune remembers the keys of the hours it is in; past this many (a flood of names, each
// in a handful of rows) it starts afresh, which costs a read of each key it touches again.
constexpr size_t kRememberedKeysMax = 100'000;

}  // namespace

// A RollupPrune keeps this across its Subtract calls: the per-key row counts, and the statements
// used by its ClientNumbers and by the take-off of clients and minutes.
struct RollupPrune::Remembered {
  std::map<RememberedKey, RememberedKeyRows> Keys;
  RollupStatements Statements;
};

namespace {

// One batch's counts per key. The keys view the entries' texts; std::map hands them out in key
// order, the order of each table's primary key, so the upserts walk each b-tree forwards.
class BatchCounts {
 public:
  // client: the address's bit (ClientBit); unused when taking rows off.
  void Add(const LogEntry& e, uint64_t client) {
    if (e.Action == LogAction::Local) return;
    const int action = static_cast<int>(e.Action);
    const int64_t hour = UnitStart(e.TS, kHourMS);
    // The map keys view e's Client, Domain and Source, so the entries must outlive this object.
    names_[nameKey(e)].Add(e.TS, client);
    clients_[{hour, e.Client, action}].Add(e.TS);
    ++minutes_[{UnitStart(e.TS, kMinuteMS), action}];
  }

  // A deleted row: its counts, and its client for the key's mask.
  void AddDeleted(const LogEntry& e) {
    if (e.Action == LogAction::Local) return;
    Add(e, 0);
    // One address is stored per deleted row, repeats kept, so TakeOff removes one remembered row
    // for each.
    deletedClients_[nameKey(e)].push_back(e.Client);
  }

  Result<void> AddTo(Database& db, RollupStatements& statements) const {
    // Names, then clients, then minutes, stopping at the first failure.
    if (Result<void> r = addNames(db, statements); !r) return r;
    if (Result<void> r = applyClients(db, statements, +1); !r) return r;
    return applyMinutes(db, statements, +1);
  }

  // A count that reaches 0 is deleted.
  Result<void> TakeOff(Database& db, RollupPrune::Remembered& remembered) const {
    if (Result<void> r = takeOffNames(db, remembered); !r) return r;
    if (Result<void> r = applyClients(db, remembered.Statements, -1); !r) return r;
    return applyMinutes(db, remembered.Statements, -1);
  }

 private:
  using NameKey = std::tuple<int64_t, std::string_view, int, std::string_view>;
  using ClientKey = std::tuple<int64_t, std::string_view, int>;
  using MinuteKey = std::tuple<int64_t, int>;

  static NameKey nameKey(const LogEntry& e) {
    return {UnitStart(e.TS, kHourMS), e.Domain, static_cast<int>(e.Action), sourceKey(e)};
  }

  // Resets after each step so the same prepared statement can be bound and run for the next key.
  static Result<void> step(Statement& st) {
    Result<bool> stepped = st.Step();
    BV_RETURN_IF_ERROR(stepped);
    st.Reset();
    return Ok();
  }

  // Taking off leaves the latest time alone (see RollupPrune).
  static int64_t lastSeenOf(const Tally& t, int sign) { return sign > 0 ? t.LastSeen : kNoTime; }

  static Result<void> bindNameKey(Statement& st, const NameKey& key) {
    const auto& [hour, domain, action, source] = key;
    Result<void> bound = st.Bind(1, hour);
    if (bound) bound = st.BindBorrowed(2, domain);
    if (bound) bound = st.Bind(3, action);
    if (bound) bound = st.BindBorrowed(4, source);
    return bound;
  }

  Result<void> addNames(Database& db, RollupStatements& statements) const {
    Result<Statement*> upsertFound = statements.Get(db, kAddNameSQL);
    BV_RETURN_IF_ERROR(upsertFound);
    Statement& upsert = **upsertFound;
    for (const auto& [key, tally] : names_) {
      Result<void> bound = bindNameKey(upsert, key);
      if (bound) bound = upsert.Bind(5, tally.Count);
      if (bound) bound = upsert.Bind(6, tally.LastSeen);
      // SQLite integers are signed, so the mask is stored as its int64 bit pattern; a mask with
      // kClientsBeyondBits set reads back as negative.
      if (bound) bound = upsert.Bind(7, static_cast<int64_t>(tally.Clients));
      if (bound) bound = step(upsert);
      if (!bound) return bound;
    }
    return Ok();
  }

  // Clients cannot be taken off a mask: each key the rows left gets its mask from what the prune
  // remembers of its remaining rows, or from the rows themselves, and a key with none left goes.
  Result<void> takeOffNames(Database& db, RollupPrune::Remembered& remembered) const {
    // RETURNING hands back the new count and the unchanged mask in one step; when no row has the
    // key, Step finds nothing.
    Result<Statement> takeOff = db.Prepare(
        "UPDATE query_hours SET count=count-?5 WHERE hour=?1 AND domain=?2 AND action=?3 AND "
        "source=?4 RETURNING count, clients");
    BV_RETURN_IF_ERROR(takeOff);
    Result<Statement> drop = db.Prepare(
        "DELETE FROM query_hours WHERE hour=?1 AND domain=?2 AND action=?3 AND source=?4");
    BV_RETURN_IF_ERROR(drop);
    Result<Statement> remask = db.Prepare(
        "UPDATE query_hours SET clients=?5 WHERE hour=?1 AND domain=?2 AND action=?3 AND "
        "source=?4");
    BV_RETURN_IF_ERROR(remask);
    Statement remaining;
    ClientNumbers numbers(db, remembered.Statements);
    // The memory is cleared only at the start of a chunk, so every key this chunk adds is kept at
    // least until the next chunk.
    if (remembered.Keys.size() > kRememberedKeysMax) remembered.Keys.clear();
    for (const auto& [key, tally] : names_) {
      Result<void> bound = bindNameKey(*takeOff, key);
      if (bound) bound = takeOff->Bind(5, tally.Count);
      if (!bound) return bound;
      Result<bool> found = takeOff->Step();
      BV_RETURN_IF_ERROR(found);
      const int64_t left = *found ? takeOff->Int64(0) : 0;
      const uint64_t oldMask = *found ? static_cast<uint64_t>(takeOff->Int64(1)) : 0;
      takeOff->Reset();
      const auto& [hour, domain, action, source] = key;
      const RememberedKey owned{hour, std::string(domain), action, std::string(source)};
      // The key has no rows left, so neither its row nor its memory is kept; with no row there is
      // nothing to delete.
      if (left <= 0) {
        remembered.Keys.erase(owned);
        if (!*found) continue;
        bound = bindNameKey(*drop, key);
        if (bound) bound = step(*drop);
        if (!bound) return bound;
        continue;
      }
      // A remembered key stays current only when each deleted row's bit is found and the remaining
      // total equals the table's count. For example, Rows 5 as {(0,3),(2,2)} less two rows of bit
      // 0 leaves 3; left 3 keeps it, while left 4 means rows were added and the key is read again.
      auto known = remembered.Keys.find(owned);
      bool current = known != remembered.Keys.end();
      if (current) {
        // deletedClients_ has an entry for every key of names_, since AddDeleted fills both.
        auto clients = deletedClients_.find(key);
        for (std::string_view client : clients->second) {
          Result<uint64_t> bit = numbers.BitOf(client);
          BV_RETURN_IF_ERROR(bit);
          current = current && known->second.TakeOff(*bit);
        }
        current = current && known->second.Rows == left;
      }
      if (!current) {
        // Prepared on the first key that needs reading, then reused for the rest of the chunk.
        if (!remaining.IsPrepared()) {
          Result<Statement> prepared = db.Prepare(
              "SELECT client FROM queries WHERE domain=?2 AND ts>=?1 AND ts<?1+3600000 AND "
              "action=?3 AND (action!=1 OR coalesce(source,'')=?4)");
          BV_RETURN_IF_ERROR(prepared);
          remaining = std::move(*prepared);
        }
        Result<RememberedKeyRows> rows = readRemaining(remaining, key, numbers);
        BV_RETURN_IF_ERROR(rows);
        // insert_or_assign replaces a stale memory and leaves known pointing at the fresh one.
        known = remembered.Keys.insert_or_assign(owned, std::move(*rows)).first;
      }
      const uint64_t mask = known->second.Mask();
      if (mask == oldMask) continue;
      bound = bindNameKey(*remask, key);
      if (bound) bound = remask->Bind(5, static_cast<int64_t>(mask));
      if (bound) bound = step(*remask);
      if (!bound) return bound;
    }
    return Ok();
  }

  // The key's rows in its hour, counted by their clients' mask bits.
  static Result<RememberedKeyRows> readRemaining(Statement& remaining, const NameKey& key,
                                                 ClientNumbers& numbers) {
    RememberedKeyRows rows;
    Result<void> bound = bindNameKey(remaining, key);
    // The loop ends at the last row or at the first failure of a step or a number lookup; every
    // row found adds its client's bit.
    while (bound) {
      Result<bool> stepped = remaining.Step();
      if (!stepped) bound = stepped.failure();
      if (!bound || !*stepped) break;
      Result<uint64_t> bit = numbers.BitOf(remaining.Text(0));
      if (!bit) bound = bit.failure();
      if (bit) rows.Add(*bit);
    }
    remaining.Reset();
    if (!bound) return bound.failure();
    return rows;
  }

  // sign is +1 when adding and -1 when taking off, and it multiplies the counts; only taking off
  // runs the delete of rows that reached 0.
  Result<void> applyClients(Database& db, RollupStatements& statements, int sign) const {
    Result<Statement*> upsertFound = statements.Get(db, kAddClientSQL);
    BV_RETURN_IF_ERROR(upsertFound);
    Statement& upsert = **upsertFound;
    Result<Statement*> dropFound = statements.Get(db, kDropClientSQL);
    BV_RETURN_IF_ERROR(dropFound);
    Statement& drop = **dropFound;
    for (const auto& [key, tally] : clients_) {
      const auto& [hour, client, action] = key;
      Result<void> bound = upsert.Bind(1, hour);
      if (bound) bound = upsert.BindBorrowed(2, client);
      if (bound) bound = upsert.Bind(3, action);
      if (bound) bound = upsert.Bind(4, sign * tally.Count);
      if (bound) bound = upsert.Bind(5, lastSeenOf(tally, sign));
      if (bound) bound = step(upsert);
      if (bound && sign < 0) {
        bound = drop.Bind(1, hour);
        if (bound) bound = drop.BindBorrowed(2, client);
        if (bound) bound = drop.Bind(3, action);
        if (bound) bound = step(drop);
      }
      if (!bound) return bound;
    }
    return Ok();
  }

  Result<void> applyMinutes(Database& db, RollupStatements& statements, int sign) const {
    Result<Statement*> upsertFound = statements.Get(db, kAddMinuteSQL);
    BV_RETURN_IF_ERROR(upsertFound);
    Statement& upsert = **upsertFound;
    Result<Statement*> dropFound = statements.Get(db, kDropMinuteSQL);
    BV_RETURN_IF_ERROR(dropFound);
    Statement& drop = **dropFound;
    for (const auto& [key, count] : minutes_) {
      const auto& [minute, action] = key;
      Result<void> bound = upsert.BindAll(minute, action, sign * count);
      if (bound) bound = step(upsert);
      if (bound && sign < 0) bound = drop.BindAll(minute, action);
      if (bound && sign < 0) bound = step(drop);
      if (!bound) return bound;
    }
    return Ok();
  }

  // names_ and clients_ hold tallies; minutes_ holds plain row counts, because the minute table
  // has no time or mask.
  std::map<NameKey, Tally> names_;
  std::map<NameKey, std::vector<std::string_view>> deletedClients_;
  std::map<ClientKey, Tally> clients_;
  std::map<MinuteKey, int64_t> minutes_;
};

// Adds the rows from the hour that holds fromMS on.
Result<void> addRowsOfLog(Database& db, int64_t fromMS) {
  Result<Statement> scan = db.Prepare(
      "SELECT ts, client, domain, action, source FROM queries WHERE ts>=?1 AND action!=2");
  BV_RETURN_IF_ERROR(scan);
  // Bound to the hour's start, so a recount from mid-hour rereads that whole hour, whose counts
  // RecountRollupFrom has deleted.
  BV_RETURN_IF_ERROR(scan->Bind(1, UnitStart(fromMS, kHourMS)));
  std::vector<LogEntry> rows;
  rows.reserve(kRebuildStepRows);
  for (;;) {
    Result<bool> stepped = scan->Step();
    BV_RETURN_IF_ERROR(stepped);
    if (*stepped) {
      LogEntry& e = rows.emplace_back();
      e.TS = scan->Int64(0);
      e.Client = scan->Text(1);
      e.Domain = scan->Text(2);
      e.Action = static_cast<LogAction>(scan->Int64(3));
      e.Source = scan->OptText(4);
    }
    // Flushes a full batch of kRebuildStepRows, or the partial last one once the scan ends; an
    // empty log adds nothing.
    if (rows.size() == kRebuildStepRows || (!*stepped && !rows.empty())) {
      BV_RETURN_IF_ERROR(AddToRollup(db, rows));
      rows.clear();
    }
    if (!*stepped) return Ok();
  }
}

}  // namespace

int64_t UnitStart(int64_t ts, int64_t unit) {
  // Floor division in 128 bits: ts -1 with an hour unit truncates to quotient 0 and remainder -1,
  // so the quotient drops to -1 and the start is -3600000.
  __int128 quotient = ts / unit;
  if (ts % unit < 0) --quotient;
  __int128 start = quotient * unit;
  // Only the lowest unit can start below INT64_MIN, as UnitStart(INT64_MIN, kHourMS) does, and its
  // start is cut to INT64_MIN.
  return start < std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::min()
                                                     : static_cast<int64_t>(start);
}

std::optional<int64_t> FirstWholeUnit(int64_t since, int64_t unit) {
  // INT64_MIN is the cut start that UnitStart gives the lowest unit, so it counts as whole.
  if (since == std::numeric_limits<int64_t>::min()) return since;
  __int128 quotient = since / unit;
  if (since % unit < 0) --quotient;
  __int128 start = quotient * unit;
  if (start == since) return since;
  start += unit;
  // since 90000 with a minute unit gives start 60000, which is not since, so 120000; near
  // INT64_MAX the next start may not fit.
  if (start > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return static_cast<int64_t>(start);
}

Result<void> EnsureRollup(Database& db) {
  // An immediate transaction takes the write lock before the check, so the check and the refill
  // see the same database.
  Result<Transaction> tx = Transaction::Begin(db, Transaction::Mode::Immediate);
  BV_RETURN_IF_ERROR(tx);
  // The client numbers came last: tables without them are made again.
  Result<std::vector<int64_t>> present = QueryRows<int64_t>(
      db, [](const Statement& row) { return row.Int64(0); },
      "SELECT (SELECT COUNT(*) FROM pragma_table_info('query_hours') WHERE name='clients') + "
      "(SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='query_clients')");
  BV_RETURN_IF_ERROR(present);
  // A sum of 2 means both the clients column and query_clients exist; any other sum drops and
  // refills all four tables.
  if (!present->empty() && present->front() == 2) return Ok();
  BV_RETURN_IF_ERROR(db.ExecScript(kDropRollup));
  BV_RETURN_IF_ERROR(db.ExecScript(kRollupSchema));
  // A week of a busy network takes some seconds, once: say why the start waits.
  Result<std::vector<int64_t>> rows = QueryRows<int64_t>(
      db, [](const Statement& row) { return row.Int64(0); }, "SELECT MAX(id) FROM queries");
  BV_RETURN_IF_ERROR(rows);
  if (!rows->empty() && rows->front() > 0) {
    Logf("counting the query log by hour (about %lld rows), once",
         static_cast<long long>(rows->front()));
  }
  BV_RETURN_IF_ERROR(addRowsOfLog(db, std::numeric_limits<int64_t>::min()));
  return tx->Commit();
}

uint64_t ClientBit(int64_t number) {
  // Number 1 maps to bit 0 and 63 to bit 62; 0, negative numbers and numbers from 64 up share bit
  // 63.
  if (number < 1 || number >= 64) return kClientsBeyondBits;
  return uint64_t{1} << (number - 1);
}

Result<Statement*> RollupStatements::Get(Database& db, const char* sql) {
  for (auto& [text, statement] : statements_) {
    // Compares addresses, not texts, so the same SQL from another array would be prepared again.
    if (text == sql) return &statement;
  }
  Result<Statement> prepared = db.Prepare(sql);
  BV_RETURN_IF_ERROR(prepared);
  return &statements_.emplace_back(sql, std::move(*prepared)).second;
}

Result<void> AddToRollup(Database& db, std::span<const LogEntry> entries,
                         RollupStatements& statements) {
  BatchCounts counts;
  ClientNumbers numbers(db, statements);
  for (const LogEntry& e : entries) {
    // Skipped before BitOf, so an address with only Local rows never gets a number.
    if (e.Action == LogAction::Local) continue;
    Result<uint64_t> bit = numbers.BitOf(e.Client);
    BV_RETURN_IF_ERROR(bit);
    counts.Add(e, *bit);
  }
  Result<void> added = counts.AddTo(db, statements);
  if (!added) statements.Clear();
  return added;
}

Result<void> AddToRollup(Database& db, std::span<const LogEntry> entries) {
  RollupStatements statements;
  return AddToRollup(db, entries, statements);
}

RollupPrune::RollupPrune() : remembered_(std::make_unique<Remembered>()) {}
RollupPrune::~RollupPrune() = default;

Result<void> RollupPrune::Subtract(Database& db, std::span<const LogEntry> deleted) {
  BatchCounts counts;
  // AddDeleted skips Local rows, so they take nothing off.
  for (const LogEntry& e : deleted) counts.AddDeleted(e);
  return counts.TakeOff(db, *remembered_);
}

Result<void> ForgetGoneClients(Database& db) {
  // An address with no query_client_hours row has no counted rows left; freeing its small number
  // lets giveNumber hand that number, and its mask bit, to a new address.
  Result<ExecResult> forgotten = db.Exec(
      "DELETE FROM query_clients WHERE address NOT IN (SELECT client FROM query_client_hours)");
  BV_RETURN_IF_ERROR(forgotten);
  return Ok();
}

Result<void> ClearRollup(Database& db) {
  return db.ExecScript(
      "DELETE FROM query_hours; DELETE FROM query_client_hours; DELETE FROM query_minutes; "
      "DELETE FROM query_clients;");
}

Result<void> RebuildRollup(Database& db) {
  BV_RETURN_IF_ERROR(ClearRollup(db));
  return addRowsOfLog(db, std::numeric_limits<int64_t>::min());
}

Result<void> RecountRollupFrom(Database& db, int64_t fromMS) {
  const int64_t hour = UnitStart(fromMS, kHourMS);
  // Minutes are bounded by the hour's start too, so the minutes of the partial hour before fromMS
  // are deleted and recounted with it.
  BV_RETURN_IF_ERROR(db.Exec("DELETE FROM query_hours WHERE hour>=?1", hour));
  BV_RETURN_IF_ERROR(db.Exec("DELETE FROM query_client_hours WHERE hour>=?1", hour));
  BV_RETURN_IF_ERROR(db.Exec("DELETE FROM query_minutes WHERE minute>=?1", hour));
  BV_RETURN_IF_ERROR(addRowsOfLog(db, hour));
  // Addresses left without any query_client_hours row after the recount lose their numbers.
  return ForgetGoneClients(db);
}

Result<void> RenameRollupSource(Database& db, std::string_view from, std::string_view to) {
  // Renaming to the same name would add the rows to themselves and then delete them all.
  if (from == to) return Ok();
  // The trailing AND true supplies the WHERE that SQLite's parser needs before ON CONFLICT in an
  // INSERT from a SELECT. Rows already under the new name merge as in kAddNameSQL.
  Result<ExecResult> moved = db.Exec(
      "INSERT INTO query_hours(hour,domain,action,source,count,last_seen,clients) "
      "SELECT hour,domain,action,?2,count,last_seen,clients FROM query_hours WHERE action=1 AND "
      "source=?1 AND true ON CONFLICT(hour,domain,action,source) DO UPDATE SET "
      "count=count+excluded.count, last_seen=max(last_seen,excluded.last_seen), "
      "clients=clients|excluded.clients",
      from, to);
  BV_RETURN_IF_ERROR(moved);
  Result<ExecResult> dropped =
      db.Exec("DELETE FROM query_hours WHERE action=1 AND source=?1", from);
  BV_RETURN_IF_ERROR(dropped);
  return Ok();
}

}  // namespace brelvane
