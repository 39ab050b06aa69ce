#pragma once

#include <string>

#include "Core/che/che_engine.h"

namespace brenmoor::service {

// The parts of the health engine's views that depend on their input alone.

// The five model votes, their average as "confidence" (0..100) and the
// consensus: "ALERT" from 70, "MONITOR" from 40, else "UNKNOWN".
std::string CheEnsembleJson(const Brenmoor::CHE::CHEEngine::EnsembleVotes& votes);
// The state named `state_name` marked active among "Idle", "Working", "Gaming".
std::string CheThresholdsJson(const std::string& state_name, int total, int learning, int stable);
// Accuracy and false-positive rate in percent: a value of at most 1.5 is
// taken as a fraction; both limited to 0..100.
std::string CheFeedbackJson(int total_feedback, int model_updates, double accuracy, double false_positive_rate);

}  // namespace brenmoor::service
