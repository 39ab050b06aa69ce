#include "Core/hardware-monitoring/cpu/cpu_info_from_monitor.h"

#include <algorithm>
#include <mutex>

#include "Core/hardware-monitoring/cpu-identity/cpu_identity.h"
#include "Core/hardware-monitoring/cpu/cpu_info_builder.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"

namespace brenmoor::hardware {

CpuInfo GetCpuInfoFromMonitor(HardwareMonitor::Impl* impl) {
  if (impl == nullptr) return CpuInfo{};
  // The identity first; the steps below fill fields it leaves alone.
  CpuInfo info = impl->CpuIdentityRecord();

  // One unit: the collection and the last values it leaves, so that a rate
  // is never split between two threads' collections.
  CpuCounterSample sample;
  {
    std::lock_guard lock(impl->sample_mutex);
    sample = impl->SampleCounters();
  }

  const platform::ProcessorLayout layout = impl->counters().ReadProcessorLayout();
  info.threads = static_cast<std::uint32_t>(std::max(layout.logical_processors, 0));
  info.cores = CountCpuCores(info.threads, layout.physical_cores());

  ApplyCounterSample(info, sample);
  if (impl->HasSensorClient()) ApplyCpuSensors(info, impl->GetSensorDataCopy());
  info.data_source = DataSource::LHM;
  return info;
}

}  // namespace brenmoor::hardware
