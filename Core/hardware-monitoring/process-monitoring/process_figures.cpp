#include <algorithm>
#include <utility>
#include <exception>

#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace brenmoor::hardware {
namespace {

constexpr std::uint64_t kSecondsPerYear = 31'536'000;
// Linux counts processor time in clock ticks (10 ms): over a few
// milliseconds, as between the refresh that first sees a process and the
// CPU pass of the same cycle, one tick more or less is a share of 100 % or
// more. Shorter spans are left for the next pass to measure whole.
constexpr std::int64_t kMinCpuSpanMs = 100;

// "name.exe" without ".exe"; other names as they are.
std::string_view StripExe(std::string_view name) {
  if (name.size() >= 5 && name.ends_with(".exe")) name.remove_suffix(4);
  return name;
}

}  // namespace

std::string ProcessMonitor::FormatGpuDuration(std::uint64_t seconds) {
  const std::uint64_t hours = seconds / 3600;
  const std::uint64_t minutes = (seconds % 3600) / 60;
  const std::uint64_t secs = seconds % 60;
  std::string text;
  if (hours > 0) {
    text = std::to_string(hours) + "h";
    if (minutes > 0) text += " " + std::to_string(minutes) + "m";
    if (secs > 0) text += " " + std::to_string(secs) + "s";
  } else if (minutes > 0) {
    text = std::to_string(minutes) + "m";
    if (secs > 0) text += " " + std::to_string(secs) + "s";
  } else {
    text = std::to_string(secs) + "s";
  }
  return text;
}

std::optional<std::pair<platform::ProcessCpuTimes, platform::SteadyTime>> ProcessMonitor::TakeCpuTimes(
    ProcessEntry& entry) {
  // The refresh just before read the same stat line: the times and their
  // moment are one sample, as a read here would be, a few milliseconds
  // earlier. Times a refresh of an earlier cycle listed are stale.
  std::optional<platform::ProcessCpuTimes> listed = std::exchange(entry.listed_times, std::nullopt);
  if (listed && cpu_from_listing_) return std::make_pair(*listed, entry.listed_times_at);
  auto times = options_.processes->ReadCpuTimes(*entry.handle);
  if (!times) return std::nullopt;
  return std::make_pair(*times, runtime_->SteadyNow());
}

void ProcessMonitor::UpdateCpuUsage() {
  const bool collected = pdh_monitor_ && pdh_monitor_->Collect();
  // The process snapshot reads every process's files again; it is taken
  // only for an entry whose share it decides, which "System interrupts"
  // (with a PDH monitor) is not.
  std::optional<std::vector<PdhProcessSample>> samples;
  // A machine whose processor count could not be read still has one.
  const double processors = std::max<std::uint32_t>(processor_count_, 1);

  double sum = 0.0;
  for (auto& [pid, entry] : processes_) {
    if (Stopping()) return;
    if (pid == kIdleProcessId) continue;
    if (!entry->handle) {
      double value = 0.0;
      if (pid == kInterruptsPid && entry->name == "System interrupts" && pdh_monitor_) {
        value = pdh_monitor_->GetSystemCounters().interrupt_time_percent;
      } else {
        if (!samples) {
          samples = collected ? pdh_monitor_->GetProcessSnapshot(50, "cpu") : std::vector<PdhProcessSample>{};
        }
        const std::string_view name = StripExe(entry->name);
        for (const PdhProcessSample& sample : *samples) {
          if (StripExe(sample.name) == name) {
            value = sample.cpu_percent;
            break;
          }
        }
      }
      entry->cpu_percent = value;
    } else if (auto times = TakeCpuTimes(*entry)) {
      const platform::SteadyTime now = times->second;
      const std::int64_t elapsed_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - entry->last_sample_time).count();
      if (elapsed_ms >= kMinCpuSpanMs) {
        const std::uint64_t total = times->first.kernel + times->first.user;
        const std::uint64_t last = entry->last_kernel_time + entry->last_user_time;
        // Processor time that went back is no measurement: unsigned, the
        // difference would wrap to a huge share.
        if (total >= last) {
          const double cpu = static_cast<double>(total - last) / 10000.0 / static_cast<double>(elapsed_ms) * 100.0 /
                             processors;
          entry->cpu_percent = std::clamp(cpu, 0.0, 100.0);
        } else {
          entry->cpu_percent = 0.0;
        }
        entry->last_kernel_time = times->first.kernel;
        entry->last_user_time = times->first.user;
        entry->last_sample_time = now;
      }
    }
    sum += entry->cpu_percent;
  }
  if (auto idle = processes_.find(kIdleProcessId); idle != processes_.end()) {
    // The processors' own idle time over the interval just collected, as
    // for the interrupt entry. What the listed processes leave of 100 % is
    // no idle time: a process that starts and ends between two passes is
    // in no entry, and its work would count as idle. Only without the
    // counters is that remainder the one estimate there is.
    idle->second->cpu_percent = pdh_monitor_ ? pdh_monitor_->GetSystemCounters().idle_time_percent
                                             : std::clamp(100.0 - sum, 0.0, 100.0);
  }
}

