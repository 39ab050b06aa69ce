// Where every finding of the engine ends: alerts, early warnings, the
// proposals to the decision manager, the anomaly memory and user feedback.

#include "Core/che/che_engine.h"

namespace Brenmoor::CHE {

Decision CHEEngine::SubmitProposal(const ProposedEvent&) { return Decision{}; }

void CHEEngine::EmitAlert(const AnomalyReport&) {}

void CHEEngine::StorePotentialAnomaly(const PotentialAnomaly&) {}

void CHEEngine::RecordAnomalyMemory(const std::string&, double, const ComponentBaseline&, const std::string&) {}

void CHEEngine::ProcessUserFeedback(const std::string&, bool) {}

}  // namespace Brenmoor::CHE
