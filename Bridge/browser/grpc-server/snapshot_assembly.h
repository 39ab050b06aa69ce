#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "Bridge/browser/grpc-server/drive_record.h"
#include "Core/hardware-monitoring/hardware_monitor.h"
#include "telemetry.pb.h"

// Turns the hardware records into the parts of a telemetry snapshot. Every
// consumer of the service (collector, caches, rpc handlers, stream) fills
// its snapshots through these functions, so a field means the same
// everywhere. They keep no state and may run on several threads at once.

namespace brenmoor::service {

// The text of a record's data source: "LHM", "PDH", "D3DKMT", "Direct",
// "Smartctl", and "Unknown" for anything else.
std::string DataSourceName(hardware::DataSource source);

// One process record into one process entry (memory figures x 1024, rates in
// bytes per second into mebibytes per second).
void ConvertProcessInfoToMetrics(const hardware::ProcessInfo& info, brenmoor::ProcessMetrics* metrics);

struct StorageSummary {
  double total_gb = 0.0;
  double used_gb = 0.0;
  double free_gb = 0.0;
  double average_temperature = 0.0;  // mean of the temperatures above 0
  double usage_percent = 0.0;
};

StorageSummary SummarizeStorage(const std::vector<DriveRecord>& drives);

// The eleven "storage_" data-source entries.
std::map<std::string, std::string> BuildStorageDataSources(const std::vector<DriveRecord>& drives,
                                                           const StorageSummary& summary);

// "[DD/MM/YYYY HH:MM:SS.mmm]" in local time.
std::string FormatBracketedTime(std::chrono::system_clock::time_point time);

// Seconds since the Unix epoch and the nanoseconds within the second, at
// 100 ns resolution.
void SetTimestamp(google::protobuf::Timestamp* timestamp, std::chrono::system_clock::time_point time);

void FillCpuTelemetry(const hardware::CpuInfo& cpu, brenmoor::TelemetrySnapshot* snapshot);
// Adds exactly one GPU entry.
void FillGpuTelemetry(const hardware::GpuInfo& gpu, brenmoor::TelemetrySnapshot* snapshot);
void FillMemoryTelemetry(const hardware::MemoryInfo& memory, brenmoor::TelemetrySnapshot* snapshot);
// One storage entry per drive and the storage data sources; nothing for an
// empty list.
void FillDiskTelemetry(const std::vector<DriveRecord>& drives, brenmoor::TelemetrySnapshot* snapshot);
void FillMotherboardTelemetry(const hardware::MotherboardInfo& board, brenmoor::TelemetrySnapshot* snapshot);
// Adds the adapters that have a name; returns how many were added.
int FillNetworkTelemetry(const std::vector<hardware::NetworkInfo>& adapters, brenmoor::TelemetrySnapshot* snapshot);
// The CPU list in its order, then the memory-list entries whose process is
// not in the result yet.
void AppendMergedProcesses(const std::vector<hardware::ProcessInfo>& by_cpu,
                           const std::vector<hardware::ProcessInfo>& by_memory, brenmoor::TelemetrySnapshot* snapshot);

}  // namespace brenmoor::service