void ProcessMonitor::UpdateMemoryUsage() {
  for (auto& [pid, entry] : processes_) {
    if (Stopping()) return;
    if (pid == 0) {
      entry->working_set_mb = 0;
      entry->private_mb = 0;
      entry->private_working_set_mb = 0;
      continue;
    }
    if (!entry->handle) continue;
    auto reading = options_.processes->ReadMemory(*entry->handle);
    if (!reading) continue;
    const platform::ProcessMemoryCounters& counters = reading->counters;
    entry->working_set_mb = counters.working_set_bytes >> 20;
    entry->private_mb = counters.private_bytes >> 20;
    const std::optional<std::uint64_t>& private_set = reading->private_working_set;
    if (private_set && *private_set != 0) {
      entry->private_working_set_mb = *private_set >> 20;
    } else if (reading->without_memory) {
      // Its counters are 0, and asked again they would be 0 or gone: either
      // way the estimate below is 0.
      entry->private_working_set_mb = 0;
    } else if (auto again = options_.processes->ReadMemoryCounters(*entry->handle)) {
      const auto estimate = static_cast<std::uint64_t>(static_cast<double>(again->working_set_bytes) * 0.78);
      entry->private_working_set_mb = std::min(estimate, again->private_bytes) >> 20;
    } else {
      entry->private_working_set_mb =
          static_cast<std::uint64_t>(static_cast<double>(counters.working_set_bytes) * 0.75) >> 20;
    }
  }
}

void ProcessMonitor::UpdateGpuUsage() {
  auto reset = [this] {
    for (auto& [pid, entry] : processes_) {
      entry->gpu_percent = 0.0;
      entry->gpu_memory_mb = 0.0;
      entry->gpu_committed_mb = 0.0;
      entry->gpu_engine.clear();
    }
  };
  if (!gpu_monitor_) {
    reset();
    return;
  }
  try {
    const std::vector<ProcessGpuUsage> usages = gpu_monitor_->GetProcessGpuUsage();
    reset();
    for (const ProcessGpuUsage& usage : usages) {
      auto it = processes_.find(usage.pid);
      if (it == processes_.end()) continue;
      ProcessEntry& entry = *it->second;
      entry.gpu_percent = usage.gpu_percent;
      entry.gpu_memory_mb = static_cast<double>(usage.dedicated_bytes) / 1024.0 / 1024.0;
      entry.gpu_committed_mb = static_cast<double>(usage.dedicated_bytes + usage.shared_bytes) / 1024.0 / 1024.0;
      const std::uint64_t seconds = usage.running_time / 10'000'000;
      if (!usage.engine_name.empty() && usage.running_time != 0 && seconds >= 1 && seconds <= kSecondsPerYear) {
        entry.gpu_engine = usage.engine_name + " / " + FormatGpuDuration(seconds);
      } else {
        entry.gpu_engine = usage.engine_name;
      }
    }
  } catch (const std::exception& error) {
    BRENMOOR_LOG(Sensors, Error, std::string("[ProcessMonitor] Exception in UpdateGpuUsage: ") + error.what());
  } catch (...) {
    BRENMOOR_LOG(Sensors, Error, "[ProcessMonitor] Unknown exception in UpdateGpuUsage");
  }
}

}  // namespace brenmoor::hardware
