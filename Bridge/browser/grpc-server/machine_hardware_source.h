#pragma once

#include <memory>

#include "Bridge/browser/grpc-server/hardware_source.h"
#include "Core/hardware-monitoring/hardware_monitor_sources.h"

namespace brenmoor::service {

// The hardware source of this machine: the hardware monitor, created with
// the source (which starts the sensor service's connection in the
// background) and destroyed with it.
class MachineHardwareSource final : public HardwareSource {
 public:
  MachineHardwareSource();
  // The monitor over the given sources (tests, benchmark).
  explicit MachineHardwareSource(hardware::HardwareMonitorSources sources);
  ~MachineHardwareSource() override;

  hardware::CpuInfo GetCpuInfo() const override;
  hardware::GpuInfo GetGpuInfo() const override;
  hardware::MemoryInfo GetMemoryInfo() const override;
  hardware::MotherboardInfo GetMotherboardInfo() const override;
  std::vector<DriveRecord> GetDiskInfo() const override;
  void ResetDiskCache() override;
  std::vector<hardware::NetworkInfo> GetNetworkAdapters() const override;
  std::vector<hardware::ProcessInfo> GetTopProcesses(int kind, std::size_t limit) const override;
  std::vector<hardware::ProcessInfo> GetTopDiskProcesses(std::size_t limit) const override;
  std::vector<hardware::ProcessInfo> GetTopNetworkProcesses(std::size_t limit) const override;
  hardware::LHMStatus GetLHMStatus() const override;
  bool HasDcmSensors() const override;
  bool IsInitialized() const override;
  void StartSensorCycle() override;
  void UpdateProcesses() override;
  void SetProcessUpdatesStopped(bool stopped) override {
    if (monitor_) monitor_->SetProcessUpdatesStopped(stopped);
  }
  hardware::HardwareMonitor* Monitor() override { return monitor_.get(); }

 private:
  std::unique_ptr<hardware::HardwareMonitor> monitor_;
};

}  // namespace brenmoor::service
