#pragma once

#include <string>
#include <vector>

#include "Core/database/db_operations_handler.h"
#include "Core/hardware-monitoring/records/process_info.h"

namespace Brenmoor::Database {

class SQLiteManager;

// The process views as they were when an alert rose, at most 10 each.
struct AlertProcessLists {
  std::vector<brenmoor::hardware::ProcessInfo> cpu;
  std::vector<brenmoor::hardware::ProcessInfo> memory;
  std::vector<brenmoor::hardware::ProcessInfo> gpu;
  std::vector<brenmoor::hardware::ProcessInfo> network;
  std::vector<brenmoor::hardware::ProcessInfo> disk;
};

// One program's share of the machine: every process of one executable
// folded together. A rank counts from 1 among the groups with a positive
// total; 999 marks a group with none.
struct AlertProcessGroup {
  std::string key;  // the normalised program name
  std::string display_name;
  double cpu = 0.0;      // percent
  double memory = 0.0;   // MB
  double gpu = 0.0;      // percent
  double network = 0.0;  // MiB/s
  double disk = 0.0;     // MiB/s
  int rank_cpu = 999;
  int rank_memory = 999;
  int rank_gpu = 999;
  int rank_network = 999;
  int rank_disk = 999;
};

// The executable's file name (from `path` when it has one, else `name`),
// lower-cased, without a trailing ".exe".
std::string NormaliseProgramName(const std::string& name, const std::string& path);

// Merges the lists by process id, folds the processes into programs and
// ranks them; groups come in ascending key order.
std::vector<AlertProcessGroup> GroupAlertProcesses(const AlertProcessLists& lists);

// Writes one alert_processes row per group (an existing row for the same
// alert and program stays). Fails, with the rows written counted, when any
// row could not be written.
DbResult StoreAlertProcessGroups(SQLiteManager& manager, const std::string& alertId,
                                 const std::vector<AlertProcessGroup>& groups);

}  // namespace Brenmoor::Database
