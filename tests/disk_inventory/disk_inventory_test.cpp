#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Core/hardware-monitoring/storage/disk_inventory.h"
#include "Platform/registry/fake_registry.h"
#include "tests/disk_inventory/smart_fixture.h"

namespace brenmoor::hardware {
namespace {

using namespace std::chrono_literals;

class DiskInventoryTest : public ::testing::Test {
 protected:
  DiskInventory& Inventory(bool smart = true, std::shared_ptr<platform::BlockDevices> devices = nullptr) {
    DiskInventoryOptions options;
    options.block_devices = devices ? devices : fixture_.devices;
    options.runtime = clock_;
    options.mount_root = mounts_.path();
    options.registry = platform::Registry(registry_);
    options.smartctl_enabled = [smart] { return smart; };
    options.make_smart_provider = [this](const platform::StopSignal& stop) {
      SmartSources sources = fixture_.Sources();
      sources.runtime = clock_;  // the run time-outs count on the test's clock
      sources.stop = stop;
      return std::make_unique<SmartDataProvider>(std::move(sources));
    };
    inventory_ = std::make_unique<DiskInventory>(options);
    return *inventory_;
  }

  // Adds to the whole-disk counters of nvme0n1 (sectors of 512 bytes).
  void AddNvmeIo(std::uint64_t sectors_read, std::uint64_t sectors_written, std::uint64_t busy_ms) {
    read_sectors_ += sectors_read;
    written_sectors_ += sectors_written;
    busy_ms_ += busy_ms;
    brenmoor::testing::WriteFile(fixture_.proc() / "diskstats",
                                 " 259       0 nvme0n1 " + std::to_string(1000 + read_sectors_ / 8) + " 0 " +
                                     std::to_string(20480 + read_sectors_) + " 500 2000 0 " +
                                     std::to_string(40960 + written_sectors_) + " 800 1 " +
                                     std::to_string(1000 + busy_ms_) + " 1300 0 0 0 0 0 0\n" +
                                     "   8       0 sda 100 0 2048 50 200 0 4096 100 0 150 150 0 0 0 0 0 0\n");
  }

