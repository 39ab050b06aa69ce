/*
 * Reads and writes the seasonal temperature baselines and the single cloud statistics row. Each
 * operation wraps its SQL in a lambda, hands it to DbOperationsHandler::SafeExecute under its own
 * name and returns the result. The baseline write replaces a row's values, while the two counter
 * writes add to what is stored. The tables must already exist, as the schema code creates them.
 */
#include "Core/database/che_support_rows.h"

#include "Core/database/sqlite_manager.h"

namespace Brenmoor::Database {
namespace {

// The note goes into the error field even on success ("loaded", "initialized", "ok"), so callers
// have to test success and not whether error is empty.
DbResult Succeeded(const std::string& note, int rows) {
  DbResult result;
  result.success = true;
  result.error = note;
  result.rows_affected = rows;
  return result;
}

// success is not set here, so this relies on a new DbResult starting out as unsuccessful.
DbResult Failed(const std::string& error) {
  DbResult result;
  result.error = error;
  return result;
}

// Both increment statements append their VALUES to this text, so each must supply nine values in
// this order. The trailing space keeps the two parts from running together.
constexpr const char* kCloudStatsColumns =
    "INSERT INTO che_cloud_stats (id, advice_success, advice_failure, advice_cache_hits, advice_total_ms, "
    "rollup_flushes, rollup_states, rollup_samples, updated_at) ";

}  // namespace

DbResult LoadSeasonalBaselines(DbOperationsHandler& db, std::vector<SeasonalBaselineRow>& rows) {
  // Clearing first means a failed prepare leaves the caller with an empty list, not with rows from
  // an earlier load.
  rows.clear();
  return db.SafeExecute(
      [&db, &rows] {
        // There is no ORDER BY, so callers cannot count on any order of the rows.
        auto statement = db.Manager().CreateStatement(
            "SELECT component_type, hour_of_day, load_band, mean_temp, sample_count, last_updated FROM "
            "che_seasonal_temp_baselines");
        if (!statement) return Failed("prepare failed");
        int count = 0;
        while (statement->Step()) {
          SeasonalBaselineRow row;
          // Column positions count from 0 and follow the SELECT list, whereas bind positions count
          // from 1.
          row.component_type = statement->ColumnText(0);
          row.hour_of_day = statement->ColumnInt(1);
          row.load_band = statement->ColumnInt(2);
          row.mean_temp = statement->ColumnDouble(3);
          row.sample_count = statement->ColumnInt(4);
          row.last_updated = statement->ColumnInt64(5);
          rows.push_back(std::move(row));
          ++count;
        }
        // An empty table is a success with a count of 0.
        return Succeeded("", count);
      },
      "LoadSeasonalBaselines");
}

DbResult UpsertSeasonalBaseline(DbOperationsHandler& db, const SeasonalBaselineRow& row) {
  return db.SafeExecute(
      [&db, &row] {
        // The new mean and count overwrite the stored ones, so the caller must pass the complete
        // figures: a stored 60.0 over 10 samples followed by a call with 61.0 and 11 leaves 61.0
        // and 11. row.last_updated is not used; the database clock sets the time.
        auto statement = db.Manager().CreateStatement(
            "INSERT INTO che_seasonal_temp_baselines (component_type, hour_of_day, load_band, mean_temp, "
            "sample_count, last_updated) VALUES (?, ?, ?, ?, ?, strftime('%s','now')) "
            "ON CONFLICT(component_type, hour_of_day, load_band) DO UPDATE SET "
            "mean_temp = excluded.mean_temp, sample_count = excluded.sample_count, "
            "last_updated = excluded.last_updated");
        if (!statement) return Failed("prepare failed");
        statement->BindText(1, row.component_type);
        statement->BindInt(2, row.hour_of_day);
        statement->BindInt(3, row.load_band);
        statement->BindDouble(4, row.mean_temp);
        statement->BindInt(5, row.sample_count);
        if (!statement->Execute()) return Failed("execute failed");
        return Succeeded("", 1);
      },
      "UpsertSeasonalBaseline");
}

DbResult LoadCheCloudStats(DbOperationsHandler& db, CheCloudStatsRow& stats) {
  return db.SafeExecute(
      [&db, &stats] {
        SQLiteManager& manager = db.Manager();
        auto statement = manager.CreateStatement(
            "SELECT advice_success, advice_failure, advice_cache_hits, advice_total_ms, rollup_flushes, "
            "rollup_states, rollup_samples, COALESCE(updated_at, strftime('%s','now')) FROM che_cloud_stats "
            "WHERE id=1");
        // A failed prepare and a missing row both fall through to the seeding below.
        if (statement && statement->Step()) {
          // The pointers stand in the order of the SELECT list. A new counter has to be added to
          // both at the same place, and the 8 raised with them.
          std::int64_t* fields[] = {&stats.advice_success, &stats.advice_failure, &stats.advice_cache_hits,
                                    &stats.advice_total_ms, &stats.rollup_flushes, &stats.rollup_states,
                                    &stats.rollup_samples, &stats.updated_at};
          for (int i = 0; i < 8; ++i) *fields[i] = statement->ColumnInt64(i);
          return Succeeded("loaded", 0);
        }
        // This releases the read statement before the write to the same table.
        statement.reset();
        if (auto seed = manager.CreateStatement(
                "INSERT OR IGNORE INTO che_cloud_stats (id, advice_success, advice_failure, advice_cache_hits, "
                "advice_total_ms, rollup_flushes, rollup_states, rollup_samples, updated_at) "
                "VALUES (1,0,0,0,0,0,0,0,strftime('%s','now'))")) {
          seed->Execute();
        }
        // The caller gets the defaults of the struct, not values read back from the new row.
        stats = CheCloudStatsRow{};
        return Succeeded("initialized", 0);
      },
      "LoadCheCloudStats");
}

DbResult UpsertCheCloudStatsIncrement(DbOperationsHandler& db, bool success, std::int32_t latencyMs, bool cacheHit) {
  return db.SafeExecute(
      [&db, success, latencyMs, cacheHit] {
        // In DO UPDATE a bare column is the stored value and excluded the one just offered. With 4
        // successes and 900 ms stored, a successful call of 120 ms leaves 5 and 1020. The rollup
        // counters are not named in the update and stay as they are.
        auto statement = db.Manager().CreateStatement(
            std::string(kCloudStatsColumns) +
            "VALUES (1, ?, ?, ?, ?, 0, 0, 0, strftime('%s','now')) ON CONFLICT(id) DO UPDATE SET "
            "advice_success = advice_success + excluded.advice_success, "
            "advice_failure = advice_failure + excluded.advice_failure, "
            "advice_cache_hits = advice_cache_hits + excluded.advice_cache_hits, "
            "advice_total_ms = advice_total_ms + excluded.advice_total_ms, "
            "updated_at = strftime('%s','now')");
        if (statement) {
          // Exactly one of success and failure grows per call, so their sum is the number of
          // calls. A cache hit is counted on top of that, not in place of it.
          statement->BindInt(1, success ? 1 : 0);
          statement->BindInt(2, success ? 0 : 1);
          statement->BindInt(3, cacheHit ? 1 : 0);
          // A latency below 1 adds nothing, so a negative value such as -1 cannot lower the total.
          statement->BindInt(4, latencyMs >= 1 ? latencyMs : 0);
          statement->Execute();
        }
        return Succeeded("ok", 0);
      },
      "UpsertCheCloudStatsIncrement");
}

DbResult UpsertCheRollupIncrement(DbOperationsHandler& db, std::int32_t states, std::int32_t samples) {
  return db.SafeExecute(
      [&db, states, samples] {
        // The literal 1 counts the call itself as one flush, even when both amounts are 0. Stored
        // values of 2 flushes, 10 states and 50 samples become 3, 13 and 70 after a call with 3
        // and 20.
        auto statement = db.Manager().CreateStatement(
            std::string(kCloudStatsColumns) +
            "VALUES (1, 0, 0, 0, 0, 1, ?, ?, strftime('%s','now')) ON CONFLICT(id) DO UPDATE SET "
            "rollup_flushes = rollup_flushes + excluded.rollup_flushes, "
            "rollup_states = rollup_states + excluded.rollup_states, "
            "rollup_samples = rollup_samples + excluded.rollup_samples, "
            "updated_at = strftime('%s','now')");
        if (statement) {
          // Negative amounts become 0, which keeps the totals from ever going down.
          statement->BindInt(1, states >= 1 ? states : 0);
          statement->BindInt(2, samples >= 1 ? samples : 0);
          statement->Execute();
        }
        return Succeeded("ok", 0);
      },
      "UpsertCheRollupIncrement");
}

}  // namespace Brenmoor::Database
