#pragma once

#include <string>

namespace Brenmoor::Database {

// Brings the service database to the current schema at every start: the core
// tables, the engine tables (CHE::CHESchema), their indexes, seed rows and
// column migrations, all in one transaction on the process-wide connection.
// Every statement is idempotent, so a new database and one written by an
// earlier build go through the same pass.
class DatabaseSchema {
 public:
  // True when the whole pass committed; false (nothing of it kept) when the
  // connection is not open or any step failed.
  static bool CreateAllTables();
  // The core indexes; needs the tables. False at the first failure.
  static bool CreateIndexes();

 private:
  static bool RunTablePass();
  static bool CreateSchemaVersionTable();
  static bool CreateMachineTables();
  static bool CreateAlertsTable();
  static bool CreateMonitoringTables();
  // Runs `statement` unless the alerts table already has `column`.
  static bool AddColumnIfMissing(const std::string& column, const std::string& statement);
};

}  // namespace Brenmoor::Database
