/*
 * Stores software changes and the performance checks that follow them, in two ways. The two
 * Statement methods only pair SQL text with its values and leave the execution to the caller,
 * while the two Save methods prepare, bind and execute through SafeExecute and return the outcome.
 * Both ways share the same SQL constants, so the order of placeholders, value lists and bind calls
 * must be kept in step. A check is tied to its change by change_id.
 */
#include <chrono>

#include "Core/database/db_operations_handler.h"
#include "Core/database/sqlite_manager.h"

// The software monitor's rows: one per detected install, update or
// uninstall, and one per post-install check of a change. Every value is
// bound, never pasted into the statement, so names and versions with quotes
// are stored as they are.

namespace Brenmoor::Database {
namespace {

// OR REPLACE deletes a row that collides on a unique key before inserting the new one, so the new
// row replaces the old one whole instead of being merged with it.
constexpr const char* kSaveSoftwareChange =
    "INSERT OR REPLACE INTO software_changes ("
    "change_id, timestamp, change_type, software_name, "
    "version_before, version_after, publisher, size_mb, "
    "install_location) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Ten columns take only six bound values. The id is made by SQLite from 16 random bytes, written
// as 32 lowercase hex digits, so saving the same change twice produces two different ids. Network
// impact, confidence and resolved are fixed in the text, which makes the overall score the sixth
// parameter although it is the eighth column.
constexpr const char* kSavePerformanceDegradation =
    "INSERT OR REPLACE INTO performance_degradation_events ("
    "degradation_id, change_id, detection_timestamp, "
    "cpu_impact, memory_impact, disk_impact, "
    "network_impact, overall_score, confidence_level, resolved) "
    "VALUES ("
    "(lower(hex(randomblob(16)))), ?, ?, ?, ?, ?, 0.0, ?, 0.85, 0)";

constexpr double kBytesPerMebibyte = 1048576.0;

// Divides as floating point so that fractions survive: 1572864 bytes give 1.5.
double Mebibytes(std::int64_t bytes) { return static_cast<double>(bytes) / kBytesPerMebibyte; }

}  // namespace

// Takes the size in bytes and converts it for the size_mb column, as SaveSoftwareChange does, so a
// caller must not convert it beforehand.
BoundStatement DbOperationsHandler::SoftwareChangeStatement(const std::string& changeId, std::int64_t timestamp,
                                                            const std::string& changeType,
                                                            const std::string& softwareName,
                                                            const std::string& versionBefore,
                                                            const std::string& versionAfter,
                                                            const std::string& publisher, std::int64_t size,
                                                            const std::string& installLocation) {
  return {kSaveSoftwareChange,
          {changeId, timestamp, changeType, softwareName, versionBefore, versionAfter, publisher, Mebibytes(size),
           installLocation}};
}

// The detection time comes from the caller here, whereas SavePerformanceDegradation reads the
// clock itself. Use this form when the time of the check has to survive a delay before the write.
BoundStatement DbOperationsHandler::PerformanceDegradationStatement(const std::string& changeId,
                                                                    std::int64_t detectedAt, double cpuImpact,
                                                                    double memoryImpact, double diskImpact,
                                                                    double overallScore) {
  return {kSavePerformanceDegradation, {changeId, detectedAt, cpuImpact, memoryImpact, diskImpact, overallScore}};
}

DbResult DbOperationsHandler::SaveSoftwareChange(const std::string& changeId, std::int64_t timestamp,
                                                 const std::string& changeType, const std::string& softwareName,
                                                 const std::string& versionBefore, const std::string& versionAfter,
                                                 const std::string& publisher, std::int64_t size,
                                                 const std::string& installLocation) {
  // The lambda refers to the parameters instead of copying them, so it has to run before this call
  // returns and cannot be handed to a queue as it stands.
  return SafeExecute(
      [&]() -> DbResult {
        SQLiteManager& manager = Manager();
        auto statement = manager.CreateStatement(kSaveSoftwareChange);
        if (!statement) return DbResult{false, "Failed to prepare software change query", 0, 0};
        statement->BindText(1, changeId);
        statement->BindInt64(2, timestamp);
        statement->BindText(3, changeType);
        statement->BindText(4, softwareName);
        statement->BindText(5, versionBefore);
        statement->BindText(6, versionAfter);
        statement->BindText(7, publisher);
        statement->BindDouble(8, Mebibytes(size));
        statement->BindText(9, installLocation);
        if (!statement->Execute()) {
          // The error text is fetched right after the failed execution, before another statement
          // on the connection can replace it.
          return DbResult{false, "Failed to save software change: " + manager.GetLastError(), 0, 0};
        }
        return DbResult{true, "", 0, 0};
      },
      "SaveSoftwareChange");
}

DbResult DbOperationsHandler::SavePerformanceDegradation(const std::string& changeId, double cpuImpact,
                                                         double memoryImpact, double diskImpact,
                                                         double overallScore) {
  return SafeExecute(
      [&]() -> DbResult {
        SQLiteManager& manager = Manager();
        auto statement = manager.CreateStatement(kSavePerformanceDegradation);
        if (!statement) return DbResult{false, "Failed to prepare performance degradation query", 0, 0};
        // The detection time is the moment this body runs, in whole seconds from the facade's
        // runtime, not a time measured by the caller.
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(runtime_->SystemNow().time_since_epoch()).count();
        statement->BindText(1, changeId);
        statement->BindInt64(2, now);
        statement->BindDouble(3, cpuImpact);
        statement->BindDouble(4, memoryImpact);
        statement->BindDouble(5, diskImpact);
        // Index 6 follows the disk value directly, because the network column between them is a
        // literal in the SQL and has no placeholder.
        statement->BindDouble(6, overallScore);
        if (!statement->Execute()) return DbResult{false, "Failed to save performance degradation", 0, 0};
        return DbResult{true, "", 0, 0};
      },
      "SavePerformanceDegradation");
}

}  // namespace Brenmoor::Database
