// The process-wide settings of the public API: the engine's defaults for
// every tree made from now on.
#include <simdex/simdex.h>

#include "m_trees/MetricTree.h"

namespace simdex {

void SetLockWait(double seconds) { MetricTree::SetDefaultLockWait(seconds); }

void SetSync(Sync sync) {
  switch (sync) {
    case Sync::kFull:
      MetricTree::SetDefaultSyncMode(SyncMode::kFull);
      return;
    case Sync::kNormal:
      MetricTree::SetDefaultSyncMode(SyncMode::kNormal);
      return;
    case Sync::kOff:
      MetricTree::SetDefaultSyncMode(SyncMode::kOff);
      return;
  }
}

}  // namespace simdex
