/*
 * Writes learned baselines, learning progress and detected states as database rows, and offers a
 * way to queue a write that first needs preparing. Each row writer creates one statement, binds
 * the values by position and returns whether it executed. Floating-point figures pass through one
 * rounding to six significant digits, whether they end up in a bound column or in the JSON text.
 * QueueTwoStepWrite runs such work on the database writer in two jobs, the first preparing and the
 * second writing.
 */
#include "Core/che/che_learning_rows.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <sstream>

#include "Core/database/db_operations_handler.h"
#include "Core/database/sqlite_manager.h"

namespace Brenmoor::CHE {
namespace {

// JSON has no form for NaN or infinity, which a stream would print as words such as nan or inf.
double Finite(double value) { return std::isfinite(value) ? value : 0.0; }

}  // namespace

std::string BaselineRangeJson(double mean, double stdDev, double minValue, double maxValue) {
  std::ostringstream text;
  text << "{\"mean\":" << Finite(mean) << ",\"std\":" << Finite(stdDev) << ",\"min\":" << Finite(minValue)
       << ",\"max\":" << Finite(maxValue) << "}";
  return text.str();
}

double SixSignificantDigits(double value) {
  if (!std::isfinite(value)) return value;
  // The general form with six digits is what a default stream prints; both
  // conversions ignore the locale.
  char text[32];
  // Six digits in the general form take at most 13 characters, as in -1.23457e-308, so 32 leave
  // room.
  const auto written = std::to_chars(text, text + sizeof(text), value, std::chars_format::general, 6);
  if (written.ec != std::errc()) return value;
  double rounded = value;
  // from_chars leaves its target alone when it fails, so rounded starts out as value and falls
  // back to it.
  std::from_chars(text, written.ptr, rounded);
  return rounded;
}

double LearnedBaselineConfidence(std::int64_t count) {
  return count <= 1000 ? static_cast<double>(count) / 1000.0 : 0.9;
}

bool WriteLearnedBaselineRow(Database::SQLiteManager& db, const LearnedBaselineRow& row) {
  // The machine id is a literal in the SQL, so parameter 1 is the second column, context_hash.
  auto statement = db.CreateStatement(
      "INSERT OR REPLACE INTO che_learned_baselines (machine_id, context_hash, component_type, samples_collected, "
      "confidence_score, cpu_range_json) VALUES ('local', ?, ?, ?, ?, ?)");
  if (!statement) return false;
  statement->BindText(1, row.context);
  statement->BindText(2, row.name);
  statement->BindInt64(3, row.count);
  // With 250 samples the confidence stored is 0.25.
  statement->BindDouble(4, SixSignificantDigits(LearnedBaselineConfidence(row.count)));
  statement->BindText(5, BaselineRangeJson(row.mean, row.stdDev, row.minValue, row.maxValue));
  return statement->Execute();
}

bool WriteLearningProgressRow(Database::SQLiteManager& db, const LearningProgressRow& row) {
  auto statement = db.CreateStatement(
      "INSERT OR REPLACE INTO che_learning_progress (phase_number, phase_name, samples_collected, samples_required, "
      "progress_percentage, started_at, updated_at, last_lstm_training_sample) VALUES (?, ?, ?, ?, ?, "
      "datetime('now'), datetime('now'), ?)");
  if (!statement) return false;
  // Without a positive requirement there is nothing to divide by and the progress is 0. The result
  // has no upper cap: 250 of 1000 samples give 25, and 1500 of 1000 give 150.
  const double percent = row.requiredSamples > 0 ? static_cast<double>(row.totalSamples) /
                                                       static_cast<double>(row.requiredSamples) * 100.0
                                                 : 0.0;
  statement->BindInt(1, row.phase);
  statement->BindText(2, row.phaseName);
  statement->BindInt64(3, row.totalSamples);
  statement->BindInt64(4, row.requiredSamples);
  statement->BindDouble(5, SixSignificantDigits(percent));
  // Both times are SQL expressions and take no parameter, so the last column is parameter 6.
  statement->BindInt64(6, row.lastLstmTrainingSample);
  return statement->Execute();
}

bool WriteStateHistoryRow(Database::SQLiteManager& db, const std::string& stateName, double confidence) {
  auto statement = db.CreateStatement(
      "INSERT INTO che_state_history (detected_state, confidence, cpu_usage, gpu_usage, memory_usage, disk_io_rate) "
      "VALUES (?, ?, 0, 0, 0, 0)");
  if (!statement) return false;
  statement->BindText(1, stateName);
  // SixSignificantDigits hands NaN and infinity back unchanged, so Finite turns them into 0 first.
  statement->BindDouble(2, SixSignificantDigits(Finite(confidence)));
  return statement->Execute();
}

bool QueueTwoStepWrite(Database::DbOperationsHandler& db,
                       std::function<std::function<void(Database::SQLiteManager&)>()> build) {
  // Both jobs keep this bare pointer, so the handler must outlive them.
  Database::DbOperationsHandler* handler = &db;
  return db.QueueWriteOperation(
      [handler, build = std::move(build)] {
        std::function<void(Database::SQLiteManager&)> work;
        try {
          work = build();
        } catch (...) {
          return;
        }
        // An empty function means there is nothing to write, and no second job is queued.
        if (!work) return;
        handler->QueueWriteOperation(
            [handler, work = std::move(work)] {
              try {
                work(handler->Manager());
              } catch (...) {
              }
            },
            "CHE");
      },
      "Unknown");
}

}  // namespace Brenmoor::CHE