  testing::SmartFixture fixture_;
  brenmoor::testing::TempFolder mounts_;
  std::shared_ptr<platform::FakeRuntime> clock_ = std::make_shared<platform::FakeRuntime>();
  std::unique_ptr<DiskInventory> inventory_;
  std::shared_ptr<platform::FakeRegistryStore> registry_ = std::make_shared<platform::FakeRegistryStore>();
  std::uint64_t read_sectors_ = 0;
  std::uint64_t written_sectors_ = 0;
  std::uint64_t busy_ms_ = 0;
};

TEST_F(DiskInventoryTest, ListsEveryLetterWithSpaceTypeAndIdentity) {
  const auto drives = Inventory(false).ListDrives(nullptr);
  ASSERT_EQ(drives.size(), 3u);
  const DiskInfo& c = drives[0];
  EXPECT_EQ(c.device_id, "C:");
  EXPECT_EQ(c.total_gb, 500);  // whole GiB, truncated
  EXPECT_EQ(c.free_gb, 120);
  EXPECT_EQ(c.used_gb, 380);
  EXPECT_DOUBLE_EQ(c.usage_percent, 80.0);  // 380 used of the 380 + 95 GiB a user can fill, as df says
  EXPECT_EQ(c.device_type, "NVMe");
  EXPECT_EQ(c.interface_type, "NVMe");
  EXPECT_EQ(c.model, "Fixture NVMe 1TB");
  EXPECT_EQ(c.serial_number, "FNV0001");
  EXPECT_TRUE(c.supports_trim);
  EXPECT_EQ(c.temperature_warning_threshold, 70);
  EXPECT_EQ(c.temperature_critical_threshold, 80);
  EXPECT_EQ(c.smart_status, "Unknown");  // SMART switched off
  EXPECT_EQ(c.data_source, DataSource::Unknown);

  const DiskInfo& d = drives[1];
  EXPECT_EQ(d.device_id, "D:");
  EXPECT_DOUBLE_EQ(d.usage_percent, 25.0);
  EXPECT_EQ(d.device_type, "HDD");  // a rotating disk
  EXPECT_EQ(d.serial_number, "WD-FIXTURE42");
  EXPECT_FALSE(d.supports_trim);
  EXPECT_TRUE(d.command_queuing_enabled);
  EXPECT_EQ(d.max_queue_depth, 32u);
  EXPECT_EQ(d.temperature_warning_threshold, 50);
  EXPECT_EQ(drives[2].device_id, "E:");
}

// The first list only takes a sample; the next reports the rates over the
// time between them; a reset of the baselines starts over.
TEST_F(DiskInventoryTest, IoRatesOverTheIntervalAndResetOfBaselines) {
  DiskInventory& inventory = Inventory(false);
  AddNvmeIo(0, 0, 0);
  EXPECT_EQ(inventory.ListDrives(nullptr)[0].write_speed_mbps, 0.0);

  clock_->Advance(2s);
  AddNvmeIo(2 * 20480, 20480, 500);  // 20 MiB read, 10 MiB written
  DiskInfo c = inventory.ListDrives(nullptr)[0];
  EXPECT_DOUBLE_EQ(c.read_speed_mbps, 10.0);
  EXPECT_DOUBLE_EQ(c.write_speed_mbps, 5.0);
  EXPECT_DOUBLE_EQ(c.active_time_percent, 25.0);
  EXPECT_EQ(c.queue_length, 1u);
  EXPECT_FALSE(c.performance_calculating);

  inventory.ResetIoBaselines();
  clock_->Advance(1s);
  AddNvmeIo(0, 20480, 0);
  EXPECT_EQ(inventory.ListDrives(nullptr)[0].write_speed_mbps, 0.0);
  clock_->Advance(1s);
  AddNvmeIo(0, 2048, 0);
  EXPECT_DOUBLE_EQ(inventory.ListDrives(nullptr)[0].write_speed_mbps, 1.0);
}

// Letters follow the mount order: mounting /home moves /srv (on the NVMe
// disk) from D: to E: and gives D: to a volume on the SATA disk. Each
// volume's rates must come from its own earlier sample, never from the
// sample another disk left under the same letter.
TEST_F(DiskInventoryTest, RatesFollowTheBlockDeviceWhenAMountShiftsTheLetters) {
  const auto mounts = [this](bool with_home) {
    std::string text =
        "28 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
        "30 28 259:1 / /srv rw,relatime - ext4 /dev/nvme0n1p1 rw\n";
    if (with_home) text += "31 28 253:0 / /home rw,relatime - xfs /dev/mapper/vg-home rw\n";
    brenmoor::testing::WriteFile(fixture_.proc() / "self" / "mountinfo", text);
  };
  // Reads, sectors read, writes and sectors written of each whole disk.
  const auto counters = [this](std::uint64_t nvme_writes, std::uint64_t nvme_written) {
    brenmoor::testing::WriteFile(fixture_.proc() / "diskstats",
                                 " 259       0 nvme0n1 1000 0 20480 500 " + std::to_string(nvme_writes) + " 0 " +
                                     std::to_string(nvme_written) + " 800 0 1000 1300 0 0 0 0 0 0\n" +
                                     "   8       0 sda 100 0 2048 50 200 0 4096 100 0 150 150 0 0 0 0 0 0\n");
  };
  DiskInventory& inventory = Inventory(false);
  mounts(false);
  counters(2000, 40960);
  const auto before = inventory.ListDrives(nullptr);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[1].device_id, "D:");
  EXPECT_EQ(before[1].model, "Fixture NVMe 1TB");

