#pragma once

#include <vector>

#include "Core/database/db_operations_handler.h"

// One SMART record per disk that could be read; empty when none could.
std::vector<Brenmoor::Database::DiskSmartData> CollectDiskSmartData();
