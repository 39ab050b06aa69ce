#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Brenmoor::Database {
class SQLiteManager;
}

namespace Brenmoor::CHE {

// The four numbers of a stored range text.
struct RangeValues {
  double mean = 0.0;
  double stdDev = 0.0;
  double minValue = 0.0;
  double maxValue = 0.0;
};

// Reads "mean", "std", "min" and "max" from a range text; a missing member
// reads as 0. Nothing when a member holds no number, a number out of range
// or a value that is not finite.
std::optional<RangeValues> ParseRangeJson(const std::string& text);

// One stored learned baseline, keyed as the contextual baselines are:
// component type + "_" + context.
struct StoredBaseline {
  std::string key;
  RangeValues range;
  std::int32_t count = 0;
};

struct StoredBaselines {
  std::vector<StoredBaseline> rows;
  int skipped = 0;  // rows whose range text could not be read
};

// Every learned-baseline row with a range text; rows that cannot be read
// are counted and left out.
StoredBaselines LoadStoredBaselines(Database::SQLiteManager& db);

// One stored behaviour signature, keyed "process_" + process name.
struct StoredSignature {
  std::string key;
  double avgCpu = 0.0;
  double avgMemoryMb = 0.0;
  double avgIoMbps = 0.0;
  double trustScore = 0.0;
  std::int32_t executions = 0;
};
std::vector<StoredSignature> LoadStoredSignatures(Database::SQLiteManager& db);

// The newest learning-progress row whose phase is one of the five phases.
struct StoredProgress {
  int phase = 0;
  std::int64_t totalSamples = 0;
  std::optional<std::int64_t> lastLstmTrainingSample;
};
std::optional<StoredProgress> LoadStoredProgress(Database::SQLiteManager& db);

// Rows of a query that answers rows; 0 when it cannot be prepared.
std::int64_t CountQueryRows(Database::SQLiteManager& db, const std::string& sql);
// The first column of the first row as a 64-bit number; nothing without a row.
std::optional<std::int64_t> QueryInt64(Database::SQLiteManager& db, const std::string& sql);
// detected_state of the newest state-history row; nothing without a row.
std::optional<std::string> LoadLastKnownState(Database::SQLiteManager& db);

// Whether the newest state-history row is more than a day older than
// `nowUnixSeconds`, or the table is empty. False without a connection.
bool RetentionDue(Database::SQLiteManager& db, std::int64_t nowUnixSeconds);

// Prunes the engine's tables: old state history, old unconfirmed
// anomalies, all but the 100 best temporal patterns, old untrusted
// signatures, feedback rows older than 90 days or beyond the newest 10000,
// and alert-pipeline rows older than `pipelineHours` (kept when it is 0 or
// below).
void RunRetention(Database::SQLiteManager& db, int pipelineHours);

}  // namespace Brenmoor::CHE
