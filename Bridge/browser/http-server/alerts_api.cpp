// The alert list and the actions on one alert, shared by the alerts routes
// and the "alerts" event of the update stream.
#include "Bridge/browser/http-server/alerts_api.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "Bridge/browser/http-server/http_text.h"
#include "Core/database/alert.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::service {
namespace {

// Used when a suppress request names no day count; a count that is named but unusable is refused
// instead of falling back to this.
constexpr int kDefaultSuppressDays = 7;
// 9999-12-31T23:59:59Z: the last second a calendar reader shows.
constexpr std::int64_t kLatestSecond = 253402300799;

std::string Figure(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", std::isfinite(value) ? value : 0.0);
  return text;
}

std::string QuotedAlertText(const std::string& text) { return "\"" + EscapeAlertJson(text) + "\""; }

// Type 0 and any number without a word of its own share "threshold".
std::string AlertTypeWord(int type) {
  switch (type) {
    case 1: return "anomaly";
    case 2: return "prediction";
    case 3: return "degradation";
    default: return "threshold";
  }
}

// The unit of an alert's measured value and threshold: the engine that
// raises it writes "units=<unit>" among its details ("metric=..., value=...,
// units=C, ..."). Nothing when the details name none.
std::string UnitsOfDetails(const std::string& details) {
  static const std::string kKey = "units=";
  for (std::size_t at = details.find(kKey); at != std::string::npos; at = details.find(kKey, at + 1)) {
    if (at != 0 && details.compare(at - 2, 2, ", ") != 0) continue;
    const std::size_t begin = at + kKey.size();
    // The unit runs to the next ", " or, when it is the last detail, to the end of the text:
    // "metric=temp, units=C, value=71" gives "C".
    const std::size_t end = details.find(", ", begin);
    return details.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }
  return "";
}

// Any number other than 0, 1 or 2 reads as "suppressed", so a new status needs its own case here.
std::string AlertStatusWord(int status) {
  switch (status) {
    case 0: return "active";
    case 1: return "acknowledged";
    case 2: return "resolved";
    default: return "suppressed";
  }
}

// Commas go before each item but the first, so an empty list gives "[]".
std::string TextArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += QuotedAlertText(items[i]);
  }
  return out + "]";
}

// Read from the runtime's clock and not the system's directly, so the time follows whatever clock
// the runtime supplies.
std::int64_t UnixMillisNow(const platform::Runtime& runtime) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(runtime.SystemNow().time_since_epoch()).count();
}

