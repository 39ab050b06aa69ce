// The engine's decision-record and status routes, answered from the
// process-wide engine without the provider bridge.
#include <cmath>
#include <cstdint>
#include <string>
#include <exception>
#include <limits>
#include <stdexcept>
#include <sstream>

#include "Bridge/browser/http-server/decision_records_json.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/che/che_engine.h"
#include "Core/che/che_explanations.h"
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

// The filter of the decision-record route.
struct RecordFilter {
  std::string subsystem;     // the event kind, exactly; empty: any
  std::string tier;          // "early" or "alarm" leave the other tier out
  std::uint64_t since = 0;   // ms since 1970; 0: no time filter

  bool Passes(const Brenmoor::CHE::ProposedEvent& event, const std::string& record_tier) const {
    if (!subsystem.empty() && event.kind != subsystem) return false;
    if (tier == "early" && record_tier == "alarm") return false;
    if (tier == "alarm" && record_tier == "early_warning") return false;
    if (since == 0) return true;
    // Compared as unsigned milliseconds: a since beyond the signed range is
    // a time after every record, not a negative one before them all.
    const std::int64_t created_ms = event.createdAt / 10000;
    return created_ms >= 0 && static_cast<std::uint64_t>(created_ms) >= since;
  }
};

// The standard conversion to an unsigned 64-bit number (so -1 is the
// largest); 0, no filter, for text without leading digits and for a number
// beyond the range, which is no time at all. A readable number later than
// every record still empties the lists.
std::uint64_t ReadSince(const std::string& text) {
  if (text.empty()) return 0;
  try {
    return std::stoull(text);
  } catch (const std::exception&) {
    return 0;
  }
}

// The record's English and Greek explanation and advice, with the process
// that loads the machine most right now.
template <typename Record>
std::string ExplanationMembers(Brenmoor::CHE::CHEEngine& engine, const Record& record) {
  std::string top_process;
  try {
    top_process = engine.GetCauseProcess();
  } catch (const std::exception&) {
  }
  Brenmoor::CHE::ExplanationContext context;
  context.component = record.event.componentType;
  context.metric = record.event.metricName;
  context.units = record.event.metricUnits;
  context.value = record.event.value;
  context.threshold = record.event.reference;
  context.topProcess = top_process;
  context.detector = record.event.source;
  return ",\"description\":" +
         brenmoor::text::QuoteJson(
             Brenmoor::CHE::ComposeAlarmDescription(context, record.event.evidence, record.reasons)) +
         ",\"recommendedAction\":" +
         brenmoor::text::QuoteJson(Brenmoor::CHE::ComposeRecommendedAction(context, record.reasons));
}

}  // namespace

std::string BuildDecisionRecordsJson(Brenmoor::CHE::CHEEngine& engine, const std::string& target) {
  const bool enabled = engine.IsDecisionPipelineEnabled();
  const std::size_t question = target.find('?');
  const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
  RecordFilter filter;
  filter.subsystem = GetQueryParam(query, "subsystem");
  filter.tier = GetQueryParam(query, "tier");
  filter.since = ReadSince(GetQueryParam(query, "since"));
  const auto warnings = engine.GetEarlyWarnings();
  const auto alarms = engine.GetActiveAlarms();

  std::string json = "{\"pipelineEnabled\":" + Flag(enabled) + ",\"earlyWarnings\":[";
  bool first = true;
  for (const auto& record : warnings) {
    if (!filter.Passes(record.event, "early_warning")) continue;
    if (!first) json += ",";
    first = false;
    json += DecisionRecordJson(record, ExplanationMembers(engine, record));
  }
  json += "],\"alarms\":[";
  first = true;
  for (const auto& record : alarms) {
    if (!filter.Passes(record.event, "alarm")) continue;
    if (!first) json += ",";
    first = false;
    json += DecisionRecordJson(record, ExplanationMembers(engine, record));
  }
  return json + "]}";
}

void HttpServer::HandleApiCheDecisionRecords(const std::shared_ptr<ClientSocket>& client,
                                             const HttpRequest& request) {
  try {
    SendResponse(*client, 200, kJson, BuildDecisionRecordsJson(engine(), request.target));
  } catch (const std::exception& e) {
    SendResponse(*client, 500, kJson, ErrorJson(e.what()));
  }
}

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
