#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "Core/database/disk_smart_data.h"
#include "Core/hardware-monitoring/storage/cdi_smart_reader.h"
#include "Core/hardware-monitoring/storage/smart_data_provider.h"

namespace Brenmoor::Database {

// Where a collection reads; unset members take this machine's.
struct SmartCollectionSources {
  std::function<std::unique_ptr<brenmoor::hardware::CdiSmartReader>()> make_library_reader;
  std::function<std::unique_ptr<brenmoor::hardware::SmartDataProvider>()> make_provider;
  // ENABLE_SMARTCTL of the configuration when unset.
  std::function<bool()> smartctl_enabled;
};

// One SMART record per disk that could be read; empty when none could.
// Through the SMART library when it loads (smartctl then only ties its
// disks to drive letters), else through smartctl for C: to F:.
std::vector<DiskSmartData> CollectDiskSmartData(const SmartCollectionSources& sources);

}  // namespace Brenmoor::Database

std::vector<Brenmoor::Database::DiskSmartData> CollectDiskSmartData();