  clock_->Advance(2s);
  mounts(true);
  counters(2400, 40960 + 20480);  // 400 writes, 10 MiB written in 2 s
  const auto after = inventory.ListDrives(nullptr);
  ASSERT_EQ(after.size(), 3u);
  const DiskInfo& home = after[1];
  EXPECT_EQ(home.device_id, "D:");
  EXPECT_EQ(home.model, "Fixture SATA 2TB");
  EXPECT_EQ(home.write_speed_mbps, 0.0);  // its first sample
  EXPECT_EQ(home.write_iops, 0u);
  EXPECT_EQ(home.read_iops, 0u);
  const DiskInfo& srv = after[2];
  EXPECT_EQ(srv.device_id, "E:");
  EXPECT_EQ(srv.model, "Fixture NVMe 1TB");
  EXPECT_DOUBLE_EQ(srv.write_speed_mbps, 5.0);
  EXPECT_EQ(srv.write_iops, 200u);
  EXPECT_EQ(srv.read_iops, 0u);
}

// SMART through the stand-in smartctl: the NVMe drive is good, the failing
// SATA disk critical; within 60 s the cached readings serve. The readings
// come from a refresh of their own: the first list has none.
TEST_F(DiskInventoryTest, MergesSmartAndKeepsItForAMinute) {
  DiskInventory& inventory = Inventory(true);
  auto drives = inventory.ListDrives(nullptr);
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[0].smart_status, "Unknown");
  inventory.WaitForSmartRefresh();
  drives = inventory.ListDrives(nullptr);
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[0].smart_status, "Good");
  EXPECT_EQ(drives[0].data_source, DataSource::Smartctl);
  EXPECT_EQ(drives[0].temperature_celsius, 41);
  EXPECT_EQ(drives[0].available_spare_threshold, 10);
  EXPECT_EQ(drives[1].smart_status, "Critical");
  EXPECT_EQ(drives[1].reallocated_sectors, 2000u);
  EXPECT_EQ(drives[1].max_temperature, 45);
  EXPECT_EQ(drives[1].smart_attributes.size(), 6u);
  const auto calls = fixture_.Calls().size();

  clock_->Advance(59s);
  inventory.ListDrives(nullptr);
  EXPECT_EQ(fixture_.Calls().size(), calls);
  clock_->Advance(1s);
  inventory.ListDrives(nullptr);
  inventory.WaitForSmartRefresh();
  EXPECT_GT(fixture_.Calls().size(), calls);
}

// The pid the stand-in smartctl wrote for a device it hangs on, once it is
// there (written by the refresh thread's child).
pid_t AwaitHangingRun(const std::filesystem::path& pid_file) {
  for (int i = 0; i < 1000 && !std::filesystem::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
  if (!std::filesystem::exists(pid_file)) return 0;
  return static_cast<pid_t>(std::stol(brenmoor::testing::ReadFile(pid_file)));
}

bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A smartctl that never answers holds neither a list nor the stop: the list
// answers at once without the drive's SMART data, and the stop kills the
// run and returns.
TEST_F(DiskInventoryTest, HangingSmartctlHoldsNeitherListNorStop) {
  brenmoor::testing::WriteFile(fixture_.tools() / "answers" / "nvme0n1.hang", "");
  DiskInventory& inventory = Inventory(true);
  const auto drives = inventory.ListDrives(nullptr);
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[0].smart_status, "Unknown");
  const pid_t run = AwaitHangingRun(fixture_.tools() / "nvme0n1.pid");
  ASSERT_GT(run, 0);
  // While it hangs, further lists still answer.
  EXPECT_EQ(inventory.ListDrives(nullptr).size(), 3u);
  inventory.StopSmartRefresh();
  EXPECT_TRUE(ProcessGone(run));
}

