#include "core/store/store_bound.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "core/base/log.h"
#include "core/store/store_rollup.h"

namespace brelvane {
namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;

// The log's share of the bound, and its least and most (a log smaller than a few batches' pages
// would make the writer copy it after nearly every batch).
constexpr int64_t kLogShareDivisor = 5;
constexpr int64_t kLogBytesLeast = 512 * kKiB;
constexpr int64_t kLogBytesMost = 128 * kMiB;
// The database file's share leaves a sixteenth for the pages a batch adds before it is trimmed.
constexpr int64_t kBatchRoomDivisor = 16;
// Each side table's share.
constexpr int64_t kSideTableDivisor = 20;
// A log page is a page and a 24-byte header; the log's index takes 32 KB for about 4,000 of them
// and a block more.
constexpr int64_t kLogPageHeader = 24;
constexpr int64_t kShmBlock = 32 * kKiB;
constexpr int64_t kShmPagesPerBlock = 4000;
// Without a bound: the checkpointer is asked at this many pages, and the log is cut back to this.
constexpr int64_t kUnboundedAskAt = 4000;
constexpr int64_t kUnboundedJournal = 32 * kMiB;

// The writer looks at the file's size between batches this often, for what the main connection
// wrote (sightings, alerts, connection records) and for a bound that came down.
constexpr auto kLookEvery = std::chrono::seconds(1);
// Measuring a side table reads all of its pages: done at most this often while trimming.
constexpr auto kSideLookEvery = std::chrono::seconds(30);
// Chunks of queries deleted per tick without a batch.
constexpr int kIdleChunksPerLook = 10;
constexpr int64_t kChunkRowsLeast = 50;
// What a deleted row writes to the log before any chunk was measured: a page of the table and of
// each of its indexes. Each chunk also writes a few pages whatever its size (the counts, the list
// of free pages, the trees' inner pages), and rows vary: neighbouring chunks of a flood were seen
// to write from 0.6 to 0.85 pages a row, so a chunk is planned at half again the last rate.
constexpr double kPagesPerRowGuess = 4;
constexpr double kPagesPerRowSlack = 1.5;
constexpr int64_t kChunkFixedPages = 8;

constexpr char kCrowdedText[] =
    "The history cannot be kept: Brelvane’s other records fill the room its data may take on this "
    "disk, so new activity is deleted as soon as it is saved";

// The tables that are not the history, each with its bound, and how their oldest rows go.
struct SideTable {
  std::string_view Name;
  std::string_view DeleteOldest;  // ?1: how many
};
constexpr std::array<SideTable, 3> kSideTables = {{
    {"known_items",
     "DELETE FROM known_items WHERE rowid IN "
     "(SELECT rowid FROM known_items ORDER BY first_seen LIMIT ?1)"},
    {"alerts", "DELETE FROM alerts WHERE id IN (SELECT id FROM alerts ORDER BY ts LIMIT ?1)"},
    {"connections",
     "DELETE FROM connections WHERE rowid IN "
     "(SELECT rowid FROM connections ORDER BY last_seen LIMIT ?1)"},
}};

Result<int64_t> oneNumber(Database& db, std::string_view sql, std::string_view arg = {}) {
  Result<std::vector<int64_t>> n =
      arg.empty() ? QueryRows<int64_t>(
                        db, [](const Statement& row) { return row.Int64(0); }, sql)
                  : QueryRows<int64_t>(
                        db, [](const Statement& row) { return row.Int64(0); }, sql, arg);
  BV_RETURN_IF_ERROR(n);
  return n->empty() ? 0 : n->front();
}

Result<int64_t> usedBytes(Database& db) {
  return oneNumber(
      db,
      "SELECT (p.page_count - f.freelist_count) * s.page_size FROM pragma_page_count() "
      "p, pragma_freelist_count() f, pragma_page_size() s");
}

// The pages of a table and its indexes, read from SQLite's own page statistics.
Result<int64_t> tableBytes(Database& db, std::string_view table) {
  Result<std::vector<std::string>> trees = QueryRows<std::string>(
      db, [](const Statement& row) { return row.Text(0); },
      "SELECT name FROM sqlite_schema WHERE tbl_name=?1 AND type IN ('table','index')", table);
  BV_RETURN_IF_ERROR(trees);
  int64_t bytes = 0;
  for (const std::string& tree : *trees) {
    Result<int64_t> size =
        oneNumber(db, "SELECT coalesce(sum(pgsize),0) FROM dbstat('main',1) WHERE name=?1", tree);
    BV_RETURN_IF_ERROR(size);
    bytes += *size;
  }
  return bytes;
}

// Deletes the oldest rows of a table past its bound, down to nine tenths of it.
Result<bool> trimTable(Database& db, const SideTable& table, int64_t boundBytes) {
  Result<int64_t> bytes = tableBytes(db, table.Name);
  BV_RETURN_IF_ERROR(bytes);
  if (*bytes <= boundBytes) return false;
  Result<int64_t> rows = oneNumber(db, "SELECT count(*) FROM " + std::string(table.Name));
  BV_RETURN_IF_ERROR(rows);
  const int64_t target = boundBytes - boundBytes / 10;
  const int64_t keep = *bytes > 0 ? *rows * target / *bytes : 0;
  const int64_t drop = std::max<int64_t>(*rows - keep, 1);
  Result<ExecResult> deleted = db.Exec(table.DeleteOldest, drop);
  BV_RETURN_IF_ERROR(deleted);
  Logf("%lld of the oldest rows of %.*s deleted: the table passed its share of the disk",
       static_cast<long long>(deleted->Changes), static_cast<int>(table.Name.size()),
       table.Name.data());
  return deleted->Changes > 0;
}

}  // namespace

