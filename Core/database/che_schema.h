#pragma once

#include <string>

namespace Brenmoor::Database::CHE {

// The tables of the health engine in the service database, their indexes and
// their seed rows. Every statement is idempotent, so the same pass creates a
// new database and brings one from an earlier build up to date. It runs
// inside the core schema's transaction (DatabaseSchema::CreateAllTables) on
// the process-wide connection; nothing else calls it.
class CHESchema {
 public:
  // Every engine table, the enhancement tables, the seed rows and the engine
  // indexes; false at the first failure (the caller then rolls back).
  static bool CreateAllCHETables();

  static bool CreateAnomalyTables();
  static bool CreateStateTables();
  static bool CreatePatternTables();
  static bool CreateLearningTables();
  // che_cloud_stats and its single row; an existing row keeps its counters.
  static bool CreateCloudStatsTable();
  // The five tables of the alert decisions, their indexes and the default
  // adaptive thresholds. Only a failed table fails it: a failed index or seed
  // statement is logged and passed over.
  static bool CreateCHEv2EnhancementTables();
  static bool CreateCHEIndexes();

  // The CREATE statements of the two tables whose layout changed since
  // earlier builds, for the table name given; a table of the older layout is
  // rebuilt from them with its rows kept.
  static std::string AnomalyMemoryTableSql(const std::string& table_name);
  static std::string TemporalPatternsTableSql(const std::string& table_name);
};

}  // namespace Brenmoor::Database::CHE
