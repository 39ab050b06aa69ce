#pragma once

#include <string>
#include <vector>

namespace Brenmoor::Database {

// Result of a facade operation. A few successful results carry a note in
// `error`; callers judge a result by `success` alone.
struct DbResult {
  bool success = false;
  std::string error;
  int error_code = 0;
  int rows_affected = 0;
};

// The SMART values of one disk, in the column order of the smart_data table.
struct DiskSmartData {
  std::string drive_letter;
  int temperature_celsius = 0;
  int power_on_hours = 0;
  int power_cycles = 0;
  int reallocated_sectors = 0;
  int pending_sectors = 0;
  int uncorrectable_errors = 0;
  int crc_errors = 0;
};

// The process-wide database facade. Until the SQLite store exists it never
// opens a database: Initialize fails and every guarded operation answers
// "Database not initialized", so the service runs in memory only.
class DbOperationsHandler {
 public:
  static DbOperationsHandler& GetInstance();

  // `path` empty selects the default file.
  DbResult Initialize(const std::string& path);
  DbResult Shutdown();

  // Hands the rows to the writer thread and answers at once with the number
  // of records handed over; it never reports a failure.
  DbResult StoreSmartData(const std::vector<DiskSmartData>& data);

  DbResult RecalculateBaselines();
  // `days` is not used.
  DbResult CleanOldData(int days);
  DbResult AggregateMinuteData();
  DbResult AggregateToDaily();

  DbOperationsHandler(const DbOperationsHandler&) = delete;
  DbOperationsHandler& operator=(const DbOperationsHandler&) = delete;

 private:
  DbOperationsHandler() = default;
};

}  // namespace Brenmoor::Database
