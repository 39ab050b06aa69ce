// What the pipeline hands the cloud exporter: one rollup sample per pattern
// step, and the wish for an early export after a hot-running proposal.

#include "Core/che/che_engine.h"

namespace Brenmoor::CHE {

void CHEEngine::AddExporterSample(const StateMetrics& metrics) {
  ExportCloudSample(metrics.cpu_usage, metrics.gpu_usage, metrics.ram_usage, metrics.disk_io, metrics.network_download,
                    metrics.cpu_temperature, metrics.gpu_temperature, GetCurrentStateName());
}

void CHEEngine::RequestOpportunisticExport() { RequestCloudExport(); }

}  // namespace Brenmoor::CHE
