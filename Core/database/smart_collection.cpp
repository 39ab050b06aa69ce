#include "Core/database/smart_collection.h"

// No SMART reader exists yet, so no disk can be read.
std::vector<Brenmoor::Database::DiskSmartData> CollectDiskSmartData() { return {}; }
