/*
 * Turns early warnings and alarms into one JSON object shape, so a reader can treat both alike and
 * tell them apart by the tier member. The two public overloads only choose which fields of their
 * record to pass; Record writes the members in a fixed order and closes the object.
 */
#include "Bridge/browser/http-server/decision_records_json.h"

#include <cstdint>
#include <vector>

#include "Core/che/che_intelligent_analysis.h"
#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::service {
namespace {

using Brenmoor::CHE::JsonNumber;
using brenmoor::text::QuoteJson;

// Ten thousand ticks make one millisecond, so a tick is 100 ns. The division drops the remainder:
// 25999 ticks give "2". The epoch is not shifted.
std::string Millis(std::int64_t ticks) { return std::to_string(ticks / 10000); }

std::string Record(const std::string& id, const Brenmoor::CHE::ProposedEvent& event, double confidence,
                   const char* tier, std::int64_t first_seen, std::int64_t last_updated,
                   const std::vector<std::string>& reasons, const std::string& extra_members) {
  std::string json = "{";
  // Ids are made here (hex and dashes); quoted all the same, so that no
  // stored text can end the string.
  json += "\"id\":" + QuoteJson(id);
  json += ",\"componentType\":" + QuoteJson(event.componentType);
  json += ",\"componentId\":" + QuoteJson(event.componentId);
  json += ",\"metricName\":" + QuoteJson(event.metricName);
  json += ",\"summary\":" + QuoteJson(event.summary);
  json += ",\"evidence\":" + QuoteJson(event.evidence);
  json += ",\"confidence\":" + JsonNumber(confidence);
  // The tier goes in without QuoteJson, so it must stay a plain literal that needs no escaping, as
  // both callers pass.
  json += std::string(",\"tier\":\"") + tier + "\"";
  json += ",\"firstDetectedMs\":" + Millis(first_seen);
  json += ",\"lastUpdatedMs\":" + Millis(last_updated);
  json += ",\"reasonCodes\":[";
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) json += ",";
    json += QuoteJson(reasons[i]);
  }
  json += "]";
  json += ",\"proposalKey\":" + QuoteJson(event.GetKey());
  json += ",\"source\":" + QuoteJson(event.source);
  json += ",\"metricUnits\":" + QuoteJson(event.metricUnits);
  json += ",\"metricValue\":" + JsonNumber(event.value);
  json += ",\"referenceValue\":" + JsonNumber(event.reference);
  json += ",\"proposedSeverity\":" + std::to_string(event.severity);
  return json + extra_members + "}";
}

}  // namespace

std::string DecisionRecordJson(const Brenmoor::CHE::EarlyWarningRecord& record, const std::string& extra_members) {
  return Record(record.id, record.event, record.confidence, "early_warning", record.firstSeenAt,
                record.lastUpdatedAt, record.reasons, extra_members);
}

std::string DecisionRecordJson(const Brenmoor::CHE::AlarmRecord& record, const std::string& extra_members) {
  // An alarm's last update is its event's createdAt, whereas an early warning brings its own
  // lastUpdatedAt.
  return Record(record.id, record.event, record.confidence, "alarm", record.firstSeenAt, record.event.createdAt,
                record.reasons, extra_members);
}

}  // namespace brenmoor::service
