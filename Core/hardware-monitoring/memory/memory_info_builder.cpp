#include "Core/hardware-monitoring/memory/memory_info_builder.h"

#include <cmath>
#include <limits>

namespace brenmoor::hardware {
namespace {

std::int32_t Megabytes(std::uint64_t bytes) {
  const std::uint64_t mb = bytes >> 20;
  return mb > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
             ? std::numeric_limits<std::int32_t>::max()
             : static_cast<std::int32_t>(mb);
}

std::int32_t TruncateToInt(double value) {
  if (!std::isfinite(value) || value >= 2147483648.0 || value <= -2147483649.0) return 0;
  return static_cast<std::int32_t>(value);
}

// A share of a total; a total of 0 has no share (rather than NaN).
double Percent(std::int32_t part, std::int32_t total) {
  return total > 0 ? static_cast<double>(part) / static_cast<double>(total) * 100.0 : 0.0;
}

}  // namespace

std::optional<SystemMemoryStatus> ReadSystemMemoryStatus(const platform::Wmi& wmi) {
  auto rows = wmi.QueryClass(platform::kWmiCimv2Namespace, "Win32_OperatingSystem");
  if (rows.empty()) return std::nullopt;
  const auto& row = rows.front();
  // The class gives sizes in KB.
  auto total = row.GetUnsigned("TotalVisibleMemorySize");
  auto available = row.GetUnsigned("FreePhysicalMemory");
  if (!total || !available) return std::nullopt;
  SystemMemoryStatus status;
  status.total_physical_bytes = *total * 1024;
  status.available_physical_bytes = *available * 1024;
  status.commit_limit_bytes = row.GetUnsigned("TotalVirtualMemorySize").value_or(*total) * 1024;
  status.commit_available_bytes = row.GetUnsigned("FreeVirtualMemory").value_or(*available) * 1024;
  return status;
}

void ApplyMemoryStatus(MemoryInfo& info, const std::optional<SystemMemoryStatus>& status) {
  if (!status) return;
  info.total_mb = Megabytes(status->total_physical_bytes);
  info.available_mb = Megabytes(status->available_physical_bytes);
  info.used_mb = info.total_mb - info.available_mb;
  info.utilization_percent = Percent(info.used_mb, info.total_mb);
  info.page_file_total_mb = Megabytes(status->commit_limit_bytes);
  info.page_file_available_mb = Megabytes(status->commit_available_bytes);
  info.page_file_used_mb = info.page_file_total_mb - info.page_file_available_mb;
  info.data_source = DataSource::PDH;
}

void ApplyModuleSummary(MemoryInfo& info, const CachedMemorySummary& summary, std::int32_t installed_memory_mb) {
  info.modules = summary.modules;
  info.module_count = summary.module_count;
  info.bank_count = summary.bank_count;
  info.memory_type = summary.memory_type;
  info.memory_speed = summary.memory_speed;
  info.memory_manufacturer = summary.memory_manufacturer;
  info.memory_form_factor = summary.memory_form_factor;
  // The modules hold at least what the system can use. A smaller sum means
  // the firmware listed only some of them (memory added to a running virtual
  // machine is not in its tables); taking it would give more memory
  // available than installed and a negative use, so the system's figures
  // stay.
  if (installed_memory_mb > 0 && installed_memory_mb >= info.total_mb) {
    info.total_mb = installed_memory_mb;
    info.used_mb = installed_memory_mb - info.available_mb;
    info.utilization_percent = Percent(info.used_mb, installed_memory_mb);
  }
}

void ApplyMemoryCounters(MemoryInfo& info, const PdhMemoryCounters& counters) {
  info.paged_pool_mb = TruncateToInt(counters.paged_pool_mb);
  info.nonpaged_pool_mb = TruncateToInt(counters.nonpaged_pool_mb);
  info.committed_mb = TruncateToInt(counters.committed_mb);
  info.cached_mb = TruncateToInt(counters.standby_cache_mb + counters.modified_list_mb);
}

void ApplyMemorySensors(MemoryInfo& info, const std::vector<LHMSensorData>& memory_sensors) {
  for (const auto& sensor : memory_sensors) {
    if (sensor.type == "Load" && sensor.name == "Memory") info.utilization_percent = sensor.value;
  }
}

}  // namespace brenmoor::hardware
