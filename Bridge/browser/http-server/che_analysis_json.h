#pragma once

#include <string>
#include <vector>

#include "Core/che/che_decision_records.h"

namespace brenmoor::service {

// The "decisionRecords" object of the CHE summary: the pipeline flag, the
// early warnings and the active alarms in the engine's order.
std::string CheDecisionRecordsJson(bool pipeline_enabled, const std::vector<Brenmoor::CHE::EarlyWarningRecord>& warnings,
                                   const std::vector<Brenmoor::CHE::AlarmRecord>& alarms);

// {"recommendations":[{"text":...},...]}.
std::string CheRecommendationsJson(const std::vector<std::string>& texts);

}  // namespace brenmoor::service
