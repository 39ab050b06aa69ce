/*
 * Turns rows of the SQLite learning tables into plain structs and deletes rows that have outlived
 * their use. The loaders share one shape: prepare a query on the caller's database, step through
 * it and copy columns by position, so the column numbers must follow the order of the SELECT list.
 * A query that cannot be prepared gives an empty or zero result instead of an error. Nothing is
 * kept between calls. RetentionDue only answers whether pruning is due; calling RunRetention is
 * left to the caller.
 */
#include "Core/che/che_learning_restore.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "Core/database/sqlite_manager.h"

namespace Brenmoor::CHE {
namespace {

// The number after `marker`, 0 when the marker is absent; nothing when the
// marker is followed by no number or by one the double range cannot hold.
std::optional<double> NumberAfter(const std::string& text, const std::string& marker) {
  // The marker is matched as exact text, quotes and colon included, and the first match wins; this
  // is a text search, not a JSON parse.
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return 0.0;
  const char* start = text.c_str() + at + marker.size();
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so an old ERANGE would otherwise be
  // taken for this number's.
  errno = 0;
  const double value = std::strtod(start, &end);
  if (end == start) return std::nullopt;
  // ERANGE is also raised for numbers too small to represent; the HUGE_VAL test rejects overflow
  // alone, so a tiny value still passes.
  if (errno == ERANGE && std::abs(value) == HUGE_VAL) return std::nullopt;
  // strtod also accepts the words "inf" and "nan" without a range error, so they are stopped here.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

// From {"mean":12.5,"std":2} this gives mean 12.5, deviation 2 and 0 for both bounds, while
// "mean":null rejects the whole text.
std::optional<RangeValues> ParseRangeJson(const std::string& text) {
  auto mean = NumberAfter(text, "\"mean\":");
  auto sd = NumberAfter(text, "\"std\":");
  auto min = NumberAfter(text, "\"min\":");
  auto max = NumberAfter(text, "\"max\":");
  if (!mean || !sd || !min || !max) return std::nullopt;
  return RangeValues{*mean, *sd, *min, *max};
}

StoredBaselines LoadStoredBaselines(Database::SQLiteManager& db) {
  StoredBaselines stored;
  auto statement = db.CreateStatement(
      "SELECT machine_id, context_hash, component_type, cpu_range_json, gpu_range_json, memory_range_json, "
      "samples_collected, confidence_score FROM che_learned_baselines");
  if (!statement) return stored;
  while (statement->Step()) {
    // A row without a CPU range is passed over without being counted in `skipped`.
    if (statement->IsNull(3)) continue;
    auto range = ParseRangeJson(statement->ColumnText(3));
    const std::int64_t count = statement->ColumnInt64(6);
    // The upper limit on the count keeps the cast to 32 bits below from changing its value.
    if (!range || range->stdDev < 0 || count < 0 || count > INT32_MAX) {
      ++stored.skipped;
      continue;
    }
    // Component "cpu" with context "a1" gets the key "cpu_a1".
    stored.rows.push_back(StoredBaseline{statement->ColumnText(2) + "_" + statement->ColumnText(1), *range,
                                         static_cast<std::int32_t>(count)});
  }
  return stored;
}

std::vector<StoredSignature> LoadStoredSignatures(Database::SQLiteManager& db) {
  std::vector<StoredSignature> signatures;
  auto statement = db.CreateStatement(
      "SELECT process_name, avg_cpu_usage, avg_memory_mb, avg_io_mbps, category, trust_score, execution_count FROM "
      "che_behavioral_signatures");
  if (!statement) return signatures;
  while (statement->Step()) {
    signatures.push_back(StoredSignature{"process_" + statement->ColumnText(0), statement->ColumnDouble(1),
                                         statement->ColumnDouble(2), statement->ColumnDouble(3),
                                         statement->ColumnDouble(5), statement->ColumnInt(6)});
  }
  return signatures;
}

std::optional<StoredProgress> LoadStoredProgress(Database::SQLiteManager& db) {
  // A phase number outside the five phases would index past the phase
  // tables; such rows are passed over.
  auto statement = db.CreateStatement(
      "SELECT phase_number, samples_collected, last_lstm_training_sample FROM che_learning_progress "
      "WHERE phase_number BETWEEN 0 AND 4 ORDER BY updated_at DESC, phase_number DESC LIMIT 1");
  // The newest update wins, and among equal times the higher phase, so at most one row is read.
  if (!statement || !statement->Step()) return std::nullopt;
  StoredProgress progress;
  progress.phase = statement->ColumnInt(0);
  progress.totalSamples = std::max<std::int64_t>(0, statement->ColumnInt64(1));
  // A null stays an empty optional, which keeps "no training recorded" apart from training at
  // sample 0.
  if (!statement->IsNull(2)) progress.lastLstmTrainingSample = statement->ColumnInt64(2);
  return progress;
}

// Counts by stepping through the result, so a SELECT COUNT(*) would give 1, not the number it
// selects.
std::int64_t CountQueryRows(Database::SQLiteManager& db, const std::string& sql) {
  auto statement = db.CreateStatement(sql);
  std::int64_t rows = 0;
  if (!statement) return rows;
  while (statement->Step()) ++rows;
  return rows;
}

std::optional<std::int64_t> QueryInt64(Database::SQLiteManager& db, const std::string& sql) {
  auto statement = db.CreateStatement(sql);
  if (!statement || !statement->Step()) return std::nullopt;
  return statement->ColumnInt64(0);
}

std::optional<std::string> LoadLastKnownState(Database::SQLiteManager& db) {
  auto statement = db.CreateStatement(
      "SELECT detected_state, confidence, state_duration_seconds FROM che_state_history ORDER BY timestamp DESC "
      "LIMIT 10");
  if (!statement || !statement->Step()) return std::nullopt;
  return statement->ColumnText(0);
}

bool RetentionDue(Database::SQLiteManager& db, std::int64_t nowUnixSeconds) {
  // MAX answers one row even for an empty table, so an empty history passes the check below and
  // counts as due through a timestamp of 0.
  auto newest = QueryInt64(db, "SELECT MAX(timestamp) FROM che_state_history");
  if (!newest) return false;
  // The limit is strict: a newest row exactly 86400 seconds old is not yet due, one of 86401 is.
  return nowUnixSeconds - *newest > 86400;
}

void RunRetention(Database::SQLiteManager& db, int pipelineHours) {
  db.ExecuteSQL("DELETE FROM che_state_history WHERE timestamp < strftime('%s', 'now', '-30 days')");
  // In SQL, NULL != 'confirmed' is not true, so anomalies without feedback need the separate IS
  // NULL test to be deleted.
  db.ExecuteSQL(
      "DELETE FROM che_anomaly_memory WHERE timestamp < strftime('%s', 'now', '-90 days') AND (user_feedback IS NULL "
      "OR user_feedback != 'confirmed')");
  db.ExecuteSQL(
      "DELETE FROM che_temporal_patterns WHERE pattern_id NOT IN (SELECT pattern_id FROM che_temporal_patterns ORDER "
      "BY confidence_score DESC, last_matched DESC LIMIT 100)");
  // Both conditions must hold: a signature with trust 0.8 or more stays however long ago it was
  // seen.
  db.ExecuteSQL(
      "DELETE FROM che_behavioral_signatures WHERE last_seen < strftime('%s', 'now', '-60 days') AND trust_score < "
      "0.8");
  // The user's feedback and the outcomes learnt from it: as long as the
  // unconfirmed anomalies, and never more than the newest 10000 rows.
  db.ExecuteSQL("DELETE FROM feedback_learning WHERE timestamp < strftime('%s', 'now', '-90 days')");
  db.ExecuteSQL(
      "DELETE FROM feedback_learning WHERE rowid NOT IN (SELECT rowid FROM feedback_learning ORDER BY timestamp "
      "DESC, rowid DESC LIMIT 10000)");
  if (pipelineHours > 0) {
    // The bound hours are joined into the date modifier, so 24 becomes '-24 hours'.
    auto statement = db.CreateStatement(
        "DELETE FROM che_alert_pipeline WHERE timestamp < strftime('%s','now','-' || ? || ' hours')");
    if (statement) {
      statement->BindInt(1, pipelineHours);
      statement->Execute();
    }
  }
}

}  // namespace Brenmoor::CHE
