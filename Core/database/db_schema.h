#pragma once

namespace Brenmoor::Database {

class DatabaseSchema {
 public:
  // True when every table and index exists; false while no database is open.
  static bool CreateAllTables();
};

}  // namespace Brenmoor::Database
