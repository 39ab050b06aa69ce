// The detection layers of the per-sample pipeline: the LSTM report, the
// early-warning detectors, correlated confirmation and the periodic checks.

#include "Core/che/che_engine.h"

namespace Brenmoor::CHE {

void CHEEngine::ProcessPerSampleChecks() {}

void CHEEngine::RunLstmAnomalyReport(SampleContext&) {}

void CHEEngine::RunEarlyWarningDetectors(SampleContext&) {}

void CHEEngine::ConfirmCorrelatedAnomaly(SampleContext&) {}

}  // namespace Brenmoor::CHE
