/*
 * Builds the drive list, one DiskInfo per mounted volume, in layers where later ones overwrite
 * earlier ones: identity and space, rates from kernel counters, sensor readings, then SMART
 * values. Rates are differences from the sample kept by the previous call, so they need two lists.
 * SMART is read on a background thread that ListDrives starts when the cache is due; the list
 * never waits for that reading and uses what the cache holds. list_lock_ covers a whole list, and
 * samples_lock_ and smart_lock_ are taken inside it for the I/O samples and the refresh state.
 */
#include "Core/hardware-monitoring/storage/disk_inventory.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "Core/shared-utils/src/config/config_manager.h"

namespace brenmoor::hardware {
namespace {

namespace fs = std::filesystem;

constexpr auto kSmartCacheAge = std::chrono::seconds(60);
constexpr double kMiB = 1048576.0;
constexpr std::uint64_t kSectorBytes = 512;  // diskstats counts 512-byte sectors on every disk

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

double LimitTemperature(double value) { return std::clamp(value, -40.0, 130.0); }

// Assumed from device_type and not read from the drive, so the type must be set first. An
// "External" disk takes the last branch with queue depth 1, no command queuing and a warning at 50
// degrees.
void SetTypeDefaults(DiskInfo& disk) {
  if (disk.device_type == "NVMe" || disk.device_type == "SSD") {
    disk.supports_trim = true;
    disk.write_cache_enabled = true;
    disk.command_queuing_enabled = true;
    disk.max_queue_depth = 32;
    disk.temperature_warning_threshold = 70;
    disk.temperature_critical_threshold = 80;
  } else {
    disk.supports_trim = false;
    disk.write_cache_enabled = true;
    disk.command_queuing_enabled = disk.device_type == "HDD";
    disk.max_queue_depth = disk.device_type == "HDD" ? 32 : 1;
    disk.temperature_warning_threshold = 50;
    disk.temperature_critical_threshold = 60;
  }
}

// A model that names nothing: no sensor reading may be tied to it.
bool IsKnownModel(const std::string& model) { return !model.empty() && model != "Unknown"; }

}  // namespace

// Keyed by drive, so two volumes on one disk each get an entry with the same identity. A volume
// whose disk cannot be described gets none, and ListDrives then calls it "HDD".
std::map<std::string, PhysicalDiskInfo> MapDrivesToPhysicalDisks(const platform::BlockDevices& devices) {
  std::map<std::string, PhysicalDiskInfo> map;
  for (const platform::MountedVolume& volume : devices.ListVolumes()) {
    const auto identity = devices.DescribeDisk(volume.disk);
    if (!identity) continue;
    PhysicalDiskInfo info;
    info.model = identity->model;
    info.serial_number = identity->serial_number;
    info.firmware_version = identity->firmware_version;
    info.is_nvme = identity->bus == "NVMe";
    info.interface_type = identity->bus;
    // NVMe counts as solid state whatever the rotational flag says.
    info.is_ssd = info.is_nvme || !identity->rotational;
    map[volume.drive] = std::move(info);
  }
  return map;
}

// Takes one sensor, chosen by its type and then by a part of its name; others change nothing. With
// several temperature sensors the last one sets the current value, while minimum and maximum span
// them all.
void ApplyLHMStorageSensors(DiskInfo& disk, const LHMSensorData& sensor) {
  const std::string& name = sensor.name;
  const double value = sensor.value;
  // Converting a negative or NaN double to an unsigned integer is undefined, so both become 0.
  auto to_u64 = [](double v) { return v > 0 ? static_cast<std::uint64_t>(v) : std::uint64_t{0}; };
  if (sensor.type == "Temperature") {
    disk.temperature_celsius = value;
    if (value > disk.max_temperature) disk.max_temperature = value;
    // Zero stands for "no minimum yet"; without that test a fresh record would keep 0 for good.
    if (disk.min_temperature == 0 || disk.min_temperature > value) disk.min_temperature = value;
  } else if (sensor.type == "Level") {
    if (Contains(name, "Available Spare")) {
      // "Available Spare Threshold" also contains "Available Spare", so the longer name has to be
      // told apart here.
      if (Contains(name, "Threshold")) {
        disk.available_spare_threshold = value;
      } else {
        disk.available_spare_percent = value;
      }
    } else if (Contains(name, "Percentage Used")) {
      disk.percentage_used = value;
    }
  } else if (sensor.type == "Data") {
    if (Contains(name, "Data Read")) {
      disk.data_units_read = to_u64(value);
      // The value is in GiB and is scaled before the fraction is cut off: 2.5 gives 2684354560
      // bytes.
      disk.total_bytes_read = to_u64(value * 1024.0 * 1024.0 * 1024.0);
    } else if (Contains(name, "Data Written")) {
      disk.data_units_written = to_u64(value);
      disk.total_bytes_written = to_u64(value * 1024.0 * 1024.0 * 1024.0);
    }
  } else if (sensor.type == "Load") {
    if (Contains(name, "Activity")) disk.active_time_percent = value;
  } else if (sensor.type == "TimeSpan") {
    if (Contains(name, "Power")) disk.power_on_hours = static_cast<std::uint32_t>(to_u64(value));
  }
}

// Lays a SMART record over a drive that may already carry sensor values. Empty texts, an empty
// attribute list and a zero rotation rate leave the drive's own values alone.
void MergeSmartIntoDiskInfo(DiskInfo& disk, const DriveSmartInfo& smart) {
  if (!smart.model.empty()) disk.model = smart.model;
  if (!smart.serial_number.empty()) disk.serial_number = smart.serial_number;
  if (!smart.firmware_version.empty()) disk.firmware_version = smart.firmware_version;
  if (!smart.form_factor.empty()) disk.form_factor = smart.form_factor;
  if (smart.rotation_rate_rpm > 0) disk.rotation_rate_rpm = smart.rotation_rate_rpm;
  if (!smart.attributes.empty()) disk.smart_attributes = smart.attributes;
  // These six are copied without a test, so a zero also replaces an earlier figure such as the
  // sensors' power-on hours.
  disk.power_on_hours = smart.power_on_hours;
  disk.power_cycles = smart.power_cycles;
  disk.reallocated_sectors = smart.reallocated_sectors;
  disk.pending_sectors = smart.pending_sectors;
  disk.media_errors = smart.media_errors;
  disk.unsafe_shutdowns = smart.unsafe_shutdowns;
  // Zero means no SMART temperature. The drive then keeps the sensors' value, and the thermal
  // state below is worked out from that.
  if (smart.temperature_celsius > 0) {
    disk.temperature_celsius = LimitTemperature(smart.temperature_celsius);
    if (smart.temperature_lifetime_min > 0) disk.min_temperature = LimitTemperature(smart.temperature_lifetime_min);
    if (smart.temperature_lifetime_max > 0) disk.max_temperature = LimitTemperature(smart.temperature_lifetime_max);
  }
  // Tested from the highest limit down: 72 degrees fails the first test and becomes "Throttled".
  // The limits are the same for every device type.
  if (disk.temperature_celsius >= 80) {
    disk.thermal_state = "Critical";
    disk.thermal_throttling_active = true;
  } else if (disk.temperature_celsius >= 70) {
    disk.thermal_state = "Throttled";
    disk.thermal_throttling_active = true;
  } else if (disk.temperature_celsius >= 60) {
    disk.thermal_state = "Warning";
  } else {
    disk.thermal_state = "Normal";
  }
  // Other drives have only defaults in these fields, and copying them would wipe out what the
  // sensors gave.
  if (smart.is_nvme) {
    disk.available_spare_percent = smart.available_spare;
    disk.available_spare_threshold = smart.available_spare_threshold;
    disk.percentage_used = smart.percentage_used;
    disk.data_units_read = smart.data_units_read;
    disk.data_units_written = smart.data_units_written;
    disk.critical_warning = smart.critical_warning;
  }
  if (smart.smart_available) {
    disk.smart_status = smart.smart_passed ? "Good" : "Critical";
    if (smart.is_nvme) {
      if (smart.critical_warning != 0) {
        disk.smart_status = "Critical";
      } else if (smart.percentage_used > 90) {
        disk.smart_status = "Warning";
      }
    }
  }
  disk.data_source = DataSource::Smartctl;
}

// Fills each unset option with the real one. runtime and block_devices come first because the
// default provider factory captures them; it holds its own shared pointers and not `this`.
DiskInventory::DiskInventory(DiskInventoryOptions options) : options_(std::move(options)) {
  if (!options_.runtime) options_.runtime = platform::SystemRuntime();
  if (!options_.block_devices) options_.block_devices = std::make_shared<platform::BlockDevices>();
  if (!options_.smartctl_enabled) {
    // Asked anew for each list and not stored.
    options_.smartctl_enabled = [] { return Brenmoor::ConfigManager::GetInstance().GetSnapshot().enableSmartctl; };
  }
  if (!options_.make_smart_provider) {
    options_.make_smart_provider = [devices = options_.block_devices,
                                    runtime = options_.runtime](const platform::StopSignal& stop) {
      SmartSources sources;
      sources.block_devices = devices;
      sources.runtime = runtime;
      sources.stop = stop;
      return std::make_unique<SmartDataProvider>(std::move(sources));
    };
  }
}

// The refresh thread uses `this`, so it must have ended before the members go.
DiskInventory::~DiskInventory() { StopSmartRefresh(); }

// Clears benchmark files left in the Brenmoor folder of each volume, not in its subfolders.
// Failures are ignored: a missing folder ends the loop for that volume and the next one is still
// tried.
void DiskInventory::DeleteBenchmarkTempFiles(const std::vector<platform::MountedVolume>& volumes) const {
  for (const platform::MountedVolume& volume : volumes) {
    std::error_code error;
    // Joining an absolute path would discard mount_root, so "/mnt/data" is first reduced to
    // "mnt/data".
    const fs::path folder = options_.mount_root / fs::path(volume.mount_point).relative_path() / "Brenmoor";
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      // 19 is the 15 characters of the prefix plus the 4 of ".tmp", so the two cannot overlap.
      if (name.rfind("Brenmoor_bench_", 0) == 0 && name.size() >= 19 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
        std::error_code ignored;
        fs::remove(it->path(), ignored);
      }
    }
  }
}

