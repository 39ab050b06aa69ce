// The engine's decision side: the decision manager that turns proposals into
// early warnings and alarms, and the confidence calculator and ensemble
// voter that the analyses consult.

#include <exception>

#include "Core/che/che_decision_manager.h"
#include "Core/che/che_engine.h"
#include "Core/che/che_retention_timer.h"
#include "Core/che/confidence_calculator.h"
#include "Core/che/ensemble_voter.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {

namespace {

// How often the decisions are looked at for tracks whose proposals stopped:
// a decision ends at most this long after its time ran out.
constexpr std::chrono::seconds kDecisionExpiryCheck{5};

}  // namespace

void CHEEngine::CreateDecisionComponents() {
  CheDecisionManagerOptions options;
  options.runtime = runtime_;
  options.causeProcess = [this] { return GetCauseProcess(); };
  decision_manager_ = std::make_unique<CheDecisionManager>(std::move(options));
  confidence_calculator_ = std::make_unique<ConfidenceCalculator>();
  ensemble_voter_ = CreateEnsembleVoter();
}

void CHEEngine::HandDatabaseToDecisionComponents() {
  if (decision_pipeline_enabled_ && decision_manager_) {
    decision_manager_->SetDbHandler(db_handler_);
    // No decision outlives the run that made it, so a row an earlier run
    // left open has nothing that would ever close it.
    const int closed = decision_manager_->ResolveRowsOfEarlierRun();
    if (closed > 0) {
      BRENMOOR_LOG(CheEngine, Info,
                   "[CHE] Resolved " + std::to_string(closed) + " alert(s) left open by an earlier run");
    }
  }
  if (confidence_calculator_) {
    confidence_calculator_->SetDbHandler(db_handler_);
    BRENMOOR_LOG(CheEngine, Debug, "[CHE] ??? Confidence calculator initialized");
  }
  if (ensemble_voter_) {
    ensemble_voter_->SetDbHandler(db_handler_);
    BRENMOOR_LOG(CheEngine, Debug, "[CHE] ??? Ensemble voter initialized");
  }
}

void CHEEngine::StartDecisionExpiry() {
  if (!decision_manager_) return;
  if (!decision_expiry_timer_) decision_expiry_timer_ = std::make_shared<PeriodicTimer>("che-decisions", kDecisionExpiryCheck);
  decision_expiry_timer_->Start(runtime_, [this] { ExpireStaleDecisions(); });
}

void CHEEngine::ExpireStaleDecisions() {
  if (!decision_manager_) return;
  try {
    decision_manager_->ExpireStaleTracks();
  } catch (const std::exception& e) {
    BRENMOOR_LOG(CheEngine, Warn, std::string("[CHE] Decision expiry error: ") + e.what());
  }
}

void CHEEngine::StopDecisionExpiry() {
  if (decision_expiry_timer_) decision_expiry_timer_->Stop();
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
