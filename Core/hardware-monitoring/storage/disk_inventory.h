#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/records/disk_info.h"
#include "Core/hardware-monitoring/storage/smart_data_provider.h"
#include "LHMService/integration/sensor_data.h"
#include "Platform/block_devices/block_devices.h"
#include "Platform/registry/registry.h"
#include "Platform/runtime/runtime.h"

namespace brenmoor::hardware {

// What lies beneath one drive letter.
struct PhysicalDiskInfo {
  std::string model;
  std::string interface_type;  // "NVMe", "SATA", "USB", "SCSI", "virtio" or empty
  bool is_nvme = false;
  std::string serial_number;
  std::string firmware_version;
  bool is_ssd = false;
};

// Drive string ("C:") to the disk beneath it; drives whose disk sysfs does
// not describe are absent.
std::map<std::string, PhysicalDiskInfo> MapDrivesToPhysicalDisks(const platform::BlockDevices& devices);

void MergeSmartIntoDiskInfo(DiskInfo& disk, const DriveSmartInfo& smart);
void ApplyLHMStorageSensors(DiskInfo& disk, const LHMSensorData& sensor);

struct DiskInventoryOptions {
  std::shared_ptr<const platform::BlockDevices> block_devices;  // this machine's when null
  // Makes the SMART provider on the first SMART step; unset: one over
  // this machine's smartctl and drives.
  std::function<std::unique_ptr<SmartDataProvider>()> make_smart_provider;
  // Whether SMART is read at all; unset: ENABLE_SMARTCTL of the configuration.
  std::function<bool()> smartctl_enabled;
  std::shared_ptr<platform::Runtime> runtime;  // SystemRuntime() when null
  // Where the mount points lie: "/" on a machine, a folder of its own in tests.
  std::filesystem::path mount_root = "/";
  // Where the disk-counter switch is kept; the machine's registry when unset.
  std::optional<platform::Registry> registry;
};

// The drive list with its state: the I/O-rate baselines, the 60-second
// SMART cache and the provider behind it. One list at a time: the whole call
// holds one lock, since every part of that state is shared by the calls.
class DiskInventory {
 public:
  explicit DiskInventory(DiskInventoryOptions options = {});
  ~DiskInventory();

  // One record per drive letter, "C:" first. `sensors` is the sensor
  // service's last reading, null when there is no sensor service.
  std::vector<DiskInfo> ListDrives(const AllSensorData* sensors);

  // Forgets every drive's last counter sample: the next list only takes new
  // baselines, the one after it reports rates over a fresh interval.
  void ResetIoBaselines();

  // Fills the rate fields of `disk` from the counters of the disk beneath
  // `volume`; false when they could not be read. Rates need a sample from
  // an earlier call.
  bool ReadDiskPerformance(const platform::MountedVolume& volume, DiskInfo& disk);

  // Turns the disk-counter switch on unless it already is; false when it
  // could not be set. The kernel's counters are always on, so the I/O rates
  // do not wait on it; it is kept for the programs that read the switch.
  bool EnableDiskPerformanceCounters() const;

 private:
  struct DiskPerformanceSample {
    platform::DiskCounters counters;
    platform::SteadyTime time{};
    bool valid = false;
  };

  void DeleteBenchmarkTempFiles(const std::vector<platform::MountedVolume>& volumes) const;
  void ApplySmart(std::vector<DiskInfo>& drives, platform::SteadyTime now);

  DiskInventoryOptions options_;
  std::mutex list_lock_;  // held for a whole ListDrives
  bool first_call_done_ = false;
  std::map<std::string, DriveSmartInfo> smart_cache_;
  platform::SteadyTime smart_refreshed_{};
  std::unique_ptr<SmartDataProvider> provider_;
  // Taken alone by ResetIoBaselines, so a reset never waits for a list that
  // is running smartctl.
  std::mutex samples_lock_;
  std::map<std::string, DiskPerformanceSample> samples_;
};

// The inventory of the process, shared by every hardware monitor.
std::shared_ptr<DiskInventory> ProcessDiskInventory();

// Resets the I/O-rate baselines of the process's inventory.
void ResetDiskCache();

}  // namespace brenmoor::hardware
