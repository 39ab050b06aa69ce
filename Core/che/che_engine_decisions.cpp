// The engine's decision side: the decision manager that turns proposals into
// early warnings and alarms, and the confidence calculator and ensemble
// voter that the analyses consult.

#include <exception>

#include "Core/che/che_decision_manager.h"
#include "Core/che/che_engine.h"
#include "Core/che/confidence_calculator.h"
#include "Core/che/ensemble_voter.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {

void CHEEngine::CreateDecisionComponents() {
  CheDecisionManagerOptions options;
  options.runtime = runtime_;
  options.causeProcess = [this] { return GetCauseProcess(); };
  decision_manager_ = std::make_unique<CheDecisionManager>(std::move(options));
  confidence_calculator_ = std::make_unique<ConfidenceCalculator>();
  ensemble_voter_ = CreateEnsembleVoter();
}

void CHEEngine::HandDatabaseToDecisionComponents() {
  if (decision_pipeline_enabled_ && decision_manager_) decision_manager_->SetDbHandler(db_handler_);
  if (confidence_calculator_) {
    confidence_calculator_->SetDbHandler(db_handler_);
    BRENMOOR_LOG(CheEngine, Debug, "[CHE] ??? Confidence calculator initialized");
  }
  if (ensemble_voter_) {
    ensemble_voter_->SetDbHandler(db_handler_);
    BRENMOOR_LOG(CheEngine, Debug, "[CHE] ??? Ensemble voter initialized");
  }
}

void CHEEngine::SetDecisionObserver(std::function<void(const DecisionChange&)> observer) {
  if (decision_manager_) decision_manager_->SetChangeObserver(std::move(observer));
}

void CHEEngine::SetCloudAdviceSource(std::shared_ptr<CloudAdviceSource> advice) {
  if (decision_manager_) decision_manager_->SetAdviceSource(std::move(advice));
}

std::vector<AlarmRecord> CHEEngine::GetActiveAlarms() const {
  if (!decision_pipeline_enabled_ || !decision_manager_) return {};
  try {
    return decision_manager_->GetActiveAlarms();
  } catch (const std::exception& e) {
    BRENMOOR_LOG(CheEngine, Warn, std::string("[CHE] GetActiveAlarms error: ") + e.what());
    return {};
  }
}

std::vector<EarlyWarningRecord> CHEEngine::GetEarlyWarnings() const {
  if (!decision_pipeline_enabled_ || !decision_manager_) return {};
  try {
    return decision_manager_->GetEarlyWarnings();
  } catch (const std::exception& e) {
    BRENMOOR_LOG(CheEngine, Warn, std::string("[CHE] GetEarlyWarnings error: ") + e.what());
    return {};
  }
}

}  // namespace Brenmoor::CHE
