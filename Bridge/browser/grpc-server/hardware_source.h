#pragma once

#include <cstddef>
#include <vector>

#include "Bridge/browser/grpc-server/drive_record.h"
#include "Core/hardware-monitoring/hardware_monitor.h"

// What the telemetry service asks of the machine's hardware: the records,
// the process views, the sensor-service state and the two refreshes. The
// service owns one for its whole life; production wraps the hardware
// monitor (MachineHardwareSource), tests and the benchmark use
// FakeHardwareSource. Every call may come from several threads at once.

namespace brenmoor::service {

class HardwareSource {
 public:
  virtual ~HardwareSource() = default;

  virtual hardware::CpuInfo GetCpuInfo() const = 0;
  virtual hardware::GpuInfo GetGpuInfo() const = 0;
  virtual hardware::MemoryInfo GetMemoryInfo() const = 0;
  virtual hardware::MotherboardInfo GetMotherboardInfo() const = 0;
  // The drive list with space, speeds and SMART data; may take seconds.
  virtual std::vector<DriveRecord> GetDiskInfo() const = 0;
  // Forgets the per-drive I/O baselines, so the next drive list starts anew.
  virtual void ResetDiskCache() = 0;
  virtual std::vector<hardware::NetworkInfo> GetNetworkAdapters() const = 0;

  // `kind` 0: CPU view, 1: GPU view, 2: memory view. Each list is already
  // sorted and cut to `limit`.
  virtual std::vector<hardware::ProcessInfo> GetTopProcesses(int kind, std::size_t limit) const = 0;
  virtual std::vector<hardware::ProcessInfo> GetTopDiskProcesses(std::size_t limit) const = 0;
  virtual std::vector<hardware::ProcessInfo> GetTopNetworkProcesses(std::size_t limit) const = 0;

  virtual hardware::LHMStatus GetLHMStatus() const = 0;
  virtual bool HasDcmSensors() const = 0;
  virtual bool IsInitialized() const = 0;

  // Fetches every sensor section once for the record getters that follow.
  virtual void StartSensorCycle() = 0;
  // Refreshes the process views synchronously; throws when that fails.
  virtual void UpdateProcesses() = 0;
  // While set, a process refresh in progress ends early and later ones do
  // nothing (a shut-down); from any thread.
  virtual void SetProcessUpdatesStopped(bool) {}

  // The hardware monitor behind this source (for the database's capture of
  // process lists with an alert); null when there is none.
  virtual hardware::HardwareMonitor* Monitor() { return nullptr; }
};

}  // namespace brenmoor::service
