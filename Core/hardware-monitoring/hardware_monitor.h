#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/network/network_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Core/hardware-monitoring/records/cpu_info.h"
#include "Core/hardware-monitoring/records/disk_info.h"
#include "Core/hardware-monitoring/records/gpu_info.h"
#include "Core/hardware-monitoring/records/memory_info.h"
#include "Core/hardware-monitoring/records/motherboard_info.h"
#include "Core/hardware-monitoring/records/network_info.h"
#include "Core/hardware-monitoring/records/process_info.h"

// The one object through which the service reaches hardware data. It owns
// every hardware source that lives for the whole run (processor counters,
// the sensor-service client and its connect thread, the memory counters,
// the process and network monitors) and hands each record getter to the
// builder of that record. All logging goes to the component "sensors".

namespace brenmoor::hardware {

struct HardwareMonitorSources;
class DiskInventory;

// The sensor service's state as the capability report shows it.
struct LHMStatus {
  bool initializing = false;
  bool ready = false;
  std::string message;
  // How old the sensor readings in use are; empty before the first.
  std::optional<std::chrono::milliseconds> readings_age;
  // The readings in use are older than the sensor thread allows: every
  // figure built from them is that old, and `message` says by how much.
  bool stale = false;
};

class HardwareMonitor {
 public:
  class Impl;

  // Sets up every source of this machine; the sensor service connects on a
  // thread of its own meanwhile. Throws only when nothing could be set up.
  HardwareMonitor();
  // The same over the given sources (tests).
  explicit HardwareMonitor(HardwareMonitorSources sources);
  // Ends the drive list's SMART refresh, waits for the sensor-service
  // connect to end, then stops the service.
  ~HardwareMonitor();

  HardwareMonitor(const HardwareMonitor&) = delete;
  HardwareMonitor& operator=(const HardwareMonitor&) = delete;
  HardwareMonitor(HardwareMonitor&&) = delete;
  HardwareMonitor& operator=(HardwareMonitor&&) = delete;

  // Freshly built records; safe from several threads at once.
  CpuInfo GetCpuInfo() const;
  GpuInfo GetGpuInfo() const;
  MemoryInfo GetMemoryInfo() const;
  MotherboardInfo GetMotherboardInfo() const;
  std::vector<DiskInfo> GetDiskInfo() const;
  // Forgets the drives' I/O-rate baselines.
  void ResetDiskCache();
  std::vector<NetworkInfo> GetNetworkAdapters() const;

  // `kind` 0: CPU view, 1: GPU view, 2: memory view, anything else: CPU view.
  std::vector<ProcessInfo> GetTopProcesses(int kind, std::size_t limit) const;
  std::vector<ProcessInfo> GetTopDiskProcesses(std::size_t limit) const;
  std::vector<ProcessInfo> GetTopNetworkProcesses(std::size_t limit) const;

  LHMStatus GetLHMStatus() const;
  bool HasDcmSensors() const;
  // True when the processor counters could be opened.
  bool IsInitialized() const;

  // Starts the records of one telemetry cycle on the calling thread; they
  // read the sensor thread's last readings. Never waits on the sensor
  // service and never throws.
  void StartSensorCycle();
  // Refreshes the process views; throws when that fails or there is no
  // process monitor. Returns at once, refreshing nothing, while another
  // refresh is under way.
  void UpdateProcesses();
  // From any thread, without waiting for an update in progress: while set,
  // that update ends at its next process and later ones do nothing.
  void SetProcessUpdatesStopped(bool stopped);

 private:
  std::unique_ptr<Impl> pImpl;
  std::shared_ptr<DiskInventory> disks_;
};

}  // namespace brenmoor::hardware
