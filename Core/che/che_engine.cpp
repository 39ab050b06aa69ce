#include "Core/che/che_engine.h"

#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {

CHEEngine& CHEEngine::GetInstance() {
  static CHEEngine instance;
  return instance;
}

bool CHEEngine::Initialize(std::shared_ptr<void>, Database::DbOperationsHandler*) {
  BRENMOOR_LOG(CheEngine, Warn, "[CHE] Health engine not available in this build; not initialised");
  return false;
}

bool CHEEngine::Start() { return false; }

void CHEEngine::Stop() {}

CHEEngine::LearningStatus CHEEngine::GetLearningStatus() const { return LearningStatus{"Unknown", 0, 0.0}; }

void CHEEngine::ProcessTelemetryBatch(const TelemetryBatch&) {}

void CHEEngine::ProcessProcessData(const std::string&, const std::string&, double, double, double, double, double) {}

void CHEEngine::ProcessSMARTData(const std::string&, int, int, int, int, int, int, int) {}

}  // namespace Brenmoor::CHE
