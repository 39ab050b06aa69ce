#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

namespace Brenmoor::Database {
class DbOperationsHandler;
}

namespace Brenmoor::CHE {

// The five models' confidences in percent (0..100), named after the columns
// of che_confidence_scores.
struct ConfidenceSignals {
  double lstm_confidence = 0.0;
  double neural_confidence = 0.0;
  double pattern_confidence = 0.0;
  double statistical_confidence = 0.0;
  double context_confidence = 0.0;
};

struct ConfidenceResult {
  ConfidenceSignals signals;
  double score = 0.0;  // 0..100
  std::int32_t signal_count = 0;  // signals above 0
  bool alert = false;  // score at or above the alert threshold
  std::string level;
  std::string description;
};

struct ConfidenceStatistics {
  double ml_confidence = 0.0;  // no running figure is kept: always 0
  double alert_threshold = 0.0;
};

// One weighted confidence score from the five model confidences, with its
// band label, a sentence and whether it calls for an alert.
class ConfidenceCalculator {
 public:
  ConfidenceCalculator();

  // A signal that is not a finite number counts as no signal (0).
  ConfidenceResult Calculate(const ConfidenceSignals& signals);
  ConfidenceStatistics GetStatistics();
  // Kept for the engine; the calculator does no database work.
  void SetDbHandler(Database::DbOperationsHandler* handler) { db_handler_ = handler; }

 private:
  Database::DbOperationsHandler* db_handler_ = nullptr;
  std::array<double, 5> weights;  // in signal order, summing to 1
  double alert_threshold = 75.0;
  std::mutex mutex_;
};

}  // namespace Brenmoor::CHE
