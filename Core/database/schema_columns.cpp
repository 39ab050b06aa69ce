/*
 * Reads the layout of existing tables and rebuilds a table whose layout has to change.
 * RebuildTable compares the old columns with those of a freshly created scratch table, copies what
 * both have, and then swaps the names. Its steps are separate statements, so the caller's
 * transaction is what makes them one change.
 */
#include "Core/database/schema_columns.h"

#include <algorithm>

#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::Database {

std::vector<TableColumn> ReadTableColumns(SQLiteManager& db, const std::string& table) {
  std::vector<TableColumn> columns;
  auto statement = db.CreateStatement("PRAGMA table_info(" + table + ")");
  if (!statement) return columns;
  // Result columns: cid, name, type, notnull, dflt_value, pk.
  while (statement->Step()) {
    columns.push_back({statement->ColumnText(1), statement->ColumnInt(3) != 0, !statement->IsNull(4)});
  }
  return columns;
}

bool HasColumn(const std::vector<TableColumn>& columns, const std::string& name) {
  return std::any_of(columns.begin(), columns.end(), [&name](const TableColumn& column) { return column.name == name; });
}

bool RebuildTable(SQLiteManager& db, const std::string& table,
                  const std::function<std::string(const std::string& table_name)>& create_sql) {
  const std::string scratch = table + "_rebuild";
  const std::vector<TableColumn> old_columns = ReadTableColumns(db, table);
  if (old_columns.empty()) return false;

  // A scratch table left by a pass that failed half-way belongs to nobody.
  if (!db.ExecuteSQL("DROP TABLE IF EXISTS " + scratch + ";")) return false;
  if (!db.ExecuteSQL(create_sql(scratch))) return false;

  std::string shared;
  // The new columns are read back from the scratch table itself. With old columns id, a, b and new
  // ones id, b, c, only id and b are copied; c takes its default and a is lost.
  for (const TableColumn& column : ReadTableColumns(db, scratch)) {
    if (!HasColumn(old_columns, column.name)) continue;
    if (!shared.empty()) shared += ", ";
    shared += "\"" + column.name + "\"";
  }
  if (!shared.empty() &&
      !db.ExecuteSQL("INSERT INTO " + scratch + " (" + shared + ") SELECT " + shared + " FROM " + table + ";")) {
    return false;
  }
  // The old table must go first, since the rename needs its name to be free.
  if (!db.ExecuteSQL("DROP TABLE " + table + ";")) return false;
  if (!db.ExecuteSQL("ALTER TABLE " + scratch + " RENAME TO " + table + ";")) return false;
  BRENMOOR_LOG(Database, Info, "[DB] Rebuilt table " + table + " in its current layout, rows kept");
  return true;
}

}  // namespace Brenmoor::Database
