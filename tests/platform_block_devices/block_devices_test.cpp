#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Platform/block_devices/block_devices.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::platform {
namespace {

BlockDevices FixtureDevices() {
  const auto root = brenmoor::testing::TestDataFolder() / "disk_inventory";
  BlockDeviceRoots roots;
  roots.sys_root = root / "sys";
  roots.proc_root = root / "proc";
  roots.udev_data = root / "udev";
  roots.query_space = [](const std::filesystem::path&) { return VolumeSpace{1ULL << 40, 1ULL << 39, 1ULL << 39}; };
  return BlockDevices(roots);
}

// Root first as C:, then by mount point; loop and zram mounts, pseudo file
// systems and a second mount of the root device are no drives; a volume on
// device-mapper resolves to the disk beneath it.
TEST(BlockDevicesTest, LettersGoToBlockDeviceMountsRootFirst) {
  const auto volumes = FixtureDevices().ListVolumes();
  struct Expected {
    const char* drive;
    const char* mount_point;
    const char* disk;
  };
  const std::vector<Expected> expected = {
      {"C:", "/", "nvme0n1"}, {"D:", "/home", "sda"}, {"E:", "/mnt/data disk", "sda"}};
  ASSERT_EQ(volumes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].drive);
    EXPECT_EQ(volumes[i].drive, expected[i].drive);
    EXPECT_EQ(volumes[i].mount_point, expected[i].mount_point);
    EXPECT_EQ(volumes[i].disk, expected[i].disk);
  }
  EXPECT_EQ(volumes[0].device, "/dev/nvme0n1p1");
  EXPECT_EQ(volumes[0].fs_type, "ext4");
}

TEST(BlockDevicesTest, DescribesDisksFromSysfsAndUdev) {
  const BlockDevices devices = FixtureDevices();
  const auto nvme = devices.DescribeDisk("nvme0n1");
  ASSERT_TRUE(nvme);
  EXPECT_EQ(nvme->device_node, "/dev/nvme0n1");
  EXPECT_EQ(nvme->model, "Fixture NVMe 1TB");
  EXPECT_EQ(nvme->serial_number, "FNV0001");
  EXPECT_EQ(nvme->firmware_version, "1B2QEXM7");
  EXPECT_EQ(nvme->bus, "NVMe");
  EXPECT_FALSE(nvme->rotational);

  const auto sata = devices.DescribeDisk("sda");
  ASSERT_TRUE(sata);
  EXPECT_EQ(sata->model, "Fixture SATA 2TB");  // the "ATA" vendor is no maker
  EXPECT_EQ(sata->serial_number, "WD-FIXTURE42");  // sysfs has none: udev's
  EXPECT_EQ(sata->firmware_version, "CC43");
  EXPECT_TRUE(sata->rotational);

  const auto virtio = devices.DescribeDisk("vdb");
  ASSERT_TRUE(virtio);
  EXPECT_EQ(virtio->serial_number, "VIRTIO-FIXTURE-7");
  EXPECT_EQ(virtio->model, "");  // a PCI vendor number is no maker's name

  for (const char* name : {"loop0", "zram0", "missing", "../sda", ""}) {
    EXPECT_FALSE(devices.DescribeDisk(name)) << name;
  }
}

TEST(BlockDevicesTest, ReadsWholeDiskCounters) {
  const auto counters = FixtureDevices().ReadCounters("nvme0n1");
  ASSERT_TRUE(counters);
  EXPECT_EQ(counters->reads_completed, 1000u);
  EXPECT_EQ(counters->sectors_read, 20480u);
  EXPECT_EQ(counters->read_time_ms, 500u);
  EXPECT_EQ(counters->writes_completed, 2000u);
  EXPECT_EQ(counters->sectors_written, 40960u);
  EXPECT_EQ(counters->write_time_ms, 800u);
  EXPECT_EQ(counters->in_flight, 1u);
  EXPECT_EQ(counters->io_time_ms, 1000u);
  EXPECT_FALSE(FindDiskCounters("8 0 sda 1 2 3\n", "sda"));  // too short a line
  EXPECT_FALSE(FindDiskCounters("", "sda"));
}

// On this machine: the root file system is C: and its size is statvfs's.
TEST(BlockDevicesTest, ThisMachineHasItsRootAsC) {
  const BlockDevices devices;
  const auto volumes = devices.ListVolumes();
  if (volumes.empty() || volumes.front().mount_point != "/") GTEST_SKIP() << "root is not on a block device here";
  EXPECT_EQ(volumes.front().drive, "C:");
  for (const auto& volume : volumes) {
    EXPECT_NE(volume.disk.rfind("loop", 0), 0u) << volume.mount_point;
    EXPECT_NE(volume.disk.rfind("zram", 0), 0u) << volume.mount_point;
  }
  const auto space = devices.QuerySpace(volumes.front());
  ASSERT_TRUE(space);
  EXPECT_GT(space->total_bytes, 0u);
}

}  // namespace
}  // namespace brenmoor::platform
