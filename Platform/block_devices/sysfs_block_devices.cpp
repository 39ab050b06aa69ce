/*
 * Finds the mounted file systems that lie on real disks, gives them drive letters, and describes
 * the disks from sysfs, udev and diskstats text. Volume listing joins two sources on the
 * "major:minor" device number: a map built from the block folder of sysfs, and the lines of
 * mountinfo. The disk name found there is what callers pass on to ask for identity or counters.
 * Nothing is cached: the object holds just its root paths and the optional space hook, so calls
 * need no order and reflect the moment they run.
 */
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "Core/shared-utils/src/text/text.h"
#include "Platform/block_devices/block_devices.h"
#include "Platform/proc_text/proc_text.h"

namespace brenmoor::platform {
namespace {

namespace fs = std::filesystem;
using proc_text::ReadAttribute;
using proc_text::SplitFields;

// rfind with position 0 is a prefix test, so "ram0" matches but "zram0" does not match "ram" and
// needs its own test.
bool IsNotADrive(const std::string& name) {
  return name.rfind("loop", 0) == 0 || name.rfind("zram", 0) == 0 || name.rfind("ram", 0) == 0;
}

// Directory order is arbitrary; sorting makes the choice of a volume's first slave repeatable. A
// folder that cannot be opened gives an empty list.
std::vector<std::string> SortedEntries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Device number ("254:1") to the whole disk it lies on; partitions, and
// device-mapper or md volumes through the first device beneath them.
std::map<std::string, std::string> DeviceNumbersToDisks(const fs::path& block) {
  std::map<std::string, std::string> disks;
  std::map<std::string, std::string> partition_disks;  // "vda1" -> "vda"
  // Resolved after the loop, because a volume can sort before the disk it lies on: "dm-0" comes
  // before "vda", whose partitions are not yet known then.
  std::vector<std::pair<std::string, std::string>> stacked;  // dm volume -> its first slave
  for (const std::string& name : SortedEntries(block)) {
    if (IsNotADrive(name)) continue;
    const fs::path folder = block / name;
    const auto number = ReadAttribute(folder / "dev");
    if (!number) continue;
    partition_disks[name] = name;
    for (const std::string& child : SortedEntries(folder)) {
      // The kernel names a partition after its disk ("vda1", "nvme0n1p2"):
      // the disk's other entries (queue, holders, dev...) need no look.
      if (!child.starts_with(name) || !fs::exists(folder / child / "partition")) continue;
      if (const auto part = ReadAttribute(folder / child / "dev")) disks[*part] = name;
      partition_disks[child] = name;
    }
    const auto slaves = SortedEntries(folder / "slaves");
    // A device with nothing beneath it is its own disk, which also covers a file system made on a
    // whole disk without partitions.
    if (slaves.empty()) {
      disks[*number] = name;
    } else {
      stacked.emplace_back(*number, slaves.front());
    }
  }
  // With "dm-0" numbered 253:0 and first slave "vda2", partition_disks turns "vda2" into "vda", so
  // 253:0 maps to "vda". A slave that was not recorded, such as a loop device, leaves the volume
  // out of the map and so without a letter.
  for (const auto& [number, slave] : stacked) {
    if (auto it = partition_disks.find(slave); it != partition_disks.end()) disks[number] = it->second;
  }
  return disks;
}

// mountinfo writes blanks and a few other bytes of a path as \ooo.
std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Takes a backslash only with three octal digits after it; anything else is copied unchanged.
    // "\040" gives 0*64 + 4*8 + 0 = 32, a blank.
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::all_of(text.begin() + static_cast<long>(i) + 1, text.begin() + static_cast<long>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

struct MountLine {
  std::string number;
  std::string mount_point;
  std::string fs_type;
  std::string source;
};

std::vector<MountLine> ParseMountinfo(const std::string& text) {
  std::vector<MountLine> mounts;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const auto fields = SplitFields(std::string_view(text).substr(start, end - start));
    start = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // The number of optional fields varies, so type and source are found from the dash, not by
    // fixed index. In "36 35 254:1 / /home rw shared:1 - ext4 /dev/vda1 rw" the dash is field 7,
    // the type field 8 and the source field 9. The size checks keep fields[4] and dash[2] within
    // the line.
    if (fields.size() < 6 || dash == fields.end() || fields.end() - dash < 3) continue;
    mounts.push_back({std::string(fields[2]), Unescape(fields[4]), std::string(dash[1]), Unescape(dash[2])});
  }
  return mounts;
}

// Resolves the sysfs link to the real device path, whose folder names show the controllers passed
// on the way. The order of the tests matters: USB and SATA disks also have a "/host" folder in
// that path, so the SCSI test must come last.
std::string Bus(const fs::path& disk_folder, const std::string& name) {
  if (name.rfind("nvme", 0) == 0) return "NVMe";
  std::error_code error;
  const std::string path = fs::canonical(disk_folder, error).string();
  if (error) return "";
  if (path.find("/usb") != std::string::npos) return "USB";
  if (path.find("/ata") != std::string::npos) return "SATA";
  if (path.find("/virtio") != std::string::npos) return "virtio";
  if (path.find("/host") != std::string::npos) return "SCSI";
  return "";
}

std::string UdevValue(const fs::path& file, std::string_view key) {
  const auto text = proc_text::ReadFile(file);
  if (!text) return "";
  // The "=" ends the key, so looking for ID_MODEL does not stop at ID_MODEL_ENC.
  const std::string prefix = "E:" + std::string(key) + "=";
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    if (text->compare(start, prefix.size(), prefix) == 0) {
      return std::string(proc_text::Trim(std::string_view(*text).substr(start + prefix.size(),
                                                                        end - start - prefix.size())));
    }
    start = end + 1;
  }
  return "";
}

}  // namespace