StoreShares SharesOf(int64_t bound, int64_t pageBytes) {
  StoreShares shares;
  if (bound <= 0) return shares;
  shares.Log =
      std::clamp(bound / kLogShareDivisor, std::min(kLogBytesLeast, bound / 2), kLogBytesMost);
  const int64_t logPages = shares.Log / (std::max<int64_t>(pageBytes, 512) + kLogPageHeader);
  shares.SharedMemory = kShmBlock * (logPages / kShmPagesPerBlock + 2);
  // The writer trims after a batch has grown the file, so the file's share leaves a batch's room.
  const int64_t file = std::max<int64_t>(bound - shares.Log - shares.SharedMemory, 0);
  shares.Database = file - file / kBatchRoomDivisor;
  shares.EachSideTable = bound / kSideTableDivisor;
  return shares;
}

LogLimits LogLimitsFor(int64_t bound, int64_t pageBytes, int64_t unboundedCopyAt) {
  if (bound <= 0) {
    return LogLimits{std::min(kUnboundedAskAt, unboundedCopyAt), unboundedCopyAt, 0, 0,
                     kUnboundedJournal};
  }
  const StoreShares shares = SharesOf(bound, pageBytes);
  const int64_t pages =
      std::max<int64_t>(shares.Log / (std::max<int64_t>(pageBytes, 512) + kLogPageHeader), 8);
  LogLimits limits;
  // A batch aims at a quarter, and the writer stops committing at half: the last batch before
  // the log starts over ends within it even when it (and the trim after it) took twice its aim.
  limits.BatchPages = pages / 4;
  limits.RestartAt = pages / 2;
  limits.CopyAt = pages / 4;
  limits.AskAt = std::min(kUnboundedAskAt, pages / 8);
  limits.JournalBytes = shares.Log / 2;
  limits.MostPages = pages;
  return limits;
}

Result<int64_t> DeleteOldestQueries(Database& db, RollupPrune& counts, int64_t cutoffMS,
                                    int64_t limit) {
  // Oldest first, in the ts index's order, is what keeps the counts' latest times right (see
  // RollupPrune).
  Result<Transaction> tx = Transaction::Begin(db, Transaction::Mode::Immediate);
  BV_RETURN_IF_ERROR(tx);
  constexpr char kOldest[] =
      "SELECT id FROM queries INDEXED BY queries_ts WHERE ts < ?1 ORDER BY ts LIMIT ?2";
  Result<std::vector<LogEntry>> rows = QueryRows<LogEntry>(
      db,
      [](const Statement& row) {
        LogEntry e;
        e.TS = row.Int64(0);
        e.Client = row.Text(1);
        e.Domain = row.Text(2);
        e.Action = static_cast<LogAction>(row.Int64(3));
        e.Source = row.OptText(4);
        return e;
      },
      std::string("SELECT ts, client, domain, action, source FROM queries WHERE id IN (") +
          kOldest + ")",
      cutoffMS, limit);
  BV_RETURN_IF_ERROR(rows);
  Result<ExecResult> deleted =
      db.Exec(std::string("DELETE FROM queries WHERE id IN (") + kOldest + ")", cutoffMS, limit);
  BV_RETURN_IF_ERROR(deleted);
  BV_RETURN_IF_ERROR(counts.Subtract(db, *rows));
  BV_RETURN_IF_ERROR(tx->Commit());
  return deleted->Changes;
}

SizeKeeper::SizeKeeper() : pagesPerRow_(kPagesPerRowGuess) {}
SizeKeeper::~SizeKeeper() = default;

void SizeKeeper::Reset() {
  trimming_ = false;
  owed_ = 0;
  pagesPerRow_ = kPagesPerRowGuess;
  prune_.reset();
}

std::optional<int64_t> SizeKeeper::plannedChunk(Database& writer, int64_t left,
                                                const LogRoom& room) {
  if (room.MostPages <= 0) return left;
  // The rows whose pages fit after `frames` pages of the log.
  const auto fitting = [&](int64_t frames) {
    const int64_t free = room.MostPages - frames - kChunkFixedPages;
    return free > 0 ? static_cast<int64_t>(static_cast<double>(free) /
                                           (pagesPerRow_ * kPagesPerRowSlack))
                    : 0;
  };
  // The log's frames as of the writer's last commit: the main connection's few since, and a log
  // that started over meanwhile, only make the room larger than counted.
  int64_t fit = fitting(writer.LogFrames());
  if (fit < std::min(left, kChunkRowsLeast)) {
    if (!room.StartOver()) return std::nullopt;
    fit = fitting(0);
  }
  // A log too small for even one row's guess still takes one: the trim must go on.
  return std::clamp<int64_t>(fit, 1, left);
}

