#include "core/services/maintenance.h"

#include <algorithm>

#include "core/base/log.h"
#include "core/engine/engine.h"

namespace brelvane {

int64_t HistoryBytesBound(int64_t diskBytes) {
  return std::clamp<int64_t>(diskBytes / kHistoryDiskShare, 0, kHistoryBytesMax);
}

namespace {

void boundHistory(Engine& engine) {
  Result<int64_t> disk = engine.DataDiskBytes();
  if (!disk) Logf("could not bound the history's size: %s", disk.error().c_str());
  const int64_t bound = disk ? HistoryBytesBound(*disk) : kHistoryBytesMax;
  engine.reports().BoundHistory(bound);
}

}  // namespace

void maintenancePass(std::stop_token stop, Engine& engine, int64_t pass) {
  boundHistory(engine);
  if (pass % kHourlyEveryPasses == 0) {
    if (Result<int64_t> pruned = engine.reports().PruneHistory(kRetentionMS); !pruned) {
      Logf("could not prune old history: %s", pruned.error().c_str());
    }
    engine.CheckWeeklySummary();
    // A list whose download failed carries its own error; what is returned here is the rest
    // (reading the lists, rebuilding the index), which nothing else reports.
    if (Result<void> refreshed = engine.RefreshLists(stop, /*force=*/false);
        !refreshed && refreshed.kind() != ErrorKind::Cancelled) {
      Logf("could not refresh the block lists: %s", refreshed.error().c_str());
    }
  }
  engine.RefreshNetwork();
  engine.protection().Tick();
  engine.CheckNewDevices();
  engine.CheckUploadSpikes();
}

void maintenance(std::stop_token stop, Engine& engine) {
  for (int64_t pass = 0;; ++pass) {
    maintenancePass(stop, engine, pass);
    if (!engine.clock().Sleep(stop, kMaintenanceWaitMS)) return;
  }
}

}  // namespace brelvane
