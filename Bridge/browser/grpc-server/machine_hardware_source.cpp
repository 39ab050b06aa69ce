/*
 * Implements the hardware source by forwarding its calls to one hardware monitor that it owns.
 * Both constructors create the monitor and nothing replaces it later, so the forwarding methods
 * use the pointer without a null check. No locking or caching happens here: results, exceptions
 * and thread safety are those of the monitor.
 */
#include "Bridge/browser/grpc-server/machine_hardware_source.h"

#include <utility>

namespace brenmoor::service {

MachineHardwareSource::MachineHardwareSource() : monitor_(std::make_unique<hardware::HardwareMonitor>()) {}

// Takes the sources by value and moves them on, so the caller's copy is needed no longer than this
// call.
MachineHardwareSource::MachineHardwareSource(hardware::HardwareMonitorSources sources)
    : monitor_(std::make_unique<hardware::HardwareMonitor>(std::move(sources))) {}

// Destroys the monitor too, so a pointer obtained from Monitor() must not be used after this.
MachineHardwareSource::~MachineHardwareSource() = default;

hardware::CpuInfo MachineHardwareSource::GetCpuInfo() const { return monitor_->GetCpuInfo(); }

hardware::GpuInfo MachineHardwareSource::GetGpuInfo() const { return monitor_->GetGpuInfo(); }

hardware::MemoryInfo MachineHardwareSource::GetMemoryInfo() const { return monitor_->GetMemoryInfo(); }

hardware::MotherboardInfo MachineHardwareSource::GetMotherboardInfo() const {
  return monitor_->GetMotherboardInfo();
}

// May take seconds; StoreInventoryToDatabase calls it while holding its disk lock.
std::vector<DriveRecord> MachineHardwareSource::GetDiskInfo() const { return monitor_->GetDiskInfo(); }

void MachineHardwareSource::ResetDiskCache() { monitor_->ResetDiskCache(); }

std::vector<hardware::NetworkInfo> MachineHardwareSource::GetNetworkAdapters() const {
  return monitor_->GetNetworkAdapters();
}

// `kind` is passed on unchecked; the interface defines 0, 1 and 2.
std::vector<hardware::ProcessInfo> MachineHardwareSource::GetTopProcesses(int kind, std::size_t limit) const {
  return monitor_->GetTopProcesses(kind, limit);
}

std::vector<hardware::ProcessInfo> MachineHardwareSource::GetTopDiskProcesses(std::size_t limit) const {
  return monitor_->GetTopDiskProcesses(limit);
}

std::vector<hardware::ProcessInfo> MachineHardwareSource::GetTopNetworkProcesses(std::size_t limit) const {
  return monitor_->GetTopNetworkProcesses(limit);
}

hardware::LHMStatus MachineHardwareSource::GetLHMStatus() const { return monitor_->GetLHMStatus(); }

bool MachineHardwareSource::HasDcmSensors() const { return monitor_->HasDcmSensors(); }

bool MachineHardwareSource::IsInitialized() const { return monitor_->IsInitialized(); }

void MachineHardwareSource::StartSensorCycle() { monitor_->StartSensorCycle(); }

void MachineHardwareSource::UpdateProcesses() { monitor_->UpdateProcesses(); }

}  // namespace brenmoor::service