std::optional<VolumeSpace> QueryVolumeSpace(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  VolumeSpace space;
  // Block counts are in units of f_frsize, not f_bsize. Widening before the multiplication keeps
  // large volumes from overflowing where the count type is 32 bits.
  space.total_bytes = static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize;
  space.free_bytes = static_cast<std::uint64_t>(info.f_bfree) * info.f_frsize;
  space.available_bytes = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  return space;
}

std::uint64_t WritableBytes(const VolumeSpace& space) {
  return ::geteuid() == 0 ? space.free_bytes : space.available_bytes;
}

BlockDevices::BlockDevices(BlockDeviceRoots roots) : roots_(std::move(roots)) {}

std::vector<MountedVolume> BlockDevices::ListVolumes() const {
  const auto disks = DeviceNumbersToDisks(roots_.sys_root / "block");
  const auto text = proc_text::ReadFile(roots_.proc_root / "self" / "mountinfo");
  std::vector<MountLine> mounts = text ? ParseMountinfo(*text) : std::vector<MountLine>{};
  // Puts "/" first so that it gets "C:". Being stable, the sort keeps mountinfo's order for lines
  // with the same mount point.
  std::stable_sort(mounts.begin(), mounts.end(), [](const MountLine& a, const MountLine& b) {
    const bool a_root = a.mount_point == "/";
    const bool b_root = b.mount_point == "/";
    if (a_root != b_root) return a_root;
    return a.mount_point < b.mount_point;
  });
  std::vector<MountedVolume> volumes;
  std::set<std::string> seen;
  char letter = 'C';
  for (const MountLine& mount : mounts) {
    if (letter > 'Z') break;
    const auto disk = disks.find(mount.number);
    // Mounts without a disk, such as proc or tmpfs, and repeats of a device number are passed over
    // without using up a letter. If 254:1 is mounted at "/" and again at "/srv", just "/" is
    // listed.
    if (disk == disks.end() || !seen.insert(mount.number).second) continue;
    MountedVolume volume;
    volume.drive = std::string(1, letter++) + ":";
    volume.mount_point = mount.mount_point;
    volume.device = mount.source;
    volume.fs_type = mount.fs_type;
    volume.disk = disk->second;
    volumes.push_back(std::move(volume));
  }
  return volumes;
}

std::optional<VolumeSpace> BlockDevices::QuerySpace(const MountedVolume& volume) const {
  if (roots_.query_space) return roots_.query_space(volume.mount_point);
  return QueryVolumeSpace(volume.mount_point);
}