// Reads before writing, so a value that is already 1 needs no write access. False means the key
// could not be created or written; ListDrives goes on regardless.
bool DiskInventory::EnableDiskPerformanceCounters() const {
  constexpr std::string_view kPartMgr = "SYSTEM\\CurrentControlSet\\Services\\PartMgr";
  const platform::Registry registry = options_.registry ? *options_.registry : platform::Registry::Machine();
  if (const auto key = registry.OpenKey(platform::RegistryRoot::LocalMachine, kPartMgr)) {
    if (key->ReadDword("EnableCounterForIoctl") == 1u) return true;
  }
  auto key = registry.CreateKey(platform::RegistryRoot::LocalMachine, kPartMgr);
  if (!key) return false;
  return key->WriteValue("EnableCounterForIoctl", std::uint32_t{1}) == platform::RegistryStatus::Ok;
}

// The next reading of each volume then only stores a new sample, and rates return with the one
// after it.
void DiskInventory::ResetIoBaselines() {
  std::lock_guard lock(samples_lock_);
  samples_.clear();
}

// True means the counters were read, not that rates were worked out: a first or incomparable
// sample leaves the rate fields of `disk` as they were.
bool DiskInventory::ReadDiskPerformance(const platform::MountedVolume& volume, DiskInfo& disk) {
  disk.performance_calculating = false;
  const auto counters = options_.block_devices->ReadCounters(volume.disk);
  if (!counters) return false;
  const platform::SteadyTime t = options_.runtime->SteadyNow();
  // Keyed by the volume's block device, not its drive letter: letters are
  // handed out again in mount order whenever a file system comes or goes, and
  // a letter's earlier sample may belong to another disk's counters.
  const std::string& key = volume.device.empty() ? volume.disk : volume.device;
  // Held from the comparison to the store, so that the old sample and its replacement belong to
  // one step.
  std::lock_guard lock(samples_lock_);
  DiskPerformanceSample& sample = samples_[key];
  // A device name that now stands for another disk, or operation counts that
  // went back (the disk was re-attached), only start a new baseline.
  const bool comparable = sample.valid && sample.disk == volume.disk &&
                          counters->reads_completed >= sample.counters.reads_completed &&
                          counters->writes_completed >= sample.counters.writes_completed;
  if (comparable) {
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - sample.time).count();
    // Two readings within the same millisecond give no rates, which avoids a division by zero.
    if (ms > 0) {
      const double s = static_cast<double>(ms) / 1000.0;
      const platform::DiskCounters& before = sample.counters;
      // A counter that went back gives 0; the plain unsigned difference would wrap to a huge
      // number.
      auto delta = [](std::uint64_t now, std::uint64_t then) {
        return now > then ? static_cast<double>(now - then) : 0.0;
      };
      // 20480 sectors in 2 seconds are 10485760 bytes, or 10 MiB, and give 5.0.
      disk.read_speed_mbps = delta(counters->sectors_read, before.sectors_read) * kSectorBytes / kMiB / s;
      disk.write_speed_mbps = delta(counters->sectors_written, before.sectors_written) * kSectorBytes / kMiB / s;
      // `comparable` has made sure that neither count went back, so the differences cannot wrap
      // below zero.
      const auto reads = static_cast<std::uint32_t>(counters->reads_completed - before.reads_completed);
      const auto writes = static_cast<std::uint32_t>(counters->writes_completed - before.writes_completed);
      disk.read_iops = reads == 0 ? 0 : static_cast<std::uint32_t>(reads / s);
      disk.write_iops = writes == 0 ? 0 : static_cast<std::uint32_t>(writes / s);
      disk.queue_length = static_cast<std::uint32_t>(counters->in_flight);
      // The kernel counts the time the disk was busy, where an idle-time
      // counter would count the rest; a counter that went backwards (the
      // disk was re-attached) leaves the figure as it was.
      if (counters->io_time_ms >= before.io_time_ms) {
        const double busy = static_cast<double>(counters->io_time_ms - before.io_time_ms);
        disk.active_time_percent = std::clamp(busy / static_cast<double>(ms) * 100.0, 0.0, 100.0);
      }
      const double read_time = delta(counters->read_time_ms, before.read_time_ms);
      const double write_time = delta(counters->write_time_ms, before.write_time_ms);
      // The mean per finished operation: 300 ms spent on 60 reads give 5 ms. With no reads there
      // is nothing to divide by.
      disk.read_latency_ms = reads != 0 ? read_time / reads : 0.0;
      disk.write_latency_ms = writes != 0 ? write_time / writes : 0.0;
      const double operations = static_cast<double>(reads) + static_cast<double>(writes);
      disk.average_response_time_ms = operations != 0 ? (read_time + write_time) / operations : 0.0;
    }
  }
  // Stored even when no rates came out, since this is how a new baseline starts.
  sample.counters = *counters;
  sample.time = t;
  sample.disk = volume.disk;
  sample.valid = true;
  return true;
}

