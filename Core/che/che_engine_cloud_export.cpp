// What the pipeline hands the cloud exporter: one rollup sample per pattern
// step and the wish for an early export after a hot-running proposal. The
// exporter is not part of this build, so both go nowhere yet.

#include "Core/che/che_engine.h"

namespace Brenmoor::CHE {

void CHEEngine::AddExporterSample(const StateMetrics&) {}

void CHEEngine::RequestOpportunisticExport() {}

}  // namespace Brenmoor::CHE
