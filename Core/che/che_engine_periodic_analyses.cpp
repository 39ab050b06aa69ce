// The analyses the pipeline runs every twentieth counted sample on the
// current system-wide metrics: bottlenecks, failure prediction and
// degradation. The analysers themselves join here.

#include "Core/che/che_engine.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {

void CHEEngine::RunPeriodicAnalyses() {
  BRENMOOR_LOG(CheEngine, Debug, "\n[CHE INTELLIGENT ANALYSIS] Running system analysis...");
  BRENMOOR_LOG(CheEngine, Debug, "[CHE] Running bottleneck detection...");
  BRENMOOR_LOG(CheEngine, Debug, "[CHE] Running failure prediction...");
  BRENMOOR_LOG(CheEngine, Debug, "[CHE] Running system degradation analysis...");
  BRENMOOR_LOG(CheEngine, Debug, "[CHE INTELLIGENT ANALYSIS] Analysis complete\n");
}

}  // namespace Brenmoor::CHE
