#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Brenmoor::Database {

// Stored in the alerts table as text; unknown texts read as the first entry.
enum class AlertType { Threshold = 0, Anomaly = 1, Prediction = 2, Degradation = 3 };
enum class AlertSeverity { Info = 0, Warning = 1, Critical = 2, Emergency = 3 };
enum class AlertStatus { Active = 0, Acknowledged = 1, Resolved = 2, Suppressed = 3 };

std::string AlertTypeToString(AlertType type);
std::string AlertSeverityToString(AlertSeverity severity);
std::string AlertStatusToString(AlertStatus status);
// Exact, case-sensitive match; anything else gives code 0.
AlertType AlertTypeFromString(const std::string& text);
AlertSeverity AlertSeverityFromString(const std::string& text);
AlertStatus AlertStatusFromString(const std::string& text);

// One row of the alerts table plus the presentation texts the list view
// derives from the stored description.
struct Alert {
  std::string alert_id;
  std::int64_t timestamp = 0;  // Unix seconds
  std::string component_type;
  std::string component_id;
  AlertType alert_type = AlertType::Threshold;
  AlertSeverity severity = AlertSeverity::Info;
  std::string title;
  std::string description;
  std::string technical_details;
  double current_value = 0.0;
  double baseline_value = 0.0;
  double threshold_value = 0.0;
  double deviation_sigma = 0.0;
  double failure_probability = 0.0;
  double time_to_failure_hours = 0.0;
  double confidence_score = 0.0;
  std::string ml_model_version;
  std::string why_important;  // no column
  std::string how_to_fix;     // no column
  std::string recommended_action;
  std::string kb_article_url;
  std::vector<std::string> system_links;    // no column
  std::vector<std::string> external_links;  // no column
  std::string tier = "alarm";
  std::string proposal_key;
  double decision_confidence = 0.0;
  std::int64_t cooling_until = 0;  // Unix seconds
  std::vector<std::string> reason_codes;
  std::string source;
  AlertStatus status = AlertStatus::Active;
  std::int64_t acknowledged_at = 0;
  std::string acknowledged_by;
  std::int64_t resolved_at = 0;  // Unix seconds
  std::string resolution_notes;
  std::int64_t suppressed_until = 0;
  std::string parent_alert_id;
  std::vector<std::string> related_alerts;
};

// One change the alert store made to a row, as its observer sees it.
struct AlertRowChange {
  // False: the row was written (raised, escalated, updated); true: closed.
  bool resolved = false;
  // Written: the row as it was given. Closed: the stored row's id,
  // component, title, severity, tier, status, resolution time and notes.
  Alert row;
};

}  // namespace Brenmoor::Database
