// The periodic work of the running application. A pass holds the history to its size bound,
// refreshes the network information, keeps protection applied and looks for new devices and upload
// spikes; the first pass and every 60th after it first prune old history, check the weekly summary
// and refresh stale block lists. The
// next pass starts 60 s after the previous one ended. Nothing here fails: each step reports its
// own failures.
#pragma once

#include <cstdint>
#include <stop_token>

namespace brelvane {

class Engine;

inline constexpr int64_t kMaintenanceWaitMS = 60'000;
inline constexpr int kHourlyEveryPasses = 60;
inline constexpr int64_t kRetentionMS = 604'800'000;  // 7 days

// The store's size bound: a twentieth of the disk that holds the data folder, at most 2 GiB, for
// everything it writes (database, write-ahead log, shared memory). A device that floods the
// resolver with names stores about 10 GB an hour; age alone would let that fill the disk, so
// every pass (once a minute) hands the bound to the store, whose writer holds it
// (core/store/store_bound.h).
inline constexpr int64_t kHistoryDiskShare = 20;
inline constexpr int64_t kHistoryBytesMax = int64_t{2} << 30;
int64_t HistoryBytesBound(int64_t diskBytes);

// Runs passes until stop is requested (looked at only while waiting between passes).
void maintenance(std::stop_token stop, Engine& engine);

// One pass with the given pass number (exposed for tests).
void maintenancePass(std::stop_token stop, Engine& engine, int64_t pass);

}  // namespace brelvane