// A run that times out is not followed by the fallback questions for that
// drive, the failure is kept like a reading, and the readings age from the
// end of their refresh, not its start.
TEST_F(DiskInventoryTest, TimedOutDriveIsKeptAndReadingsAgeFromTheRefreshEnd) {
  brenmoor::testing::WriteFile(fixture_.tools() / "answers" / "nvme0n1.hang", "");
  DiskInventory& inventory = Inventory(true);
  inventory.ListDrives(nullptr);
  const pid_t run = AwaitHangingRun(fixture_.tools() / "nvme0n1.pid");
  ASSERT_GT(run, 0);
  clock_->Advance(45s);  // past the 30 s run time-out; the refresh ends now
  inventory.WaitForSmartRefresh();
  EXPECT_TRUE(ProcessGone(run));
  int nvme_runs = 0;
  for (const auto& call : fixture_.Calls()) nvme_runs += call.find("/dev/nvme0n1") != std::string::npos;
  EXPECT_EQ(nvme_runs, 1);
  auto drives = inventory.ListDrives(nullptr);
  EXPECT_EQ(drives[0].smart_status, "Unknown");
  EXPECT_EQ(drives[1].smart_status, "Critical");

  std::filesystem::remove(fixture_.tools() / "answers" / "nvme0n1.hang");
  const auto calls = fixture_.Calls().size();
  clock_->Advance(59s);  // 104 s after the start, 59 s after the end
  inventory.ListDrives(nullptr);
  inventory.WaitForSmartRefresh();
  EXPECT_EQ(fixture_.Calls().size(), calls);
  clock_->Advance(1s);
  inventory.ListDrives(nullptr);
  inventory.WaitForSmartRefresh();
  EXPECT_GT(fixture_.Calls().size(), calls);
  EXPECT_EQ(inventory.ListDrives(nullptr)[0].smart_status, "Good");
}

TEST_F(DiskInventoryTest, SensorReadingsGoOnlyToADriveOfKnownModel) {
  AllSensorData sensors;
  sensors.storage_sensors = {
      {"Temperature", "", "Fixture NVMe 1TB", "Temperature", 50},
      {"Temperature 2", "", "Fixture NVMe 1TB", "Temperature", 38},
      {"Temperature", "", "Unknown", "Temperature", 99},
      {"Available Spare Threshold", "", "Fixture NVMe 1TB", "Level", 7},
      {"Data Written", "", "Fixture NVMe 1TB", "Data", 2},
  };
  // The SATA disk tells no model here, so D: and E: keep "Unknown".
  brenmoor::testing::TempFolder sys;
  const auto data = brenmoor::testing::TestDataFolder() / "disk_inventory";
  std::filesystem::copy(data / "sys", sys.path(), std::filesystem::copy_options::recursive);
  std::filesystem::remove(sys.path() / "block" / "sda" / "device" / "model");
  platform::BlockDeviceRoots roots;
  roots.sys_root = sys.path();
  roots.proc_root = data / "proc";
  roots.udev_data = sys.path() / "no-udev";
  roots.query_space = [](const std::filesystem::path&) { return platform::VolumeSpace{1ULL << 40, 1ULL << 39, 1ULL << 39}; };
  const auto drives = Inventory(false, std::make_shared<platform::BlockDevices>(roots)).ListDrives(&sensors);
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[1].model, "Unknown");
  const DiskInfo& c = drives[0];
  EXPECT_EQ(c.data_source, DataSource::LHM);
  EXPECT_EQ(c.temperature_celsius, 38);
  EXPECT_EQ(c.max_temperature, 50);
  EXPECT_EQ(c.min_temperature, 38);
  EXPECT_EQ(c.available_spare_threshold, 7);
  EXPECT_EQ(c.total_bytes_written, 2ULL << 30);
  for (const auto& drive : drives) {
    EXPECT_NE(drive.temperature_celsius, 99) << drive.device_id;
    if (drive.device_id != "C:") {
      EXPECT_EQ(drive.data_source, DataSource::Unknown) << drive.device_id;
    }
  }
}