// `sensors` may be null, and the sensor layer is then left out. The lock is held throughout, so a
// second caller waits for the first list to finish.
std::vector<DiskInfo> DiskInventory::ListDrives(const AllSensorData* sensors) {
  std::lock_guard lock(list_lock_);
  const std::vector<platform::MountedVolume> volumes = options_.block_devices->ListVolumes();
  // Done once per inventory, on its first list and before any drive is looked at.
  if (!first_call_done_) {
    first_call_done_ = true;
    DeleteBenchmarkTempFiles(volumes);
    EnableDiskPerformanceCounters();
  }
  const auto physical = MapDrivesToPhysicalDisks(*options_.block_devices);

  std::vector<DiskInfo> drives;
  for (const platform::MountedVolume& volume : volumes) {
    const auto space = options_.block_devices->QuerySpace(volume);
    // A volume whose space cannot be read is left out of the list altogether.
    if (!space) continue;
    DiskInfo disk;
    disk.device_id = volume.drive;
    // Shifting by 30 rounds down to whole GiB: 500107862016 bytes become 465.
    disk.total_gb = static_cast<std::int32_t>(space->total_bytes >> 30);
    disk.free_gb = static_cast<std::int32_t>(space->free_bytes >> 30);
    disk.used_gb = disk.total_gb - disk.free_gb;
    // The blocks reserved for root are neither used nor free to the user:
    // the share is of what the user can ever fill, as df reports it.
    const auto available_gb = static_cast<std::int32_t>(space->available_bytes >> 30);
    const std::int64_t usable_gb = static_cast<std::int64_t>(disk.used_gb) + available_gb;
    // With 100 total, 20 free and 15 available, 80 are used out of a usable 95, which gives 84.2
    // percent and not 80. Volumes under 1 GiB show 0.
    disk.usage_percent = disk.total_gb < 1 || usable_gb <= 0 ? 0.0 : static_cast<double>(disk.used_gb) / usable_gb * 100.0;
    if (const auto found = physical.find(volume.drive); found == physical.end()) {
      disk.device_type = "HDD";
    } else {
      const PhysicalDiskInfo& info = found->second;
      if (!info.model.empty()) disk.model = info.model;
      if (!info.serial_number.empty()) disk.serial_number = info.serial_number;
      if (!info.firmware_version.empty()) disk.firmware_version = info.firmware_version;
      disk.interface_type = info.interface_type;
      // The order decides: a USB disk that does not rotate is an "SSD", and only a rotating one is
      // "External".
      disk.device_type = info.is_nvme ? "NVMe" : info.is_ssd ? "SSD" : info.interface_type == "USB" ? "External" : "HDD";
    }
    ReadDiskPerformance(volume, disk);
    // Has to follow the choice of device_type above.
    SetTypeDefaults(disk);
    drives.push_back(std::move(disk));
  }

  if (sensors) {
    // First each hardware name is tied to one drive, then all its sensors go there. The first
    // drive whose model occurs in the name wins, so of two drives with the same model only the
    // first gets readings.
    std::map<std::string, std::size_t> owner;  // sensor hardware name -> drive
    for (const LHMSensorData& sensor : sensors->storage_sensors) {
      if (owner.count(sensor.hardware)) continue;
      for (std::size_t i = 0; i < drives.size(); ++i) {
        if (IsKnownModel(drives[i].model) && sensor.hardware.find(drives[i].model) != std::string::npos) {
          owner[sensor.hardware] = i;
          break;
        }
      }
    }
    for (const LHMSensorData& sensor : sensors->storage_sensors) {
      const auto found = owner.find(sensor.hardware);
      if (found == owner.end()) continue;
      ApplyLHMStorageSensors(drives[found->second], sensor);
      drives[found->second].data_source = DataSource::LHM;
    }
  }

  // Comes last so that SMART values win over the sensors'.
  ApplySmart(drives);
  return drives;
}

