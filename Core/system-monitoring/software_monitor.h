#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Brenmoor::Database {
class DbOperationsHandler;
}

namespace Brenmoor::SystemMonitoring {

// The software monitor's way to the database: its records are saved through
// the facade it keeps.
class SystemMonitorThreadSafe {
 public:
  explicit SystemMonitorThreadSafe(Database::DbOperationsHandler* db) : db_(db) {}

  Database::DbOperationsHandler* db() const { return db_; }

 private:
  Database::DbOperationsHandler* db_;
};

// One detected install, update or uninstall of a program.
struct SoftwareChange {
  std::string change_id;
  std::int64_t timestamp = 0;
  std::string change_type;
  std::string software_name;
  std::string version_before;
  std::string version_after;
};

// Notices programs being installed, updated or removed. Until the program
// scan exists the monitor never becomes enabled and reports no change.
class SoftwareMonitor {
 public:
  explicit SoftwareMonitor(SystemMonitorThreadSafe* db_wrapper);
  ~SoftwareMonitor();

  void Initialize();
  void StartMonitoring();
  std::vector<SoftwareChange> CheckForChanges();
  void StopMonitoring();

  SoftwareMonitor(const SoftwareMonitor&) = delete;
  SoftwareMonitor& operator=(const SoftwareMonitor&) = delete;

 private:
  SystemMonitorThreadSafe* db_wrapper_;
  bool enabled_ = false;
  bool initialized_ = false;
};

}  // namespace Brenmoor::SystemMonitoring
