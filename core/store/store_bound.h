// How much of its disk the store may take, and the one place that decides what is deleted to keep
// it there. Internal to the store.
//
// The bound (Store::SetHistoryBound, a share of the disk that holds the data folder) counts
// everything the store writes: the database file, its write-ahead log and the log's index in
// shared memory. StoreShares shares it out, once:
// - the log may take a fifth (at most 128 MB): past half of that the writer copies the log into
//   the database file itself, and it commits nothing more until the log has started over from its
//   front, so the log's file stays within its allowance even while a reader holds an old snapshot
//   (the writer waits for the reader meanwhile, and the queue drops what does not fit); a log that
//   starts over is cut back to half its allowance;
// - the log's index takes what that many pages need;
// - device and application sightings, alerts and connection records may take a twentieth of the
//   bound each: past theirs their oldest rows go first;
// - the rest of the database file is the history's: queries and their counts, beside settings,
//   rules and lists.
// The SizeKeeper is the only code that deletes for size, on the writer's thread and connection:
// after every stored batch and once a second between batches it measures the database's pages in
// use; past the file's share it trims the side tables that passed their own bounds, then deletes
// the oldest queries (with their counts) down to HistoryTrimTarget. Deleting writes to the log
// too (a row of random names touches a page of every index and of its counts, several times what
// storing it took), so the deletes come in chunks planned into the log's room, from what the last
// ones wrote a row; where the room is short the log starts over first, and while it cannot (a
// reader holds it) the writer stores no further batch until the trim has deleted what it owes. When
// the queries are all gone and the file is still past its share, the history cannot be kept, and
// Crowded says so for the status. Age is the other limit: Store::Prune, once an hour on the main
// connection, deletes queries and connection records older than 7 days and alerts older than 30.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/base/guarded.h"
#include "core/store/sqlite.h"
#include "core/store/store.h"

namespace brelvane {

class RollupPrune;

struct StoreShares {
  int64_t Log = 0;            // the write-ahead log's file
  int64_t SharedMemory = 0;   // the log's index
  int64_t Database = 0;       // the database file's pages in use: the rest, less a batch's room
  int64_t EachSideTable = 0;  // sightings, alerts and connection records, each
};
StoreShares SharesOf(int64_t boundBytes, int64_t pageBytes);

// When the writer checkpoints and how large the log may grow, in pages of the log.
struct LogLimits {
  int64_t AskAt = 0;         // the checkpointer is asked for a pass
  int64_t CopyAt = 0;        // the writer copies the log itself
  int64_t RestartAt = 0;     // nothing more is committed until the log starts over; 0: no limit
  int64_t BatchPages = 0;    // what one batch should add at most; 0: no limit
  int64_t JournalBytes = 0;  // the log's file is cut back to this when it starts over
  int64_t MostPages = 0;     // the log's whole share; 0: no limit
};
// unboundedCopyAt: CopyAt without a bound (StoreOptions::LogPagesBound).
LogLimits LogLimitsFor(int64_t boundBytes, int64_t pageBytes, int64_t unboundedCopyAt);

// Deletes the oldest queries before the cutoff, at most limit of them, and takes them off the
// running counts in the same transaction; returns how many went.
Result<int64_t> DeleteOldestQueries(Database& db, RollupPrune& counts, int64_t cutoffMS,
                                    int64_t limit);

// What the trim may write to the log, and how it makes room there.
struct LogRoom {
  int64_t MostPages = 0;  // the log's share (LogLimits::MostPages); 0: no limit
  // Copies the log whole so that the next commit starts it over; false while a reader holds it.
  std::function<bool()> StartOver = [] { return true; };
};

class SizeKeeper {
 public:
  SizeKeeper();
  ~SizeKeeper();
  SizeKeeper(const SizeKeeper&) = delete;
  SizeKeeper& operator=(const SizeKeeper&) = delete;

  // Any thread. 0: no bound.
  void SetBound(int64_t bytes) { bound_ = bytes > 0 ? bytes : 0; }
  int64_t Bound() const { return bound_; }
  // What the status says while the history cannot be kept within the bound; none otherwise.
  std::optional<std::string> Crowded() const { return *Locked(crowded_); }

  // The writer's: after a stored batch of `added` entries, or on a tick without one (added 0).
  // A batch owes the deletion of twice what it added; a tick pays what is owed, or else deletes
  // a few chunks of chunkRows queries. Each chunk fits the log's room, started over when needed.
  void Keep(Database& writer, size_t added, int64_t chunkRows = 2000, const LogRoom& room = {});
  // The writer's: a trim still owes rows it could not delete for want of room in the log. The
  // writer stores no batch meanwhile: storing first would grow the file past its share.
  bool Owes() const { return owed_ > 0; }
  // The writer's, on closing: forgets what the trim remembered.
  void Reset();

 private:
  // Deletes the oldest rows of each side table past its bound; true when one was.
  bool trimSideTables(Database& writer, int64_t eachBytes);
  // How many of `left` rows the next chunk deletes within the log's room, starting the log over
  // first when the room is short; none while it cannot start over.
  std::optional<int64_t> plannedChunk(Database& writer, int64_t left, const LogRoom& room);
  void stop(Database& writer);
  void setCrowded(bool crowded);

  std::atomic<int64_t> bound_{0};
  Guarded<std::optional<std::string>> crowded_;
  // The writer's alone.
  bool trimming_ = false;
  int64_t owed_ = 0;  // rows the stored batches still owe
  // Log pages a deleted row took in the last chunks: the most recent high, decaying slowly.
  double pagesPerRow_;
  std::unique_ptr<RollupPrune> prune_;
  std::chrono::steady_clock::time_point nextLook_{};
  std::chrono::steady_clock::time_point nextSideLook_{};
};

}  // namespace brelvane
