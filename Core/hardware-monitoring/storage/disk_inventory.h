#pragma once

#include <chrono>
#include <condition_variable>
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
  // Makes the SMART provider on the first SMART refresh, with the signal
  // that ends its runs; unset: one over this machine's smartctl and drives.
  std::function<std::unique_ptr<SmartDataProvider>(const platform::StopSignal& stop)> make_smart_provider;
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
// holds one lock, since the baselines are shared by the calls.
//
// SMART is read on a thread of its own, never by a list: smartctl may take
// seconds per drive, or hang on a device until its time-out, and the lists
// serve the telemetry snapshot and the web requests. A list merges the
// readings of the last finished refresh and starts the next refresh once
// those are 60 s old, counted from the refresh's end. Drives whose read
// failed or ran out of time are kept as such, so a failing drive is asked
// again only with the next refresh.
class DiskInventory {
 public:
  explicit DiskInventory(DiskInventoryOptions options = {});
  // Ends a SMART refresh in progress, as StopSmartRefresh.
  ~DiskInventory();

  // One record per drive letter, "C:" first. `sensors` is the sensor
  // service's last reading, null when there is no sensor service.
  std::vector<DiskInfo> ListDrives(const AllSensorData* sensors);

  // Ends the SMART refresh in progress at once (its smartctl run is killed)
  // and waits for its thread; the provider is let go. A later list starts
  // afresh. For the owner's stop.
  void StopSmartRefresh();
  // Waits until no SMART refresh runs (tests, diagnostics).
  void WaitForSmartRefresh();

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
    std::string disk;  // the whole disk the counters are of
    bool valid = false;
  };

  void DeleteBenchmarkTempFiles(const std::vector<platform::MountedVolume>& volumes) const;
  void ApplySmart(std::vector<DiskInfo>& drives);
  // Starts a refresh when the readings are due and none runs; under smart_lock_.
  void StartSmartRefreshWhenDue(const std::vector<DiskInfo>& drives);
  // The body of the refresh thread.
  void RefreshSmart(const std::vector<std::string>& drives, const platform::StopSignal& stop);

  DiskInventoryOptions options_;
  std::mutex list_lock_;  // held for a whole ListDrives
  bool first_call_done_ = false;

  // Guards the SMART state below; never held across a smartctl run.
  std::mutex smart_lock_;
  std::condition_variable smart_finished_;
  std::map<std::string, DriveSmartInfo> smart_cache_;
  std::optional<platform::SteadyTime> smart_refreshed_;  // end of the last refresh
  bool smart_running_ = false;
  bool smart_stopping_ = false;
  // The provider found no working smartctl: it is not looked for again.
  bool smart_unavailable_ = false;
  platform::StopSignal smart_stop_;  // ends the runs of the current provider
  platform::RuntimeThread smart_thread_;
  // Used by the refresh thread alone, and by StopSmartRefresh once that
  // thread has ended.
  std::unique_ptr<SmartDataProvider> provider_;
  // Taken alone by ResetIoBaselines, so a reset never waits for a list that
  // is running smartctl.
  std::mutex samples_lock_;
  std::map<std::string, DiskPerformanceSample> samples_;  // by the volume's block device
};

// The inventory of the process, shared by every hardware monitor.
std::shared_ptr<DiskInventory> ProcessDiskInventory();

// Resets the I/O-rate baselines of the process's inventory.
void ResetDiskCache();

}  // namespace brenmoor::hardware
