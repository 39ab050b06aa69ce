#pragma once

#include <string>

#include "Core/che/che_decision_records.h"

namespace brenmoor::service {

// One early warning or alarm as the browser's decision views show it: id,
// event, confidence, tier, times in milliseconds since 1970, reason codes,
// proposal key and the event's figures. `extra_members`, when not empty, is
// appended as written (",\"key\":value..."), before the closing brace.
std::string DecisionRecordJson(const Brenmoor::CHE::EarlyWarningRecord& record,
                               const std::string& extra_members = "");
std::string DecisionRecordJson(const Brenmoor::CHE::AlarmRecord& record, const std::string& extra_members = "");

}  // namespace brenmoor::service
