/*
 * Checks how one MemoryInfo record is filled from the system's memory status, the module summary,
 * the counters and the sensor readings. Most tests hand made-up inputs straight to the Apply
 * functions and compare the fields; the last one reads the status out of a fake WMI source. The
 * functions write into the same record, so order matters: the status sets the total and the use,
 * and the module summary applied after it may replace both.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/memory/memory_info_builder.h"
#include "Platform/wmi/fake_wmi.h"

namespace brenmoor::hardware {
namespace {

// 1 << 20 = 1048576 bytes, kept in 64 bits so that 24103 * kMb, about 25 billion, fits.
constexpr std::uint64_t kMb = 1ull << 20;

SystemMemoryStatus Status(std::uint64_t total_mb, std::uint64_t available_mb, std::uint64_t commit_mb = 0,
                          std::uint64_t commit_available_mb = 0) {
  return SystemMemoryStatus{total_mb * kMb, available_mb * kMb, commit_mb * kMb, commit_available_mb * kMb};
}

CachedMemorySummary TwoModules() {
  CachedMemorySummary summary;
  summary.modules.resize(2);
  summary.module_count = 2;
  summary.bank_count = 4;
  summary.memory_type = "DDR5";
  summary.memory_speed = "5600 MHz";
  return summary;
}

TEST(MemoryInfoTest, InstalledTotalReplacesTheSystemsTotal) {
  struct Case {
    std::string what;
    std::optional<SystemMemoryStatus> status;
    bool with_summary;
    std::int32_t total, available, used;
    double percent;
    DataSource source;
  };
  // In the first row the installed 16384 MB replace the system's 16319, and the use becomes 16384
  // - 8000 = 8384. Installed memory of 16384 below a visible 24103 is ignored, which leaves 24103
  // - 19817 = 4286.
  const Case cases[] = {
      {"system and modules", Status(16319, 8000), true, 16384, 8000, 8384, 8384.0 / 16384 * 100, DataSource::PDH},
      {"system only", Status(16319, 8000), false, 16319, 8000, 8319, 8319.0 / 16319 * 100, DataSource::PDH},
      {"modules only: all counts as used", std::nullopt, true, 16384, 0, 16384, 100.0, DataSource::Unknown},
      {"nothing", std::nullopt, false, 0, 0, 0, 0.0, DataSource::Unknown},
      // Memory the firmware tables do not list (added to a running virtual
      // machine): the modules' sum is not the total, nor is use negative.
      {"modules below what the system sees", Status(24103, 19817), true, 24103, 19817, 4286,
       4286.0 / 24103 * 100, DataSource::PDH},
      {"a system reporting no memory has no load", Status(0, 0), false, 0, 0, 0, 0.0, DataSource::PDH},
  };
  for (const auto& c : cases) {
    MemoryInfo info;
    ApplyMemoryStatus(info, c.status);
    // Runs after the status, because the use is worked out again from the available figure already
    // in the record.
    if (c.with_summary) ApplyModuleSummary(info, TwoModules(), 16384);
    EXPECT_EQ(info.total_mb, c.total) << c.what;
    EXPECT_EQ(info.available_mb, c.available) << c.what;
    EXPECT_EQ(info.used_mb, c.used) << c.what;
    EXPECT_DOUBLE_EQ(info.utilization_percent, c.percent) << c.what;
    EXPECT_EQ(info.data_source, c.source) << c.what;
  }
}

TEST(MemoryInfoTest, ModuleSummaryFillsTheTexts) {
  MemoryInfo info;
  ApplyModuleSummary(info, TwoModules(), 0);
  EXPECT_EQ(info.modules.size(), 2u);
  EXPECT_EQ(info.module_count, 2);
  EXPECT_EQ(info.bank_count, 4);
  EXPECT_EQ(info.memory_type, "DDR5");
  EXPECT_EQ(info.memory_speed, "5600 MHz");
  EXPECT_EQ(info.memory_manufacturer, "Unknown");
  EXPECT_EQ(info.total_mb, 0);  // no installed total: nothing replaced
}

TEST(MemoryInfoTest, CommitFigures) {
  MemoryInfo info;
  ApplyMemoryStatus(info, Status(16000, 8000, 32000, 20000));
  EXPECT_EQ(info.page_file_total_mb, 32000);
  EXPECT_EQ(info.page_file_available_mb, 20000);
  // The use is the difference: 32000 - 20000.
  EXPECT_EQ(info.page_file_used_mb, 12000);
}

TEST(MemoryInfoTest, CountersAreTruncatedAfterSumming) {
  PdhMemoryCounters counters;
  counters.standby_cache_mb = 3000.6;
  counters.modified_list_mb = 100.7;
  counters.committed_mb = 8192.9;
  counters.paged_pool_mb = 512.5;
  counters.nonpaged_pool_mb = 256.1;
  MemoryInfo info;
  ApplyMemoryCounters(info, counters);
  // 3000.6 + 100.7 = 3101.3, cut to 3101; cutting the parts first would give 3100.
  EXPECT_EQ(info.cached_mb, 3101);
  EXPECT_EQ(info.committed_mb, 8192);
  EXPECT_EQ(info.paged_pool_mb, 512);
  EXPECT_EQ(info.nonpaged_pool_mb, 256);
}

TEST(MemoryInfoTest, OnlyTheSensorNamedMemoryGivesTheLoad) {
  auto sensor = [](std::string type, std::string name, double value) {
    LHMSensorData data;
    data.type = std::move(type);
    data.name = std::move(name);
    data.value = value;
    return data;
  };
  MemoryInfo info;
  info.utilization_percent = 50.0;
  // Type and name must both match in full: the second entry only contains the name, the third has
  // it under another type. Both follow the right one, so a looser match could overwrite 43.2.
  ApplyMemorySensors(info, {sensor("Load", "Memory", 43.2), sensor("Load", "Virtual Memory", 80),
                            sensor("Data", "Memory", 12)});
  EXPECT_EQ(info.utilization_percent, 43.2);

  info.utilization_percent = 50.0;
  // The comparison is case-sensitive, and a list without a match leaves the earlier load alone.
  ApplyMemorySensors(info, {sensor("Load", "memory", 10)});
  EXPECT_EQ(info.utilization_percent, 50.0);
}

TEST(MemoryInfoTest, StatusIsReadFromTheOperatingSystemClass) {
  platform::FakeWmi wmi;
  EXPECT_FALSE(ReadSystemMemoryStatus(wmi));

  platform::WmiRow os;
  os.Set("TotalVisibleMemorySize", std::uint64_t{16711020});
  wmi.SetRows(platform::kWmiCimv2Namespace, "Win32_OperatingSystem", {os});
  EXPECT_FALSE(ReadSystemMemoryStatus(wmi));  // no available figure: no status rather than 100 % used

  os.Set("FreePhysicalMemory", std::uint64_t{8192000});
  os.Set("TotalVirtualMemorySize", std::uint64_t{18808168});
  os.Set("FreeVirtualMemory", std::uint64_t{12808168});
  wmi.SetRows(platform::kWmiCimv2Namespace, "Win32_OperatingSystem", {os});
  auto status = ReadSystemMemoryStatus(wmi);
  // Stops here on an empty optional, which the lines below would dereference.
  ASSERT_TRUE(status);
  // The class reports kilobytes, so the figures are multiplied by 1024 on the way to bytes.
  EXPECT_EQ(status->total_physical_bytes, 16711020ull * 1024);
  EXPECT_EQ(status->available_physical_bytes, 8192000ull * 1024);
  EXPECT_EQ(status->commit_limit_bytes, 18808168ull * 1024);
  EXPECT_EQ(status->commit_available_bytes, 12808168ull * 1024);
}

}  // namespace
}  // namespace brenmoor::hardware
