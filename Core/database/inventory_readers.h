#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/database/machine_identity_manager.h"

namespace Brenmoor::Database {

class DbOperationsHandler;

struct InventoryComponent {
  std::string component_type;
  int component_index = 0;
  Json::Value properties;
};

struct InventorySnapshot {
  std::string snapshot_id;
  std::string machine_id;
  std::int64_t timestamp = 0;
  std::string snapshot_hash;
  bool change_detected = false;
  std::vector<InventoryComponent> components;
};

// The stored machine_identity row; empty when the database is not open, the
// row is missing or unreadable. A number column that does not hold a number
// reads as 0.
std::optional<MachineIdentity> LoadMachineIdentity(DbOperationsHandler* database = nullptr);

// The newest hardware inventory snapshot of this machine with its
// components; empty when there is none. A component whose index is not a
// number is left out.
std::optional<InventorySnapshot> LoadLatestInventorySnapshot(DbOperationsHandler* database = nullptr);

}  // namespace Brenmoor::Database