std::optional<DiskIdentity> BlockDevices::DescribeDisk(const std::string& disk) const {
  // The name becomes a path component below, so one with a slash is refused.
  if (disk.empty() || disk.find('/') != std::string::npos || IsNotADrive(disk)) return std::nullopt;
  const fs::path folder = roots_.sys_root / "block" / disk;
  const auto number = ReadAttribute(folder / "dev");
  if (!number) return std::nullopt;
  DiskIdentity identity;
  identity.name = disk;
  identity.device_node = "/dev/" + disk;
  std::string vendor = ReadAttribute(folder / "device" / "vendor").value_or("");
  // virtio and some NVMe drivers give the PCI vendor number here: no name.
  if (vendor.rfind("0x", 0) == 0) vendor.clear();
  identity.model = ReadAttribute(folder / "device" / "model").value_or("");
  // "ATA" is the generic vendor text of disks behind the SCSI layer, not a maker. Vendor "ACME"
  // with model "Disk 5" gives "ACME Disk 5"; a model already starting with "ACME" stays as it is.
  if (!vendor.empty() && vendor != "ATA" && identity.model.rfind(vendor, 0) != 0) {
    identity.model = identity.model.empty() ? vendor : vendor + " " + identity.model;
  }
  identity.serial_number = ReadAttribute(folder / "device" / "serial").value_or("");
  // virtio block devices give theirs on the disk itself, not its device.
  if (identity.serial_number.empty()) identity.serial_number = ReadAttribute(folder / "serial").value_or("");
  // udev names its record of a block device "b" plus the device number, for example "b254:0".
  const fs::path udev = roots_.udev_data / ("b" + *number);
  if (identity.serial_number.empty()) identity.serial_number = UdevValue(udev, "ID_SERIAL_SHORT");
  // Reached with an empty model just when sysfs gave neither a model nor a usable vendor.
  if (identity.model.empty()) identity.model = UdevValue(udev, "ID_MODEL");
  // NVMe disks report firmware as firmware_rev, SCSI and SATA disks as rev.
  identity.firmware_version = ReadAttribute(folder / "device" / "firmware_rev").value_or("");
  if (identity.firmware_version.empty()) identity.firmware_version = ReadAttribute(folder / "device" / "rev").value_or("");
  // Drive firmware reports these with any bytes it likes.
  for (std::string* field : {&identity.model, &identity.serial_number, &identity.firmware_version}) {
    brenmoor::text::MakeValidUtf8(*field);
  }
  identity.bus = Bus(folder, disk);
  identity.rotational = ReadAttribute(folder / "queue" / "rotational").value_or("") == "1";
  identity.removable = ReadAttribute(folder / "removable").value_or("") == "1";
  return identity;
}

std::optional<DiskCounters> BlockDevices::ReadCounters(const std::string& disk) const {
  const auto text = proc_text::ReadFile(roots_.proc_root / "diskstats");
  if (!text) return std::nullopt;
  return FindDiskCounters(*text, disk);
}

std::optional<DiskCounters> FindDiskCounters(const std::string& diskstats, const std::string& disk) {
  std::size_t start = 0;
  while (start < diskstats.size()) {
    std::size_t end = diskstats.find('\n', start);
    if (end == std::string::npos) end = diskstats.size();
    const auto fields = SplitFields(std::string_view(diskstats).substr(start, end - start));
    start = end + 1;
    // Three identifying fields and eleven counters make 14; newer kernels append more, which are
    // ignored. The name must match in full, so "sda" does not pick up "sda1".
    if (fields.size() < 14 || fields[2] != disk) continue;
    auto number = [&](std::size_t i) { return proc_text::ParseUnsigned(fields[i]).value_or(0); };
    DiskCounters counters;
    counters.reads_completed = number(3);
    // Fields 4 and 8, the merged requests, are skipped. A line starting "254 0 vda 1200 30 96000"
    // gives 1200 reads and 96000 sectors, which is 49152000 bytes.
    counters.sectors_read = number(5);
    counters.read_time_ms = number(6);
    counters.writes_completed = number(7);
    counters.sectors_written = number(9);
    counters.write_time_ms = number(10);
    counters.in_flight = number(11);
    counters.io_time_ms = number(12);
    return counters;
  }
  return std::nullopt;
}

}  // namespace brenmoor::platform
