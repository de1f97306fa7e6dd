// The week of history the report benchmarks build: a flood of the benchmark's own shape beside a
// household's usual traffic (200,000 queries of 2,000 usual names from ten devices), with the
// count tables rebuilt, as a store that recorded it would hold them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "core/store/sqlite.h"
#include "core/store/store.h"
#include "core/store/store_rollup.h"

namespace brelvane::bench {

inline constexpr int64_t kWeekMS = 604'800'000;

// Builds the week ending at `now` in a new database at `path`. The flood is `floodRows` queries
// spread evenly over the week; `floodClientAndName` is the SQL of their client and name columns,
// over the row number `i` (one in three is blocked by the ads list).
inline bool BuildReportWeek(const std::string& path, int64_t now, int64_t floodRows,
                            const std::string& floodClientAndName) {
  {
    Result<std::unique_ptr<Store>> store = OpenStore(path);  // the schema
    if (!store) return std::fprintf(stderr, "store: %s\n", store.error().c_str()), false;
    (*store)->Close();
  }
  Result<Database> db = Database::Open(path);
  if (!db) return std::fprintf(stderr, "open: %s\n", db.error().c_str()), false;
  const int64_t start = now - kWeekMS;
  const std::string flood =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(floodRows - 1) +
      ") INSERT INTO queries(ts,client,domain,qtype,action,source,latency_ms) SELECT " +
      std::to_string(start) + " + i * " +
      std::to_string(kWeekMS / std::max<int64_t>(floodRows, 1)) + ", " + floodClientAndName +
      ", 1, i % 3 = 0, CASE WHEN i % 3 = 0 THEN 'Ads list' END, 2 FROM n;";
  const std::string usual =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199999) "
      "INSERT INTO queries(ts,client,domain,qtype,action,source,latency_ms) SELECT " +
      std::to_string(start) + " + i * 3024000 / 1000, '192.168.1.' || (30 + i % 10), " +
      "'site' || (i * 37 % 2000) || '.example', 1, i % 5 = 0, " +
      "CASE WHEN i % 5 = 0 THEN 'Ads list' END, 2 FROM n;";
  if (Result<void> done = db->ExecScript("BEGIN;" + flood + usual + "COMMIT;"); !done) {
    return std::fprintf(stderr, "insert: %s\n", done.error().c_str()), false;
  }
  if (Result<void> counts = RebuildRollup(*db); !counts) {
    return std::fprintf(stderr, "counts: %s\n", counts.error().c_str()), false;
  }
  return true;
}

}  // namespace brelvane::bench
