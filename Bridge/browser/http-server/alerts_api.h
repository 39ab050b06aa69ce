#pragma once

#include <optional>
#include <string>

namespace Brenmoor::Database {
class DbOperationsHandler;
struct Alert;
}  // namespace Brenmoor::Database

namespace brenmoor::service {

// The alert list the browser shows and the "alerts" event carries:
// {"alerts":[...],"count":N,"timestamp":ms}, or {"alerts":[],"error":"..."}
// when the database cannot be read. Never empty.
std::string BuildAlertsJson(Brenmoor::Database::DbOperationsHandler& database);
// The same from the process-wide database.
std::string BuildAlertsJson();

// One alert as a JSON object.
std::string AlertToJson(const Brenmoor::Database::Alert& alert);

// The body of a JSON string for `text`: the quote, the backslash and every
// control byte escaped; UTF-8 passes unchanged (the explanations are
// bilingual), and a byte that is not valid UTF-8 becomes U+FFFD, so the
// document stays valid JSON whatever a stored text holds.
std::string EscapeAlertJson(const std::string& text);

// "info", "warning", "critical", "emergency"; "info" for any other number.
std::string AlertSeverityToString(int severity);

// What an action on one alert did.
enum class AlertActionResult {
  Done,
  NotFound,  // no alert has the id; nothing changed
  Failed,    // the database failed
};

// The three actions of POST /api/alerts/<id>/<action>.
AlertActionResult AcknowledgeAlert(Brenmoor::Database::DbOperationsHandler& database, const std::string& id);
AlertActionResult DeleteAlert(Brenmoor::Database::DbOperationsHandler& database, const std::string& id);
// Suppressed until now + `days` days; the end is kept within the years a
// reader can represent, so no day count overflows. The alert is left out of
// the list until then and shows again afterwards.
AlertActionResult SuppressAlert(Brenmoor::Database::DbOperationsHandler& database, const std::string& id, int days);

// The day count of a suppress request's body: its "days" member as a
// number or a quoted number, else the digits after a "days" key; 7 when the
// body names no day count. Nothing when the count it names is not a whole
// number of at least one day.
std::optional<int> ReadSuppressDays(const std::string& body);

}  // namespace brenmoor::service