// Merges what the cache held before any refresh started here, because a new thread cannot publish
// while smart_lock_ is held. If starting the thread throws, this list goes without SMART figures.
void DiskInventory::ApplySmart(std::vector<DiskInfo>& drives) {
  try {
    if (!options_.smartctl_enabled()) return;
    std::lock_guard lock(smart_lock_);
    StartSmartRefreshWhenDue(drives);
    for (DiskInfo& disk : drives) {
      const auto cached = smart_cache_.find(disk.device_id);
      if (cached == smart_cache_.end()) continue;
      // A record with neither a model nor SMART data is a failed reading; merging it would put
      // zeros over good figures.
      if (!cached->second.model.empty() || cached->second.smart_available) MergeSmartIntoDiskInfo(disk, cached->second);
    }
  } catch (...) {
    // A SMART failure costs the SMART figures of this list, never the list.
  }
}

// Call with smart_lock_ held. Once smart_unavailable_ is set, this inventory starts no further
// refresh.
void DiskInventory::StartSmartRefreshWhenDue(const std::vector<DiskInfo>& drives) {
  if (smart_running_ || smart_stopping_ || smart_unavailable_) return;
  // The age counts from the end of the last refresh, so a slow one does not make the next due at
  // once.
  if (smart_refreshed_ && options_.runtime->SteadyNow() - *smart_refreshed_ < kSmartCacheAge) return;
  std::vector<std::string> names;
  for (const DiskInfo& disk : drives) names.push_back(disk.device_id);
  // The previous refresh has left its locked end (it cleared
  // smart_running_ there), so this join is immediate.
  smart_thread_.Join();
  smart_running_ = true;
  try {
    smart_thread_ = options_.runtime->StartThread(
        "disk-smart", [this, names = std::move(names), stop = smart_stop_] { RefreshSmart(names, stop); });
  } catch (...) {
    // Left true, it would block every later refresh and keep WaitForSmartRefresh waiting forever.
    smart_running_ = false;
    throw;
  }
}