// The whole text as a base-10 int, blanks around it allowed; nothing when
// anything else is there or the number is outside int's range.
std::optional<int> WholeInt(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  // strtol skips leading blanks itself and reports overflow of long through errno, which is why
  // errno is cleared first. Where long is wider than int, the limits below catch the rest:
  // 3000000000 fits a 64-bit long but is refused.
  const long value = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || value < std::numeric_limits<int>::min() ||
      value > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  while (*end == ' ' || *end == '\t') ++end;
  // Compared with the string's real size and not with the terminating zero, so "7x" is refused and
  // so is a text with a zero byte after its digits.
  if (end != begin + text.size()) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

std::string EscapeAlertJson(const std::string& text) { return brenmoor::text::EscapeJson(text); }

std::string AlertSeverityToString(int severity) {
  switch (severity) {
    case 1: return "warning";
    case 2: return "critical";
    case 3: return "emergency";
    default: return "info";
  }
}

// The id is written first without a comma and each later member brings its own leading comma, so
// optional members can be left out without breaking the syntax.
std::string AlertToJson(const Brenmoor::Database::Alert& alert) {
  const std::string severity = AlertSeverityToString(static_cast<int>(alert.severity));
  std::string json = "{";
  json += "\"id\":" + QuotedAlertText(alert.alert_id);
  json += ",\"timestamp\":" + std::to_string(alert.timestamp);
  // The stored time is in seconds; 1700000000 goes out here as 1700000000000.
  json += ",\"timestampMs\":" + std::to_string(alert.timestamp * 1000);
  json += ",\"component\":" + QuotedAlertText(alert.component_type);
  json += ",\"componentId\":" + QuotedAlertText(alert.component_id);
  json += ",\"type\":\"" + severity + "\"";
  json += ",\"alertType\":\"" + AlertTypeWord(static_cast<int>(alert.alert_type)) + "\"";
  json += ",\"severity\":\"" + severity + "\"";
  // An early warning carries the severity its finding named; the tier says
  // it is one, so that the page can tell it from an alarm of that severity.
  json += ",\"tier\":" + QuotedAlertText(alert.tier);
  json += ",\"message\":" + QuotedAlertText(alert.description);
  json += ",\"title\":" + QuotedAlertText(alert.title);
  json += ",\"currentValue\":" + Figure(alert.current_value);
  json += ",\"thresholdValue\":" + Figure(alert.threshold_value);
  json += ",\"baselineValue\":" + Figure(alert.baseline_value);
  json += ",\"deviationSigma\":" + Figure(alert.deviation_sigma);
  json += ",\"failureProbability\":" + Figure(alert.failure_probability);
  json += ",\"timeToFailureHours\":" + Figure(alert.time_to_failure_hours);
  json += ",\"confidenceScore\":" + Figure(alert.confidence_score);
  json += ",\"metricUnits\":" + QuotedAlertText(UnitsOfDetails(alert.technical_details));
  // From here to the links, an empty text or list leaves its member out entirely, so a reader must
  // expect these keys to be absent.
  if (!alert.recommended_action.empty()) json += ",\"recommendedAction\":" + QuotedAlertText(alert.recommended_action);
  if (!alert.why_important.empty()) json += ",\"whyImportant\":" + QuotedAlertText(alert.why_important);
  if (!alert.how_to_fix.empty()) json += ",\"howToFix\":" + QuotedAlertText(alert.how_to_fix);
  if (!alert.system_links.empty()) json += ",\"systemLinks\":" + TextArray(alert.system_links);
  if (!alert.external_links.empty()) json += ",\"externalLinks\":" + TextArray(alert.external_links);
  const int status = static_cast<int>(alert.status);
  // True for status 1 alone: a resolved or suppressed alert reports false, and "status" tells
  // those apart.
  json += std::string(",\"acknowledged\":") + (status == 1 ? "true" : "false");
  json += ",\"status\":\"" + AlertStatusWord(status) + "\"";
  return json + "}";
}

std::string BuildAlertsJson(Brenmoor::Database::DbOperationsHandler& database) {
  std::vector<Brenmoor::Database::Alert> alerts;
  const auto result = database.QueryActiveAlerts(alerts);
  // The error answer keeps an empty "alerts" array, so a reader can walk the list either way, but
  // it has no "count" or "timestamp".
  if (!result.success) return "{\"alerts\":[],\"error\":" + QuotedAlertText(result.error) + "}";
  std::string json = "{\"alerts\":[";
  for (std::size_t i = 0; i < alerts.size(); ++i) {
    if (i > 0) json += ",";
    json += AlertToJson(alerts[i]);
  }
  json += "],\"count\":" + std::to_string(alerts.size());
  // The time this list was built, in milliseconds, not the time of an alert.
  json += ",\"timestamp\":" + std::to_string(UnixMillisNow(database.Runtime()));
  return json + "}";
}

std::string BuildAlertsJson() { return BuildAlertsJson(Brenmoor::Database::DbOperationsHandler::GetInstance()); }

namespace {

// Failure is tested first, so a row count of zero means an unknown id only when the database call
// itself succeeded.
AlertActionResult ActionResult(const Brenmoor::Database::DbResult& result) {
  if (!result.success) return AlertActionResult::Failed;
  return result.rows_affected > 0 ? AlertActionResult::Done : AlertActionResult::NotFound;
}

}  // namespace

AlertActionResult AcknowledgeAlert(Brenmoor::Database::DbOperationsHandler& database, const std::string& id) {
  return ActionResult(database.UpdateAlertStatus(id, "acknowledged"));
}

AlertActionResult DeleteAlert(Brenmoor::Database::DbOperationsHandler& database, const std::string& id) {
  return ActionResult(database.DeleteAlert(id));
}

AlertActionResult SuppressAlert(Brenmoor::Database::DbOperationsHandler& database, const std::string& id, int days) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(database.Runtime().SystemNow().time_since_epoch()).count();
  // Widened to 64 bits before multiplying, since 24856 days in seconds already exceed a 32-bit
  // int. With now at 1700000000, 7 days end at 1700604800; the largest int day count lands past
  // the limit and is cut to kLatestSecond, and a negative end becomes 0.
  const std::int64_t until = std::clamp<std::int64_t>(now + std::int64_t{days} * 86400, 0, kLatestSecond);
  return ActionResult(database.SuppressAlert(id, until));
}

std::optional<int> ReadSuppressDays(const std::string& body) {
  // A count of no days, a negative one or one that is no number would store
  // a suppression that has already ended: refused, never stored.
  const auto counted = [](const std::string& text) -> std::optional<int> {
    const std::optional<int> days = WholeInt(text);
    if (!days || *days < 1) return std::nullopt;
    return days;
  };
  const std::string value = ExtractJsonStringField(body, "days");
  // A value found here settles the answer: "abc" is refused and does not fall through to the
  // default.
  if (!value.empty()) return counted(value);
  // The quoted key alone takes six characters, so a body this short cannot name a count.
  if (body.size() <= 5) return kDefaultSuppressDays;
  const std::size_t key = body.find("\"days\"");
  if (key == std::string::npos) return kDefaultSuppressDays;
  const std::size_t digit = body.find_first_of("0123456789", key);
  // The key is there but no digit follows it, so the request is refused rather than given the
  // default.
  if (digit == std::string::npos) return std::nullopt;
  const std::size_t end = body.find_first_not_of("0123456789", digit);
  // In {"days": 14} the run starts at the 1 and stops at the brace, giving "14". The run still
  // passes the range check, so 0 or 99999999999 is refused.
  return counted(body.substr(digit, end == std::string::npos ? std::string::npos : end - digit));
}

}  // namespace brenmoor::service
