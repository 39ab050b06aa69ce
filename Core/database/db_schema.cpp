#include "Core/database/db_schema.h"

namespace Brenmoor::Database {

bool DatabaseSchema::CreateAllTables() { return false; }

}  // namespace Brenmoor::Database