// Runs on the refresh thread and reads the drives without the lock, so lists can go on meanwhile.
// provider_ needs no lock, since StopSmartRefresh touches it only after joining this thread.
void DiskInventory::RefreshSmart(const std::vector<std::string>& drives, const platform::StopSignal& stop) {
  std::map<std::string, DriveSmartInfo> readings;
  bool unavailable = false;
  try {
    // Creating the provider looks for smartctl, which runs it.
    if (!provider_) provider_ = options_.make_smart_provider(stop);
    unavailable = !provider_ || !provider_->smartctl_available;
    if (!unavailable) {
      for (const std::string& drive : drives) {
        if (stop.Requested()) break;
        readings[drive] = provider_->ReadDriveSmart(drive);
      }
    }
  } catch (...) {
    // The readings stored so far stand; the others wait for the next refresh.
  }
  std::lock_guard lock(smart_lock_);
  // Replaces the whole cache, so drives that were not reached, after a stop or an exception, have
  // no entry until the next refresh. An unavailable provider leaves the old readings in place.
  if (!unavailable) smart_cache_ = std::move(readings);
  // A provider ended by the stop is let go with it, and found again later.
  smart_unavailable_ = unavailable && !stop.Requested();
  smart_refreshed_ = options_.runtime->SteadyNow();
  smart_running_ = false;
  smart_finished_.notify_all();
}

