#pragma once

#include <functional>
#include <memory>

#include "Core/hardware-monitoring/cpu-identity/cpu_identity.h"
#include "LHMService/integration/lhm_service_loader.h"
#include "Platform/counters/counters.h"
#include "Platform/machine_facts/machine_facts.h"
#include "Platform/runtime/runtime.h"
#include "Platform/wmi/wmi.h"

namespace brenmoor::hardware {

class ProcessMonitor;
class NetworkMonitor;
class DiskInventory;

// Where the hardware monitor reads the machine. An empty member means this
// machine's source; tests give fakes and fixture trees.
struct HardwareMonitorSources {
  // Processor and memory counters.
  std::shared_ptr<platform::PerformanceCounters> counters;
  // Creates the sensor-service client on the connect thread; a null client
  // means there is no sensor service. Unset: the LHMServiceWrapper on this
  // monitor's runtime, whose start-up the monitor's shut-down cuts short.
  std::function<std::unique_ptr<ILHMWrapper>()> make_sensor_client;
  // The operating system's memory status.
  std::shared_ptr<const platform::Wmi> wmi;
  // The display-driver entries of the graphics record.
  std::shared_ptr<const platform::MachineFacts> machine_facts;
  // CPUID and the processor description. Unset members: this machine's.
  CpuIdentitySources cpu_identity;
  // Clocks, waits and the sensor-service connect thread. Unset:
  // platform::SystemRuntime().
  std::shared_ptr<platform::Runtime> runtime;
  // Make the process monitor and the network-adapter monitor; a null result
  // counts as a monitor that could not be set up. Unset: this machine's.
  std::function<std::unique_ptr<ProcessMonitor>()> make_process_monitor;
  std::function<std::unique_ptr<NetworkMonitor>()> make_network_monitor;
  // The drive list and its state. Unset: the inventory of the process.
  std::shared_ptr<DiskInventory> disk_inventory;
};

}  // namespace brenmoor::hardware
