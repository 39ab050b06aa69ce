#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/database/db_operations_handler.h"

namespace Brenmoor::Database {

// One row of che_seasonal_temp_baselines: the running mean temperature of a
// component at one hour of the day and one load band.
struct SeasonalBaselineRow {
  std::string component_type;
  std::int32_t hour_of_day = 0;
  std::int32_t load_band = 0;
  double mean_temp = 0.0;
  std::int32_t sample_count = 0;
  // Read from the table; the database clock sets it on every write.
  std::int64_t last_updated = 0;
};

// The single row of che_cloud_stats.
struct CheCloudStatsRow {
  std::int64_t advice_success = 0;
  std::int64_t advice_failure = 0;
  std::int64_t advice_cache_hits = 0;
  std::int64_t advice_total_ms = 0;
  std::int64_t rollup_flushes = 0;
  std::int64_t rollup_states = 0;
  std::int64_t rollup_samples = 0;
  std::int64_t updated_at = 0;
};

// The engine's support rows, each run through the facade's SafeExecute on
// the caller's thread. The facade forwards its methods of the same names
// here.

// Empties `rows`, then reads every seasonal baseline.
DbResult LoadSeasonalBaselines(DbOperationsHandler& db, std::vector<SeasonalBaselineRow>& rows);
DbResult UpsertSeasonalBaseline(DbOperationsHandler& db, const SeasonalBaselineRow& row);
// Reads row 1 ("loaded"), or re-creates it with zero counters and answers a
// zeroed record ("initialized").
DbResult LoadCheCloudStats(DbOperationsHandler& db, CheCloudStatsRow& stats);
// Adds one advice request to row 1 in one statement, so concurrent callers
// lose no count; a latency below 1 adds nothing to the total.
DbResult UpsertCheCloudStatsIncrement(DbOperationsHandler& db, bool success, std::int32_t latencyMs, bool cacheHit);
// Adds one flush and the positive state and sample counts to row 1.
DbResult UpsertCheRollupIncrement(DbOperationsHandler& db, std::int32_t states, std::int32_t samples);

}  // namespace Brenmoor::Database