// Ends a running refresh and leaves the inventory able to start another. smart_stopping_ keeps a
// concurrent list from starting a thread in between.
void DiskInventory::StopSmartRefresh() {
  platform::StopSignal stop;
  platform::RuntimeThread thread;
  {
    std::lock_guard lock(smart_lock_);
    smart_stopping_ = true;
    stop = smart_stop_;
    thread = std::move(smart_thread_);
  }
  stop.Request();
  // Joined without the lock: RefreshSmart takes smart_lock_ at its end, and holding it here would
  // deadlock.
  thread.Join();
  std::lock_guard lock(smart_lock_);
  provider_.reset();
  // The old signal stays requested, so a later refresh needs a new one.
  smart_stop_ = platform::StopSignal();
  smart_stopping_ = false;
}

// Starts nothing itself and returns at once when no refresh is running.
void DiskInventory::WaitForSmartRefresh() {
  std::unique_lock lock(smart_lock_);
  smart_finished_.wait(lock, [this] { return !smart_running_; });
}

// One inventory for the whole process, made on the first call. Callers share ownership, so one
// that keeps the pointer can still use it during shutdown.
std::shared_ptr<DiskInventory> ProcessDiskInventory() {
  static const std::shared_ptr<DiskInventory> inventory = std::make_shared<DiskInventory>();
  return inventory;
}

// Drops only the I/O samples; the SMART cache and the first-call flag stay.
void ResetDiskCache() { ProcessDiskInventory()->ResetIoBaselines(); }

}  // namespace brenmoor::hardware
