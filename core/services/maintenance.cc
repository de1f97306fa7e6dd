#include "core/services/maintenance.h"

#include "core/base/log.h"
#include "core/engine/engine.h"

namespace brelvane {

void maintenancePass(std::stop_token stop, Engine& engine, int64_t pass) {
  if (pass % kHourlyEveryPasses == 0) {
    if (Result<int64_t> pruned = engine.reports().PruneHistory(kRetentionMS); !pruned) {
      Logf("could not prune old history: %s", pruned.error().c_str());
    }
    engine.CheckWeeklySummary();
    (void)engine.RefreshLists(stop, /*force=*/false);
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
