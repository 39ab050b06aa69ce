#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What the disk inventory asks of the machine's drives: which file systems
// are mounted from block devices and under which drive letter, the whole
// disk beneath each, that disk's identity and its cumulative I/O counters.
//
// Drive letters: the root file system is "C:", then the other mounted
// block-device file systems in mount-point order ("D:", "E:", ... up to
// "Z:"). A device mounted more than once counts once, under its first mount
// point in that order. Loop, zram and RAM devices are not drives.

namespace brenmoor::platform {

struct MountedVolume {
  std::string drive;        // "C:"
  std::string mount_point;  // "/"
  std::string device;       // the mount source as mountinfo shows it, "/dev/vda1"
  std::string fs_type;      // "ext4"
  std::string disk;         // kernel name of the whole disk beneath, "vda"
};

struct VolumeSpace {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;       // every free block, reserved ones included
  std::uint64_t available_bytes = 0;  // free blocks an ordinary user may fill
};

// Size and free space of the file system that holds `path` (statvfs(3));
// empty when it cannot be asked.
std::optional<VolumeSpace> QueryVolumeSpace(const std::filesystem::path& path);

// The bytes this process can still write there: root may fill the blocks
// reserved for it, an ordinary user may not.
std::uint64_t WritableBytes(const VolumeSpace& space);

struct DiskIdentity {
  std::string name;           // "vda", "nvme0n1", "sda"
  std::string device_node;    // "/dev/vda"
  std::string model;          // empty when the disk reports none
  std::string serial_number;  // sysfs or udev; empty when neither knows
  std::string firmware_version;
  std::string bus;  // "NVMe", "SATA", "USB", "SCSI", "virtio" or empty
  bool rotational = false;
  bool removable = false;
};

// The kernel's cumulative counters of one whole disk (/proc/diskstats).
struct DiskCounters {
  std::uint64_t reads_completed = 0;
  std::uint64_t sectors_read = 0;  // 512-byte units whatever the disk's sector size
  std::uint64_t read_time_ms = 0;
  std::uint64_t writes_completed = 0;
  std::uint64_t sectors_written = 0;
  std::uint64_t write_time_ms = 0;
  std::uint64_t in_flight = 0;
  std::uint64_t io_time_ms = 0;  // time the disk had requests in flight
};

struct BlockDeviceRoots {
  std::filesystem::path sys_root = "/sys";
  std::filesystem::path proc_root = "/proc";
  std::filesystem::path udev_data = "/run/udev/data";
  // Size and free space of the file system mounted at a path; statvfs(3)
  // when unset.
  std::function<std::optional<VolumeSpace>(const std::filesystem::path&)> query_space;
};

class BlockDevices {
 public:
  explicit BlockDevices(BlockDeviceRoots roots = {});

  // The drive-lettered volumes, "C:" first. Reads mountinfo and sysfs anew.
  std::vector<MountedVolume> ListVolumes() const;
  std::optional<VolumeSpace> QuerySpace(const MountedVolume& volume) const;
  // Empty when sysfs does not know the disk.
  std::optional<DiskIdentity> DescribeDisk(const std::string& disk) const;
  std::optional<DiskCounters> ReadCounters(const std::string& disk) const;

 private:
  BlockDeviceRoots roots_;
};

// Parses one whole-disk line of /proc/diskstats for `disk`; empty when the
// text has no line for it.
std::optional<DiskCounters> FindDiskCounters(const std::string& diskstats, const std::string& disk);

}  // namespace brenmoor::platform
