// The query log's running counts: three small tables beside `queries` that the statistics read
// instead of the rows, so a report over a week reads about a fourth as many rows, each
// far smaller, and a day's report a few hundred thousand at most.
//
//   query_hours         per hour, name, action and (blocked rows only) source: rows, latest time,
//                       and the clients as a bit mask of their numbers
//   query_client_hours  per hour, client address and action: rows, latest time
//   query_minutes       per minute and action: rows (the overview's timeline)
//   query_clients       the number of each client address with rows (the smallest free one
//                       below 64, else one more than the largest)
//
// Numbers 1 to 63 have a bit of their own in the masks, enough for a household; every higher
// number shares the top bit, which tells a reader to count that name's clients from the rows.
//
// Rows of LogAction::Local are left out, as every statistic leaves them out. The counts must
// always equal what the rows give, at every commit: the writer adds each batch in the transaction
// that stores it, a prune takes its deleted rows off in the transaction that deletes them, and
// clearing the log clears them too. An older database gets the tables, filled from its rows, when
// it is opened. Anything else that writes `queries` directly (a test, a repair) calls
// RebuildRollup afterwards.
//
// Times are bucketed by floor division, so a time before the epoch falls in the hour that holds
// it; the lowest hour and minute are cut at INT64_MIN. Internal to the store.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/base/result.h"
#include "core/store/sqlite.h"
#include "core/store/store.h"

namespace brelvane {

inline constexpr int64_t kMinuteMS = 60'000;
inline constexpr uint64_t kClientsBeyondBits = uint64_t{1} << 63;

// The mask bit of a client number.
uint64_t ClientBit(int64_t number);

// The start of the unit (an hour or a minute) that holds ts.
int64_t UnitStart(int64_t ts, int64_t unit);
// The first unit start at or after since; nullopt when none fits in 64 bits. Rows in
// [since, that start) are read from the log; units from that start on from the counts.
std::optional<int64_t> FirstWholeUnit(int64_t since, int64_t unit);

// Creates the tables when absent and fills them from the rows already logged, in one
// transaction; a database that has them is left alone.
Result<void> EnsureRollup(Database& db);
// The statements of AddToRollup, prepared once for a connection and kept: the writer's batches
// would otherwise prepare six each. Cleared after a failure, so the next use prepares afresh.
class RollupStatements {
 public:
  // The statement for sql on db, prepared on first use; sql is one of the store's literals,
  // known by its address.
  Result<Statement*> Get(Database& db, const char* sql);
  void Clear() { statements_.clear(); }

 private:
  std::deque<std::pair<const char*, Statement>> statements_;  // adding moves none
};

// Adds the entries (in any order) to the counts. Runs inside the caller's transaction.
Result<void> AddToRollup(Database& db, std::span<const LogEntry> entries,
                         RollupStatements& statements);
Result<void> AddToRollup(Database& db, std::span<const LogEntry> entries);
// Takes a prune's deleted rows off the counts, chunk after chunk. Each chunk runs inside the
// transaction that deleted its rows, and they must be the oldest rows of the log, as a prune
// deletes them: the latest time of every count then belongs to a row that stays, so only the
// counts change, and the client masks of the keys that keep rows. A mask is made from the
// key's remaining rows the first time the prune touches the key; the prune then remembers how
// many of those rows each mask bit stands for and takes the later chunks' rows off that, so a
// busy key is read once per prune rather than once per chunk. A key whose count no longer
// matches what the prune remembers (the writer added to it meanwhile) is read again.
class RollupPrune {
 public:
  RollupPrune();
  ~RollupPrune();
  RollupPrune(const RollupPrune&) = delete;
  RollupPrune& operator=(const RollupPrune&) = delete;

  Result<void> Subtract(Database& db, std::span<const LogEntry> deleted);

  struct Remembered;

 private:
  std::unique_ptr<Remembered> remembered_;
};
// Frees the numbers of the client addresses that no longer have rows.
Result<void> ForgetGoneClients(Database& db);
// Empties the counts.
Result<void> ClearRollup(Database& db);
// Empties the counts and adds every row of the log again. Runs inside the caller's transaction.
Result<void> RebuildRollup(Database& db);
// The same for the hours from the one that holds fromMS on.
Result<void> RecountRollupFrom(Database& db, int64_t fromMS);
// Moves the blocked rows' counts from one source name to another, as the rows were moved.
Result<void> RenameRollupSource(Database& db, std::string_view from, std::string_view to);

}  // namespace brelvane
