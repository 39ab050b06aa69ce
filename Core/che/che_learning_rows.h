#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Brenmoor::Database {
class DbOperationsHandler;
class SQLiteManager;
}  // namespace Brenmoor::Database

namespace Brenmoor::CHE {

// What a che_learned_baselines row keeps of one contextual baseline.
struct LearnedBaselineRow {
  std::string name;     // component type + "_" + metric name
  std::string context;  // upper-case system-state name
  std::int64_t count = 0;
  double mean = 0.0;
  double stdDev = 0.0;
  double minValue = 0.0;
  double maxValue = 0.0;
};

// {"mean":..,"std":..,"min":..,"max":..} with numbers in the default
// stream form (six significant digits); a value that is not finite is
// written as 0 so the text stays readable.
std::string BaselineRangeJson(double mean, double stdDev, double minValue, double maxValue);

// `value` as the default stream form writes it: six significant digits
// (12.3456789 gives 12.3457). The learning rows store their figures so; no
// reader needs more, and a row then says what the log lines say. Values that
// are not finite come back unchanged.
double SixSignificantDigits(double value);

// count / 1000 up to 1000 samples, 0.9 above.
double LearnedBaselineConfidence(std::int64_t count);

// The learning-progress row of one phase.
struct LearningProgressRow {
  int phase = 0;
  std::string phaseName;
  std::int64_t totalSamples = 0;
  std::int64_t requiredSamples = 0;
  std::int64_t lastLstmTrainingSample = 0;
};

// Single statements with bound values; false when the statement failed
// (the connection manager logs why).
bool WriteLearnedBaselineRow(Database::SQLiteManager& db, const LearnedBaselineRow& row);
bool WriteLearningProgressRow(Database::SQLiteManager& db, const LearningProgressRow& row);
bool WriteStateHistoryRow(Database::SQLiteManager& db, const std::string& stateName, double confidence);

// Queues `build` on the writer thread (caller "Unknown"); when it runs, it
// answers the statement work, which is queued behind it (caller "CHE"), so
// a row lands two turns of the writer after it was asked for. What `build`
// throws is swallowed. False when the writer refused the first job.
bool QueueTwoStepWrite(Database::DbOperationsHandler& db,
                       std::function<std::function<void(Database::SQLiteManager&)>()> build);

}  // namespace Brenmoor::CHE
