#include "Core/database/db_operations_handler.h"

namespace Brenmoor::Database {
namespace {

// What every guarded operation answers while no database is open.
DbResult NotInitialized() { return DbResult{false, "Database not initialized", -101, 0}; }

}  // namespace

DbOperationsHandler& DbOperationsHandler::GetInstance() {
  static DbOperationsHandler instance;
  return instance;
}

DbResult DbOperationsHandler::Initialize(const std::string&) {
  return DbResult{false, "Database layer not available", -1, 0};
}

DbResult DbOperationsHandler::Shutdown() { return DbResult{true, "Not initialized", 0, 0}; }

DbResult DbOperationsHandler::StoreSmartData(const std::vector<DiskSmartData>& data) {
  return DbResult{true, "", 0, static_cast<int>(data.size())};
}

DbResult DbOperationsHandler::RecalculateBaselines() { return NotInitialized(); }
DbResult DbOperationsHandler::CleanOldData(int) { return NotInitialized(); }
DbResult DbOperationsHandler::AggregateMinuteData() { return NotInitialized(); }
DbResult DbOperationsHandler::AggregateToDaily() { return NotInitialized(); }

}  // namespace Brenmoor::Database