void SizeKeeper::setCrowded(bool crowded) {
  Locked text(crowded_);
  if (crowded && !*text) Logf("could not hold the history to its size: %s", kCrowdedText);
  if (crowded) {
    *text = kCrowdedText;
  } else {
    text->reset();
  }
}

void SizeKeeper::stop(Database& writer) {
  owed_ = 0;
  if (!trimming_) return;
  trimming_ = false;
  prune_.reset();
  if (Result<void> forgot = ForgetGoneClients(writer); !forgot) {
    Logf("could not hold the history to its size: %s", forgot.error().c_str());
  }
}

bool SizeKeeper::trimSideTables(Database& writer, int64_t eachBytes) {
  const auto now = std::chrono::steady_clock::now();
  if (now < nextSideLook_) return false;
  nextSideLook_ = now + kSideLookEvery;
  bool trimmed = false;
  for (const SideTable& table : kSideTables) {
    Result<bool> done = trimTable(writer, table, eachBytes);
    if (!done) {
      Logf("could not hold %.*s to its size: %s", static_cast<int>(table.Name.size()),
           table.Name.data(), done.error().c_str());
    } else {
      trimmed = trimmed || *done;
    }
  }
  return trimmed;
}

void SizeKeeper::Keep(Database& writer, size_t added, int64_t chunkRows, const LogRoom& room) {
  const auto now = std::chrono::steady_clock::now();
  if (added == 0 && !trimming_ && now < nextLook_) return;
  nextLook_ = now + kLookEvery;
  const int64_t bound = bound_;
  if (bound <= 0) {
    stop(writer);
    setCrowded(false);
    return;
  }
  Result<int64_t> pageBytes = oneNumber(writer, "PRAGMA page_size");
  Result<int64_t> used = usedBytes(writer);
  if (!used || !pageBytes) {
    Logf("could not hold the history to its size: %s",
         (used ? pageBytes.error() : used.error()).c_str());
    return;
  }
  const int64_t share = SharesOf(bound, *pageBytes).Database;
  if (!trimming_) {
    if (*used <= share) {
      setCrowded(false);
      return;
    }
    trimming_ = true;
    prune_ = std::make_unique<RollupPrune>();
    nextSideLook_ = {};  // a new episode looks at the side tables first
  } else if (*used <= HistoryTrimTarget(share)) {
    setCrowded(false);
    return stop(writer);
  }
  // The other tables past their own bounds go first, so that they never take the history's room.
  if (trimSideTables(writer, SharesOf(bound, *pageBytes).EachSideTable)) {
    Result<int64_t> after = usedBytes(writer);
    if (after && *after <= HistoryTrimTarget(share)) return stop(writer);
  }
  // A batch owes twice what it added, so a flood is held; a tick pays what is owed, or else
  // deletes larger chunks, so a bound that came down is reached within seconds.
  if (added > 0) owed_ += std::max<int64_t>(2 * static_cast<int64_t>(added), kChunkRowsLeast);
  const int64_t chunkMost = owed_ > 0 ? owed_ : std::max<int64_t>(chunkRows, kChunkRowsLeast);
  int64_t left = owed_ > 0 ? owed_ : chunkMost * kIdleChunksPerLook;
  while (left > 0) {
    const std::optional<int64_t> rows = plannedChunk(writer, std::min(left, chunkMost), room);
    if (!rows) return;  // a reader holds the log: the rest waits for it, and so does the writer
    const int64_t pagesBefore = writer.PagesWritten();
    Result<int64_t> deleted = DeleteOldestQueries(writer, *prune_, INT64_MAX, *rows);
    if (!deleted) {
      Logf("could not hold the history to its size: %s", deleted.error().c_str());
      prune_ = std::make_unique<RollupPrune>();  // what it remembered may not have happened
      owed_ = 0;  // a trim that fails must not hold up the writer; the next look tries again
      return;
    }
    if (*deleted > 0) {
      // The most recent high, decaying slowly: a chunk of rows with names far apart takes a page
      // of each index a row, one of neighbours shares them.
      const double perRow =
          static_cast<double>(writer.PagesWritten() - pagesBefore) / static_cast<double>(*deleted);
      pagesPerRow_ = std::max(perRow, (3 * pagesPerRow_ + perRow) / 4);
    }
    left -= *deleted;
    owed_ = std::max<int64_t>(owed_ - *deleted, 0);
    if (*deleted < *rows) {  // no query is left
      Result<int64_t> rest = usedBytes(writer);
      setCrowded(rest && *rest > share);
      return stop(writer);
    }
    Result<int64_t> now = usedBytes(writer);
    if (now && *now <= HistoryTrimTarget(share)) {
      setCrowded(false);
      return stop(writer);
    }
  }
}

}  // namespace brelvane
