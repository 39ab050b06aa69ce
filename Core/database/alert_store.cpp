/*
 * Reads and changes rows of the alerts table: it lists open alerts, writes raised ones, and
 * closes, suppresses or deletes them. Each operation runs inside SafeExecute and returns a
 * DbResult whose last field counts rows. Methods that read the connection's change count hold the
 * connection mutex from the write until the count is taken. The upsert and the two resolve methods
 * also tell one shared observer, which they copy under its own mutex and call only after
 * SafeExecute has returned and the connection lock is gone.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#include "Core/database/alert.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/sqlite_manager.h"

namespace Brenmoor::Database {
namespace {

// The time of day stored in the alert rows, in Unix seconds.
std::int64_t UnixSecondsNow(brenmoor::platform::Runtime& runtime) {
  return std::chrono::duration_cast<std::chrono::seconds>(runtime.SystemNow().time_since_epoch()).count();
}

DbResult Failure(std::string error) { return DbResult{false, std::move(error), 0, 0}; }

// A text's position in its table is its enum value, so entries cannot be reordered without
// changing the meaning of stored rows. The SQL below spells several of these texts out as
// literals, which have to change along with them.
constexpr const char* kTypeTexts[] = {"threshold", "anomaly", "prediction", "degradation"};
constexpr const char* kSeverityTexts[] = {"info", "warning", "critical", "emergency"};
constexpr const char* kStatusTexts[] = {"active", "acknowledged", "resolved", "suppressed"};

// A code outside 0 to 3, possible through a cast, gives the first text instead of reading past the
// array. The reference to an array of 4 makes the compiler reject a table of another size.
std::string CodeToText(int code, const char* const (&texts)[4]) {
  return (code >= 1 && code <= 3) ? texts[code] : texts[0];
}

// Codes 0 to 3 survive the trip through CodeToText and back. A result of 0 means either the first
// text or no match, and the caller cannot tell which.
int TextToCode(const std::string& text, const char* const (&texts)[4]) {
  for (int code = 0; code < 4; ++code) {
    if (text == texts[code]) return code;
  }
  return 0;
}

// Commas are not escaped, so an item must not contain one or it reads back as two. An empty item
// is lost on the way: "a", "", "b" is stored as "a,,b", which SplitNonEmpty reads as "a" and "b".
std::string Join(const std::vector<std::string>& items) {
  std::string joined;
  for (const auto& item : items) {
    if (!joined.empty()) joined += ",";
    joined += item;
  }
  return joined;
}

// "a,,b," gives "a" and "b", and an empty text gives an empty list. After a trailing comma, start
// equals the text's size; find then reports no comma and the loop ends.
std::vector<std::string> SplitNonEmpty(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string::npos ? text.size() : comma;
    if (end > start) items.push_back(text.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// The stored description holds the advice sections after fixed markers.
void SplitDescription(const std::string& stored, Alert& alert) {
  // Both markers must match the stored text byte for byte. The upsert has no column for the advice
  // and binds the description as given, so advice reaches the list view only when the description
  // already carries these markers.
  static const std::string kWhy = "\n\nWhy this matters:\n";
  static const std::string kHow = "\n\nHow to fix:\n";
  const std::size_t why = stored.find(kWhy);
  // Without the first marker the whole text is the description, even if it holds the second
  // marker.
  if (why == std::string::npos) {
    alert.description = stored;
    return;
  }
  alert.description = stored.substr(0, why);
  const std::size_t why_end = why + kWhy.size();
  const std::size_t how = stored.find(kHow);
  if (how == std::string::npos) {
    alert.why_important = stored.substr(why_end);
  } else if (how >= why_end) {
    // Testing how >= why_end first keeps this unsigned length from wrapping. "Hot", the first
    // marker, "Wear", the second marker and "Clean fan" come out as description "Hot",
    // why_important "Wear" and how_to_fix "Clean fan".
    alert.why_important = stored.substr(why_end, how - why_end);
    alert.how_to_fix = stored.substr(how + kHow.size());
  } else {
    alert.why_important = stored.substr(why_end);
    alert.how_to_fix = stored.substr(how + kHow.size());
  }
}

// NaN or an infinity would be stored as NULL or as a figure no JSON reader
// accepts; an unknown figure is stored as NULL, which reads back as 0.
bool BindFigure(SQLiteStatement& statement, int index, double value) {
  return std::isfinite(value) ? statement.BindDouble(index, value) : statement.BindNull(index);
}

// SQLite can hold an infinity in a REAL column, so the check is repeated on reading for rows that
// did not pass through BindFigure.
double ReadFigure(const SQLiteStatement& statement, int index) {
  const double value = statement.ColumnDouble(index);
  return std::isfinite(value) ? value : 0.0;
}

// The stored row of a closed alert, as much of it as its observer is shown;
// nullopt when it cannot be read.
std::optional<Alert> ReadClosedRow(SQLiteManager& manager, const std::string& alertId) {
  // Both callers run this after their UPDATE and still under the connection lock, so it sees the
  // row as just closed.
  auto statement = manager.CreateStatement(
      "SELECT component_type, component_id, title, severity, tier, status, resolved_at, resolution_notes "
      "FROM alerts WHERE alert_id = ?");
  if (!statement || !statement->IsValid() || !statement->BindText(1, alertId) || !statement->Step()) {
    return std::nullopt;
  }
  // Fields outside the SELECT keep their defaults, such as timestamp 0 and type Threshold, so an
  // observer must not take those for stored values.
  Alert row;
  row.alert_id = alertId;
  // Result columns count from 0, while bound parameters count from 1.
  row.component_type = statement->ColumnText(0);
  row.component_id = statement->ColumnText(1);
  row.title = statement->ColumnText(2);
  row.severity = AlertSeverityFromString(statement->ColumnText(3));
  row.tier = statement->ColumnText(4);
  row.status = AlertStatusFromString(statement->ColumnText(5));
  row.resolved_at = statement->ColumnInt64(6);
  row.resolution_notes = statement->ColumnText(7);
  return row;
}

}  // namespace

// Replaces the one observer; an empty function turns reporting off. An operation that has already
// copied the old observer can still call it after this returns, so whatever it captures has to
// outlive such calls.
void DbOperationsHandler::SetAlertRowObserver(std::function<void(const AlertRowChange&)> observer) {
  std::lock_guard hold(alertRowObserverMutex);
  alertRowObserver = std::move(observer);
}

std::string AlertTypeToString(AlertType type) { return CodeToText(static_cast<int>(type), kTypeTexts); }
std::string AlertSeverityToString(AlertSeverity severity) {
  return CodeToText(static_cast<int>(severity), kSeverityTexts);
}
std::string AlertStatusToString(AlertStatus status) { return CodeToText(static_cast<int>(status), kStatusTexts); }
AlertType AlertTypeFromString(const std::string& text) { return static_cast<AlertType>(TextToCode(text, kTypeTexts)); }
AlertSeverity AlertSeverityFromString(const std::string& text) {
  return static_cast<AlertSeverity>(TextToCode(text, kSeverityTexts));
}
AlertStatus AlertStatusFromString(const std::string& text) {
  return static_cast<AlertStatus>(TextToCode(text, kStatusTexts));
}

// Gives at most 100 alerts, newest first. The result is not a full row: acknowledged_at,
// acknowledged_by, kb_article_url, related_alerts and others keep their defaults, and the
// description has lost its advice sections. Passing such an Alert to UpsertDecisionAlert would
// overwrite those columns.
DbResult DbOperationsHandler::QueryActiveAlerts(std::vector<Alert>& alerts) {
  return SafeExecute(
      [this, &alerts] {
        // An expired suppression is only presented as active; the stored status stays
        // 'suppressed'. With suppressed_until at 1000 the alert is hidden at 999 and listed at
        // 1000. A NULL end counts as 0, so that alert is listed at once.
        auto statement = Manager().CreateStatement(
            "SELECT alert_id, timestamp, component_type, component_id, "
            "alert_type, severity, title, description, "
            "technical_details, "
            "current_value, threshold_value, baseline_value, deviation_sigma, "
            "failure_probability, time_to_failure_hours, confidence_score, "
            "recommended_action, "
            "CASE WHEN status = 'suppressed' THEN 'active' ELSE status END, "
            "tier, proposal_key, decision_confidence, cooling_until, reason_codes, source "
            "FROM alerts "
            "WHERE status IN ('active', 'acknowledged') "
            // A suppression hides the alert until its end, then it shows again.
            "OR (status = 'suppressed' AND COALESCE(suppressed_until, 0) <= ?) "
            "ORDER BY timestamp DESC "
            "LIMIT 100");
        if (!statement) return Failure("Failed to prepare query");
        // A list that could not be read is not an empty list.
        if (!statement->IsValid()) return Failure("Failed to prepare query: " + Manager().GetLastError());
        const std::int64_t now = UnixSecondsNow(*runtime_);
        if (!statement->BindInt64(1, now)) return Failure("Failed to bind query values");
        // Cleared only once the query is prepared and bound, so those earlier failures leave the
        // caller's list as it was.
        alerts.clear();
        while (statement->Step()) {
          Alert alert;
          alert.alert_id = statement->ColumnText(0);
          alert.timestamp = statement->ColumnInt64(1);
          alert.component_type = statement->ColumnText(2);
          alert.component_id = statement->ColumnText(3);
          alert.alert_type = AlertTypeFromString(statement->ColumnText(4));
          alert.severity = AlertSeverityFromString(statement->ColumnText(5));
          alert.title = statement->ColumnText(6);
          SplitDescription(statement->ColumnText(7), alert);
          alert.technical_details = statement->ColumnText(8);
          alert.current_value = ReadFigure(*statement, 9);
          // This SELECT names threshold_value before baseline_value, the reverse of the upsert, so
          // indexes 10 and 11 follow the order here.
          alert.threshold_value = ReadFigure(*statement, 10);
          alert.baseline_value = ReadFigure(*statement, 11);
          alert.deviation_sigma = ReadFigure(*statement, 12);
          alert.failure_probability = ReadFigure(*statement, 13);
          alert.time_to_failure_hours = ReadFigure(*statement, 14);
          alert.confidence_score = ReadFigure(*statement, 15);
          alert.recommended_action = statement->ColumnText(16);
          alert.status = AlertStatusFromString(statement->ColumnText(17));
          alert.tier = statement->ColumnText(18);
          // The same default the upsert writes for an empty tier.
          if (alert.tier.empty()) alert.tier = "alarm";
          alert.proposal_key = statement->ColumnText(19);
          alert.decision_confidence = ReadFigure(*statement, 20);
          alert.cooling_until = statement->ColumnInt64(21);
          alert.reason_codes = SplitNonEmpty(statement->ColumnText(22));
          alert.source = statement->ColumnText(23);
          alerts.push_back(std::move(alert));
        }
        return DbResult{true, "", 0, static_cast<int>(alerts.size())};
      },
      "QueryActiveAlerts");
}

// Inserts the alert or, when its id exists, overwrites the stored row with the given one. Only
// status and suppressed_until can keep their stored values, while a suppression is running. The
// observer is told after a successful write.
DbResult DbOperationsHandler::UpsertDecisionAlert(const Alert& alert) {
  const DbResult result = SafeExecute(
      [this, &alert] {
        // The plain placeholders number themselves 1 to 34 in column order; ?35 is the current
        // time, used twice. "alerts." means the stored row and "excluded." the given one, and both
        // CASE tests see the old stored values. With a suppression until 2000, a raise at 1500
        // stays suppressed until 2000; a raise at 2000, or a resolution at 1500, takes the given
        // values.
        auto statement = Manager().CreateStatement(
            "INSERT INTO alerts ("
            "alert_id, timestamp, component_type, component_id, alert_type, severity, title, description, "
            "technical_details, current_value, baseline_value, threshold_value, deviation_sigma, "
            "failure_probability, time_to_failure_hours, confidence_score, failure_mode, ml_model_version, "
            "recommended_action, kb_article_url, status, acknowledged_at, acknowledged_by, resolved_at, "
            "resolution_notes, suppressed_until, parent_alert_id, related_alerts, tier, proposal_key, "
            "decision_confidence, cooling_until, reason_codes, source"
            ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "?, ?) "
            "ON CONFLICT(alert_id) DO UPDATE SET "
            "timestamp = excluded.timestamp, component_type = excluded.component_type, "
            "component_id = excluded.component_id, alert_type = excluded.alert_type, "
            "severity = excluded.severity, title = excluded.title, description = excluded.description, "
            "technical_details = excluded.technical_details, current_value = excluded.current_value, "
            "baseline_value = excluded.baseline_value, threshold_value = excluded.threshold_value, "
            "deviation_sigma = excluded.deviation_sigma, failure_probability = excluded.failure_probability, "
            "time_to_failure_hours = excluded.time_to_failure_hours, "
            "confidence_score = excluded.confidence_score, failure_mode = excluded.failure_mode, "
            "ml_model_version = excluded.ml_model_version, recommended_action = excluded.recommended_action, "
            "kb_article_url = excluded.kb_article_url, "
            "acknowledged_at = excluded.acknowledged_at, acknowledged_by = excluded.acknowledged_by, "
            "resolved_at = excluded.resolved_at, resolution_notes = excluded.resolution_notes, "
            "parent_alert_id = excluded.parent_alert_id, "
            "related_alerts = excluded.related_alerts, tier = excluded.tier, "
            "proposal_key = excluded.proposal_key, decision_confidence = excluded.decision_confidence, "
            "cooling_until = excluded.cooling_until, reason_codes = excluded.reason_codes, "
            "source = excluded.source, "
            // A raise while the user's suppression runs keeps the alert
            // suppressed until its end; a resolution still closes it.
            "status = CASE WHEN alerts.status = 'suppressed' AND alerts.suppressed_until > ?35 "
            "AND excluded.status IN ('active', 'acknowledged') THEN 'suppressed' ELSE excluded.status END, "
            "suppressed_until = CASE WHEN alerts.status = 'suppressed' AND alerts.suppressed_until > ?35 "
            "AND excluded.status IN ('active', 'acknowledged') THEN alerts.suppressed_until "
            "ELSE excluded.suppressed_until END");
        if (!statement) return Failure("Failed to prepare decision alert upsert");
        auto& s = *statement;
        // Binding stops at the first failure, and the statement then does not run. The numbers
        // must follow the INSERT column list. Parameter 17, failure_mode, has no field in Alert
        // and is stored as empty text.
        const bool bound =
            s.BindText(1, alert.alert_id) && s.BindInt64(2, alert.timestamp) && s.BindText(3, alert.component_type) &&
            s.BindText(4, alert.component_id) && s.BindText(5, AlertTypeToString(alert.alert_type)) &&
            s.BindText(6, AlertSeverityToString(alert.severity)) && s.BindText(7, alert.title) &&
            s.BindText(8, alert.description) && s.BindText(9, alert.technical_details) &&
            BindFigure(s, 10, alert.current_value) && BindFigure(s, 11, alert.baseline_value) &&
            BindFigure(s, 12, alert.threshold_value) && BindFigure(s, 13, alert.deviation_sigma) &&
            BindFigure(s, 14, alert.failure_probability) && BindFigure(s, 15, alert.time_to_failure_hours) &&
            BindFigure(s, 16, alert.confidence_score) && s.BindText(17, "") && s.BindText(18, alert.ml_model_version) &&
            s.BindText(19, alert.recommended_action) && s.BindText(20, alert.kb_article_url) &&
            s.BindText(21, AlertStatusToString(alert.status)) && s.BindInt64(22, alert.acknowledged_at) &&
            s.BindText(23, alert.acknowledged_by) && s.BindInt64(24, alert.resolved_at) &&
            s.BindText(25, alert.resolution_notes) && s.BindInt64(26, alert.suppressed_until) &&
            s.BindText(27, alert.parent_alert_id) && s.BindText(28, Join(alert.related_alerts)) &&
            s.BindText(29, alert.tier.empty() ? std::string("alarm") : alert.tier) &&
            s.BindText(30, alert.proposal_key) && BindFigure(s, 31, alert.decision_confidence) &&
            s.BindInt64(32, alert.cooling_until) && s.BindText(33, Join(alert.reason_codes)) &&
            s.BindText(34, alert.source) &&
            s.BindInt64(35, UnixSecondsNow(*runtime_));
        if (!bound || !s.Execute()) return Failure("Failed to upsert alert");
        // One id means one row inserted or updated, so the count is fixed and the connection's
        // change count is not needed.
        return DbResult{true, "", 0, 1};
      },
      "UpsertDecisionAlert");
  // The observer gets the alert as passed in: during a running suppression it can see status
  // Active while the stored row stays suppressed.
  if (result.success) {
    std::function<void(const AlertRowChange&)> observer;
    {
      // Copying under the lock and calling outside it lets an observer call SetAlertRowObserver
      // itself without waiting on a mutex its own caller holds.
      std::lock_guard hold(alertRowObserverMutex);
      observer = alertRowObserver;
    }
    if (observer) observer(AlertRowChange{false, alert});
  }
  return result;
}

// Closes one alert by id, whatever its status; closing it again replaces its time and notes. An
// unknown id is a success with 0 changes and no report to the observer.
DbResult DbOperationsHandler::ResolveDecisionAlert(const std::string& alertId, const std::string& reasonTag,
                                                   const std::string& notes, std::int64_t coolingUntil,
                                                   double confidence, const std::string& tier,
                                                   std::optional<std::int64_t> resolvedAt) {
  std::function<void(const AlertRowChange&)> observer;
  {
    // Copied before the update because it decides whether the closed row is read back at all. An
    // observer set meanwhile is used from the next call on.
    std::lock_guard hold(alertRowObserverMutex);
    observer = alertRowObserver;
  }
  std::optional<Alert> closed;
  const DbResult result = SafeExecute(
      [&, this] {
        // Notes "Load fell" with tag "alarm_resolved" give "Load fell [alarm_resolved]". Empty
        // notes leave just the bracketed tag, and an empty tag leaves the notes unchanged.
        std::string composed = notes;
        if (!reasonTag.empty()) {
          if (!composed.empty()) composed += " ";
          composed += "[" + reasonTag + "]";
        }
        // Tests whether a time was given, not its value, so an explicit 0 is stored as 0.
        const std::int64_t now = resolvedAt ? *resolvedAt : UnixSecondsNow(*runtime_);
        SQLiteManager& manager = Manager();
        // Held to the change count, so that no other statement's count is read.
        std::lock_guard connection(manager.GetMutex());
        // An empty tier keeps the stored one. The CASE takes the tier three times, as parameters 5
        // to 7, which makes the alert id parameter 8.
        auto statement = manager.CreateStatement(
            "UPDATE alerts "
            "SET status = 'resolved', "
            "resolved_at = ?, "
            "resolution_notes = ?, "
            "cooling_until = ?, "
            "decision_confidence = ?, "
            "tier = CASE WHEN ? IS NULL OR ? = '' THEN tier ELSE ? END "
            "WHERE alert_id = ?");
        if (!statement) return Failure("Failed to prepare resolve alert query");
        auto& s = *statement;
        const bool bound = s.BindInt64(1, now) && s.BindText(2, composed) && s.BindInt64(3, coolingUntil) &&
                           BindFigure(s, 4, confidence) && s.BindText(5, tier) && s.BindText(6, tier) &&
                           s.BindText(7, tier) && s.BindText(8, alertId);
        if (!bound || !s.Execute()) return Failure("Failed to resolve alert");
        const int changed = manager.GetChanges();
        // Read back under the same connection lock as the update. If the read fails, the alert
        // stays closed and the result is still a success; just the report is dropped.
        if (observer && changed > 0) closed = ReadClosedRow(manager, alertId);
        return DbResult{true, "", 0, changed};
      },
      "ResolveDecisionAlert");
  // closed is filled only when an observer was set, so the call needs no check for an empty
  // function.
  if (result.success && closed) observer(AlertRowChange{true, *closed});
  return result;
}

// Closes the open alerts that have a proposal key and whose id is not in keep; suppressed ones
// count as open. Alerts without a proposal key are left alone. An empty keep closes every alert
// that qualifies.
DbResult DbOperationsHandler::ResolveAlertsLeftOpen(const std::vector<std::string>& keep, const std::string& notes,
                                                    std::optional<std::int64_t> resolvedAt) {
  std::function<void(const AlertRowChange&)> observer;
  {
    std::lock_guard hold(alertRowObserverMutex);
    observer = alertRowObserver;
  }
  std::vector<Alert> closed;
  const DbResult result = SafeExecute(
      [&, this] {
        // Taken once, so all alerts closed by this call share one resolution time.
        const std::int64_t now = resolvedAt ? *resolvedAt : UnixSecondsNow(*runtime_);
        SQLiteManager& manager = Manager();
        std::lock_guard connection(manager.GetMutex());
        auto open = manager.CreateStatement(
            "SELECT alert_id, tier FROM alerts WHERE status IN ('active', 'acknowledged', 'suppressed') "
            "AND COALESCE(proposal_key, '') <> ''");
        if (!open || !open->IsValid()) return Failure("Failed to prepare open alerts query");
        // The ids are gathered before any update, because SQLite leaves it undefined whether a
        // running SELECT sees rows changed on the same connection.
        std::vector<std::pair<std::string, std::string>> ids;
        while (open->Step()) {
          std::string id = open->ColumnText(0);
          if (std::find(keep.begin(), keep.end(), id) == keep.end()) ids.emplace_back(std::move(id), open->ColumnText(1));
        }
        // Ends the read before the updates begin.
        open.reset();
        int changed = 0;
        for (const auto& [id, tier] : ids) {
          std::string composed = notes;
          if (!composed.empty()) composed += " ";
          // The stored tier picks the tag, and anything but "early_warning", including an empty
          // tier, counts as an alarm. Notes "Restart" on an early warning become "Restart
          // [warning_resolved]".
          composed += tier == "early_warning" ? "[warning_resolved]" : "[alarm_resolved]";
          // Unlike ResolveDecisionAlert, this leaves tier, cooling_until and decision_confidence
          // as stored.
          auto statement = manager.CreateStatement(
              "UPDATE alerts SET status = 'resolved', resolved_at = ?, resolution_notes = ? WHERE alert_id = ?");
          if (!statement) return Failure("Failed to prepare resolve alert query");
          if (!statement->BindInt64(1, now) || !statement->BindText(2, composed) || !statement->BindText(3, id) ||
              !statement->Execute()) {
            // The first failure ends the loop. This method does not itself undo the alerts already
            // closed, and the failure result reports 0 changes.
            return Failure("Failed to resolve alert");
          }
          changed += manager.GetChanges();
          if (observer) {
            if (std::optional<Alert> row = ReadClosedRow(manager, id)) closed.push_back(std::move(*row));
          }
        }
        return DbResult{true, "", 0, changed};
      },
      "ResolveAlertsLeftOpen");
  // Does not depend on success: alerts closed before a failure are still reported, in the order
  // they were closed.
  if (observer) {
    for (const Alert& row : closed) observer(AlertRowChange{true, row});
  }
  return result;
}

// Stores the status text as given, without checking it against kStatusTexts. Another text would
// read back as Active, yet QueryActiveAlerts would not list the row, so callers need to pass one
// of the known texts. Times and notes stay as they were, and the observer is not told.
DbResult DbOperationsHandler::UpdateAlertStatus(const std::string& alertId, const std::string& status) {
  return SafeExecute(
      [&, this] {
        SQLiteManager& manager = Manager();
        std::lock_guard connection(manager.GetMutex());
        auto statement = manager.CreateStatement("UPDATE alerts SET status = ? WHERE alert_id = ?");
        if (!statement) return Failure("Failed to prepare update statement");
        if (!statement->BindText(1, status) || !statement->BindText(2, alertId) || !statement->Execute()) {
          return Failure("Failed to update alert status");
        }
        // An id that matches no row is still a success, with 0 changes.
        return DbResult{true, "", 0, manager.GetChanges()};
      },
      "UpdateAlertStatus");
}

// Removes the alert and its captured processes under one hold of the connection lock. An alert
// without captured processes is no special case, since a DELETE that matches nothing succeeds. The
// observer is not told.
DbResult DbOperationsHandler::DeleteAlert(const std::string& alertId) {
  return SafeExecute(
      [&, this] {
        SQLiteManager& manager = Manager();
        std::lock_guard connection(manager.GetMutex());
        // The processes captured for the alert go with it: nothing else
        // reads them once the alert is gone, and nothing would remove them.
        // Taken first, so a failure leaves the alert and its list together.
        auto processes = manager.CreateStatement("DELETE FROM alert_processes WHERE alert_id = ?");
        if (!processes) return Failure("Failed to prepare delete alert processes statement");
        if (!processes->BindText(1, alertId) || !processes->Execute()) {
          return Failure("Failed to delete alert processes");
        }
        auto statement = manager.CreateStatement("DELETE FROM alerts WHERE alert_id = ?");
        if (!statement) return Failure("Failed to prepare delete alert statement");
        if (!statement->BindText(1, alertId) || !statement->Execute()) return Failure("Failed to delete alert");
        // The change count covers the latest statement, so it is 1 or 0 for the alert itself and
        // leaves out the process rows deleted before it.
        return DbResult{true, "", 0, manager.GetChanges()};
      },
      "DeleteAlert");
}

// Hides the alert from QueryActiveAlerts until the given Unix second; a time already past lets it
// show again at once. Raises through UpsertDecisionAlert respect the end time, while either
// resolve method closes the alert early. The observer is not told.
DbResult DbOperationsHandler::SuppressAlert(const std::string& alertId, std::int64_t until) {
  return SafeExecute(
      [&, this] {
        SQLiteManager& manager = Manager();
        std::lock_guard connection(manager.GetMutex());
        auto statement =
            manager.CreateStatement("UPDATE alerts SET status = 'suppressed', suppressed_until = ? WHERE alert_id = ?");
        if (!statement) return Failure("Failed to prepare suppress alert statement");
        if (!statement->BindInt64(1, until) || !statement->BindText(2, alertId) || !statement->Execute()) {
          return Failure("Failed to suppress alert");
        }
        return DbResult{true, "", 0, manager.GetChanges()};
      },
      "SuppressAlert");
}

}  // namespace Brenmoor::Database
