/*
 * Reads processor load and clock through one counter query and keeps the latest values in the
 * object as well as returning them. InitializePDH opens the query, decides the core count and
 * picks one logical processor per core; SampleCounters then collects once and reads through the
 * handles stored there. GetCounterValue turns a closed query, an empty handle or a failed read
 * into 0.0, so sampling needs no error path. ClosePDH ends the query while the core count stays.
 */
#include "Core/hardware-monitoring/cpu-counters/cpu_counters.h"

#include <chrono>
#include <string>

#include "Core/shared-utils/src/logging/logger.h"

namespace brenmoor::hardware {

// An odd count rounds down, so 7 gives 3. The floor of 1 also keeps the stride division by the
// count in InitializePDH from dividing by zero.
std::int32_t EstimatedCoreCount(int logical_processors) {
  return logical_processors < 2 ? 1 : logical_processors / 2;
}

CpuCounters::CpuCounters() : CpuCounters(platform::MachineCounters()) {}

// The argument is moved from only when it is non-null; the fallback matters because the methods
// use counters_ without checking it.
CpuCounters::CpuCounters(std::shared_ptr<platform::PerformanceCounters> counters)
    : counters_(counters ? std::move(counters) : platform::MachineCounters()) {}

CpuCounters::~CpuCounters() = default;

void CpuCounters::InitializePDH() {
  BRENMOOR_LOG(Sensors, Debug, "[DEBUG] InitializePDH: Opening PDH query...");
  pdh_query = counters_->OpenQuery();
  // Leaving here keeps core_count at its initial 0, so a later SampleCounters returns a zero total
  // and empty lists.
  if (!pdh_query) {
    BRENMOOR_LOG(Sensors, Debug, "[DEBUG] InitializePDH: Failed to open query");
    return;
  }
  BRENMOOR_LOG(Sensors, Debug, "[DEBUG] InitializePDH: Query opened successfully");
  BRENMOOR_LOG(Sensors, Debug, "[DEBUG] InitializePDH: Adding CPU counter...");
  // Counter names have one language here, so there is no localised retry.
  cpu_total_counter = pdh_query->AddCounter("\\Processor(_Total)\\% Processor Time");
  BRENMOOR_LOG(Sensors, Debug, "[DEBUG] InitializePDH: CPU counter added");

  BRENMOOR_LOG(Sensors, Debug, "[DEBUG] InitializePDH: Getting system info...");
  const platform::ProcessorLayout layout = counters_->ReadProcessorLayout();
  const int logical = layout.logical_processors;
  BRENMOOR_LOG(Sensors, Debug, "[DEBUG] InitializePDH: System info obtained");

  BRENMOOR_LOG(Sensors, Debug, "[DEBUG] InitializePDH: Getting processor information...");
  // A count of zero or less means the topology gave no answer, and the estimate takes over.
  std::int32_t count = layout.physical_cores();
  const bool from_topology = count > 0;
  if (from_topology) {
    BRENMOOR_LOG(Sensors, Debug,
                 "[DEBUG] InitializePDH: Found " + std::to_string(count) + " physical cores");
  } else {
    count = EstimatedCoreCount(logical);
    BRENMOOR_LOG(Sensors, Debug,
                 "[DEBUG] InitializePDH: Estimated " + std::to_string(count) + " physical cores");
  }

  core_count = count;
  BRENMOOR_LOG(Sensors, Debug, "[DEBUG] InitializePDH: core_count set to " + std::to_string(count));
  BRENMOOR_LOG(Sensors, Debug, "[DEBUG] InitializePDH: Allocating core_counters array for " +
                                   std::to_string(count) + " cores...");
  // The slots must exist before the loop below writes by index; a default handle is the empty slot
  // that GetCounterValue reads as 0.0.
  core_counters.assign(count, platform::CounterHandle{});
  BRENMOOR_LOG(Sensors, Debug, "[DEBUG] InitializePDH: core_counters allocated successfully");
  core_frequency_counters.assign(count, platform::CounterHandle{});
  core_processors.assign(count, 0);

  for (std::int32_t i = 0; i < count; ++i) {
    // With the topology known, the core's own first logical processor; Linux
    // numbers SMT siblings apart, so a stride would land on siblings.
    // Without it, the even spread the estimate assumes.
    const int n = from_topology ? layout.core_first_processors[i]
                                : i * (logical > 0 ? logical / count : 0);
    // Estimated example: 8 logical processors give 4 cores and a stride of 2, so the cores read
    // processors 0, 2, 4 and 6. With 0 logical processors there is one core, reading processor 0.
    core_processors[i] = n;
    const std::string number = std::to_string(n);
    core_counters[i] = pdh_query->AddCounter("\\Processor(" + number + ")\\% Processor Time");
    core_frequency_counters[i] =
        pdh_query->AddCounter("\\Processor Information(0," + number + ")\\Processor Frequency");
  }

  // Two samples apart in time, so that the first record already has rates.
  pdh_query->Collect();
  counters_->Pause(std::chrono::milliseconds(100));
  pdh_query->Collect();

  // The priming collections store no values, so these hold zeros until the first SampleCounters.
  core_usage.resize(count, 0.0);
  core_frequency_mhz.resize(count, 0.0);
}

// A result of 0.0 can mean an idle processor or a missing reading; callers cannot tell the two
// apart.
double CpuCounters::GetCounterValue(platform::CounterHandle counter) const {
  if (!pdh_query || !counter) return 0.0;
  return pdh_query->ReadValue(counter).value_or(0.0);
}

bool CpuCounters::IsInitialized() const { return pdh_query != nullptr; }

// One collection precedes all the reads, so the total and the per-core values describe the same
// interval.
CpuCounterSample CpuCounters::SampleCounters() {
  CpuCounterSample sample;
  if (pdh_query) pdh_query->Collect();
  sample.total_usage = GetCounterValue(cpu_total_counter);
  last_cpu_usage = sample.total_usage;
  // The vectors are sized by InitializePDH; a caller that never ran it gets
  // empty lists rather than writes past their end.
  const size_t cores = core_count > 0 ? static_cast<size_t>(core_count) : 0;
  core_usage.resize(cores, 0.0);
  core_frequency_mhz.resize(cores, 0.0);
  for (size_t i = 0; i < cores; ++i) {
    // After ClosePDH the handle lists are empty while core_count remains, so this bound check
    // yields 0.0 for each core instead of reading past the end.
    const double usage = i < core_counters.size() ? GetCounterValue(core_counters[i]) : 0.0;
    sample.core_usages.push_back(usage);
    core_usage[i] = usage;
  }
  for (size_t i = 0; i < cores; ++i) {
    const double mhz = i < core_frequency_counters.size() ? GetCounterValue(core_frequency_counters[i]) : 0.0;
    sample.core_frequencies.push_back(mhz);
    core_frequency_mhz[i] = mhz;
  }
  return sample;
}

// A repeated call does no harm. cpu_total_counter keeps its old handle, but GetCounterValue tests
// the query first and never uses it once the query is gone.
void CpuCounters::ClosePDH() {
  pdh_query.reset();
  core_counters.clear();
  core_frequency_counters.clear();
}

}  // namespace brenmoor::hardware
