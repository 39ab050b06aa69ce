#pragma once

#include <functional>
#include <string>
#include <vector>

namespace Brenmoor::Database {

class SQLiteManager;

// What the schema pass needs to know of an existing table's columns to
// decide on a migration.
struct TableColumn {
  std::string name;
  bool not_null = false;
  bool has_default = false;
};

// The columns of `table` in their order; empty when the table does not exist
// or its layout cannot be read. `table` is one of the schema's own names.
std::vector<TableColumn> ReadTableColumns(SQLiteManager& db, const std::string& table);

bool HasColumn(const std::vector<TableColumn>& columns, const std::string& name);

// Brings an existing table to a new layout that ALTER TABLE cannot reach (a
// NOT NULL column that gains a default, a new table constraint): creates the
// new layout under a scratch name with `create_sql(scratch_name)`, copies
// every row over in the columns both layouts share, drops the old table and
// gives the new one its name. The table's indexes go with the old table; the
// schema pass creates them again afterwards. Meant to run inside the schema's
// transaction, so a failure anywhere leaves the old table as it was.
bool RebuildTable(SQLiteManager& db, const std::string& table,
                  const std::function<std::string(const std::string& table_name)>& create_sql);

}  // namespace Brenmoor::Database
