#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "Platform/process/unique_fd.h"
#include "Platform/runtime/runtime.h"
#include "Platform/service_control/service_control.h"

namespace brenmoor::platform {

// One report as stored: the reported status and the reporting process,
// named so that a later process with the same pid is not taken for it.
struct ServiceStatusRecord {
  ServiceStatus status;
  std::uint64_t process_start_time = 0;
  std::string boot_id;
};

std::filesystem::path ServiceStatusFolder(const std::filesystem::path& run_folder);
std::filesystem::path ServiceStatusFile(const std::filesystem::path& run_folder, std::string_view name);

std::string WriteServiceStatusText(const ServiceStatusRecord& record);
// Empty when `text` is not a status record.
std::optional<ServiceStatusRecord> ReadServiceStatusText(std::string_view text);

// The longest a status report or a start waits for the status lock: a
// report that cannot have it in this time is not written (and the service
// goes on), a start fails and says why.
inline constexpr std::chrono::milliseconds kServiceStatusLockWait{2000};

// Where the status lock of `status_file` lies: in a folder beside it that
// only the service's account can enter.
std::filesystem::path ServiceStatusLockFile(const std::filesystem::path& status_file);

// Holds the service's status lock while the returned descriptor lives, so
// that a start (check, spawn, first report) is not interleaved with another
// start or with the service's own reports. Creates the folders as needed.
// Waits at most kServiceStatusLockWait; then fails with std::errc::timed_out.
UniqueFd LockServiceStatus(const std::filesystem::path& status_file, std::error_code& error, Runtime& runtime);
UniqueFd LockServiceStatus(const std::filesystem::path& status_file, std::error_code& error);

// Writes the record; the caller holds the lock. Temporary files that a
// writer killed mid-write left beside the status file are removed first.
std::error_code WriteServiceStatusFile(const std::filesystem::path& status_file,
                                       const ServiceStatusRecord& record);

enum class StatusFileRead { Found, Missing, Damaged };
StatusFileRead ReadServiceStatusFile(const std::filesystem::path& status_file, ServiceStatusRecord& record);

// The record of this process reporting `status`.
ServiceStatusRecord RecordOfThisProcess(const ServiceStatus& status);

// True while the process that wrote `record` still runs.
bool IsRecordedProcessRunning(const ServiceStatusRecord& record,
                              const std::filesystem::path& proc_root = "/proc");

// The state a query reports for `record`: a live process keeps its state,
// except that a reported stop whose process still runs is a stop still
// pending; a process that has ended is stopped, whatever it last reported.
ServiceStatus EffectiveServiceStatus(const ServiceStatusRecord& record, bool process_running);

}  // namespace brenmoor::platform
