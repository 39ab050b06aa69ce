// The engine's decision-record and status routes, answered from the
// process-wide engine without the provider bridge.
#include <cmath>
#include <exception>
#include <sstream>

#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/che/che_engine.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::service {
namespace {

constexpr const char* kJson = "application/json";

// As a stream with default settings writes a double; an unknown figure as 0.
std::string Number(double value) {
  std::ostringstream out;
  out << (std::isfinite(value) ? value : 0.0);
  return out.str();
}

std::string Flag(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string BuildCheStatusJson(Brenmoor::CHE::CHEEngine& engine) {
  const auto status = engine.GetLearningStatus();
  std::string json = "{";
  json += "\"phase\":" + brenmoor::text::QuoteJson(status.phase);
  json += ",\"phaseNumber\":" + std::to_string(status.phaseNumber);
  json += ",\"learningProgress\":" + Number(status.learningProgress);
  json += ",\"isActive\":" + Flag(status.isActive);
  json += ",\"lastUpdateTime\":" + std::to_string(status.lastUpdateTime);
  json += ",\"totalAnomaliesDetected\":" + std::to_string(status.totalAnomaliesDetected);
  json += ",\"confidenceScore\":" + Number(status.confidenceScore);
  json += ",\"feedbackReliability\":" + Number(engine.GetFeedbackReliability());
  json += ",\"pipelineEnabled\":" + Flag(status.pipelineEnabled);
  json += ",\"neuralExpansionEnabled\":" + Flag(status.neuralExpansionEnabled);
  json += ",\"evolution\":{";
  json += "\"growthThreshold\":" + Number(status.growthThreshold);
  json += ",\"pruneThreshold\":" + Number(status.pruneThreshold);
  json += ",\"growthCooldownMs\":" + std::to_string(status.growthCooldownMs);
  json += ",\"minNeuronAgeCycles\":" + std::to_string(status.minNeuronAgeCycles);
  json += ",\"warmupPredictions\":" + std::to_string(status.warmupPredictions);
  json += ",\"tuningEnabled\":" + Flag(status.tuningEnabled);
  return json + "}}";
}

Brenmoor::CHE::CHEEngine& HttpServer::engine() const {
  return options_.health_engine != nullptr ? *options_.health_engine : Brenmoor::CHE::CHEEngine::GetInstance();
}

void HttpServer::HandleApiCheStatus(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  try {
    SendResponse(*client, 200, kJson, BuildCheStatusJson(engine()));
  } catch (const std::exception& e) {
    BRENMOOR_LOG(HttpServer, Error,
                 std::string("[HTTP] Exception in CHE status handler: ") + brenmoor::text::EscapeControlBytes(e.what()));
    SendResponse(*client, 500, kJson, ErrorJson(e.what()));
  }
}

}  // namespace brenmoor::service