TEST(MergeSmartTest, TemperatureLimitsAndThermalStates) {
  struct Case {
    double temperature;
    double expected;
    const char* state;
    bool throttling;
  };
  for (const Case& c : {Case{59.9, 59.9, "Normal", false}, Case{60, 60, "Warning", false},
                        Case{70, 70, "Throttled", true}, Case{80, 80, "Critical", true},
                        Case{200, 130, "Critical", true}}) {
    DiskInfo disk;
    DriveSmartInfo smart;
    smart.temperature_celsius = c.temperature;
    MergeSmartIntoDiskInfo(disk, smart);
    EXPECT_EQ(disk.temperature_celsius, c.expected) << c.temperature;
    EXPECT_EQ(disk.thermal_state, c.state) << c.temperature;
    EXPECT_EQ(disk.thermal_throttling_active, c.throttling) << c.temperature;
    EXPECT_EQ(disk.smart_status, "Unknown");  // no SMART data: no verdict
  }
  DiskInfo disk;
  disk.temperature_celsius = 45;
  DriveSmartInfo nvme;
  nvme.is_nvme = nvme.smart_available = nvme.smart_passed = true;
  nvme.percentage_used = 91;
  MergeSmartIntoDiskInfo(disk, nvme);
  EXPECT_EQ(disk.temperature_celsius, 45);  // a SMART temperature of 0 keeps the other
  EXPECT_EQ(disk.smart_status, "Warning");
  nvme.critical_warning = 1;
  MergeSmartIntoDiskInfo(disk, nvme);
  EXPECT_EQ(disk.smart_status, "Critical");
}

// Leftover benchmark files in the Brenmoor folder of every drive go on the
// first list only; other files there stay.
TEST_F(DiskInventoryTest, FirstListRemovesLeftoverBenchmarkFiles) {
  const auto bench = mounts_.path() / "home" / "Brenmoor" / "Brenmoor_bench_1.tmp";
  const auto keep = mounts_.path() / "home" / "Brenmoor" / "notes.tmp";
  brenmoor::testing::WriteFile(bench, "x");
  brenmoor::testing::WriteFile(keep, "x");
  DiskInventory& inventory = Inventory(false);
  inventory.ListDrives(nullptr);
  EXPECT_FALSE(std::filesystem::exists(bench));
  EXPECT_TRUE(std::filesystem::exists(keep));
  brenmoor::testing::WriteFile(bench, "x");
  inventory.ListDrives(nullptr);
  EXPECT_TRUE(std::filesystem::exists(bench));
}

// The first list turns the disk-counter switch on, whatever it was.
TEST_F(DiskInventoryTest, FirstListTurnsTheDiskCounterSwitchOn) {
  const platform::Registry registry(registry_);
  constexpr std::string_view kPartMgr = "SYSTEM\\CurrentControlSet\\Services\\PartMgr";
  ASSERT_EQ(registry.CreateKey(platform::RegistryRoot::LocalMachine, kPartMgr)
                ->WriteValue("EnableCounterForIoctl", std::uint32_t{0}),
            platform::RegistryStatus::Ok);
  DiskInventory& inventory = Inventory(false);
  inventory.ListDrives(nullptr);
  EXPECT_EQ(registry.OpenKey(platform::RegistryRoot::LocalMachine, kPartMgr)->ReadDword("EnableCounterForIoctl"), 1u);
  EXPECT_TRUE(inventory.EnableDiskPerformanceCounters());
}

// Two threads list the drives at once: one lock for the whole call keeps
// the baselines, the SMART cache and the provider consistent (this test
// also runs under ThreadSanitizer).
TEST_F(DiskInventoryTest, TwoThreadsListAtOnce) {
  DiskInventory& inventory = Inventory(true);
  std::vector<DiskInfo> first;
  std::vector<DiskInfo> second;
  std::thread a([&] {
    for (int i = 0; i < 20; ++i) first = inventory.ListDrives(nullptr);
  });
  std::thread b([&] {
    for (int i = 0; i < 20; ++i) {
      second = inventory.ListDrives(nullptr);
      inventory.ResetIoBaselines();
    }
  });
  a.join();
  b.join();
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 3u);
  inventory.WaitForSmartRefresh();
  EXPECT_EQ(inventory.ListDrives(nullptr)[1].smart_status, "Critical");
  // One provider, one SMART refresh: the stand-in saw a single scan.
  int scans = 0;
  for (const auto& call : fixture_.Calls()) scans += call == "--scan --json";
  EXPECT_EQ(scans, 1);
}

}  // namespace
}  // namespace brenmoor::hardware
