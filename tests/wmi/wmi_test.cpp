/*
 * Runs WMI class queries against proc, sys and etc trees from the test data, so the expected rows
 * do not depend on the machine that runs the tests. A test picks a tree through FixtureRoots,
 * builds a Wmi with MakeLinuxWmi and reads typed properties from the rows. Tests of what is
 * remembered between queries work in a temporary folder instead: they query, change the files,
 * then query the same Wmi object again, and two of them also move a fake clock and count file
 * reads. The rest cover the typed reads of WmiRow and the driver list that the machine facts build
 * from video controller rows.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Platform/machine_facts/machine_facts.h"
#include "Platform/runtime/fake_runtime.h"
#include "Platform/wmi/fake_wmi.h"
#include "Platform/wmi/wmi.h"
#include "tests/support/read_counter.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::platform {
namespace {

namespace fs = std::filesystem;
using testing::TestDataFolder;

// Points every source into one fixture tree. The tree's own pci.ids is the sole entry in the id
// list, so the adapter names do not depend on a database installed on the host.
WmiRoots FixtureRoots(const std::string& tree) {
  const auto root = TestDataFolder() / "wmi" / tree;
  return WmiRoots{root / "proc", root / "sys", root / "etc", {root / "pci.ids"}};
}

// Shortens queries in the CIMV2 namespace. The thermal zone class lives in another namespace, so
// its test calls QueryClass directly.
std::vector<WmiRow> Query(const std::shared_ptr<Wmi>& wmi, std::string_view class_name) {
  return wmi->QueryClass(kWmiCimv2Namespace, class_name);
}

// A core is a distinct group of sibling processors: four processors in the groups {0,2} and {1,3}
// give 2 cores and 4 logical processors.
TEST(WmiProcessorTest, CountsCoresBySiblingsNumberedApart) {
  auto rows = Query(MakeLinuxWmi(FixtureRoots("machine")), "Win32_Processor");
  ASSERT_EQ(rows.size(), 1u);
  const WmiRow& cpu = rows[0];
  EXPECT_EQ(cpu.GetString("Name"), "12th Gen Intel(R) Core(TM) i7-12700K");
  EXPECT_EQ(cpu.GetString("Manufacturer"), "GenuineIntel");
  EXPECT_EQ(cpu.GetString("Description"), "Intel64 Family 6 Model 151 Stepping 2");
  // Processors 0 and 2 share one core, 1 and 3 the other.
  EXPECT_EQ(cpu.GetUnsigned("NumberOfCores"), 2u);
  EXPECT_EQ(cpu.GetUnsigned("NumberOfLogicalProcessors"), 4u);
  EXPECT_EQ(cpu.GetUnsigned("CurrentClockSpeed"), 3612u);
  EXPECT_EQ(cpu.GetUnsigned("MaxClockSpeed"), 5000u);
  // Two private second-level caches, one shared third-level cache, each
  // listed by every processor that uses it.
  EXPECT_EQ(cpu.GetUnsigned("L2CacheSize"), 2560u);
  // Sizes are added once per cache, not once per listing. Counted by each of the four processors,
  // the shared cache would come to 102400 instead of 25600.
  EXPECT_EQ(cpu.GetUnsigned("L3CacheSize"), 25600u);
}

// With no sysfs tree the row is still built, from cpuinfo alone. Properties that have no source
// there are left out of the row instead of being set to zero, which is what the two Has checks
// establish.
TEST(WmiProcessorTest, FallsBackToCpuinfoWithoutSysfs) {
  auto rows = Query(MakeLinuxWmi(FixtureRoots("cpuinfo-only")), "Win32_Processor");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].GetString("Description"), "AMD64 Family 25 Model 97 Stepping 2");
  EXPECT_EQ(rows[0].GetUnsigned("NumberOfLogicalProcessors"), 2u);
  EXPECT_EQ(rows[0].GetUnsigned("NumberOfCores"), 2u);  // no core ids: one core per processor
  // The clock in cpuinfo is 2096.006 MHz, and the property holds whole megahertz.
  EXPECT_EQ(rows[0].GetUnsigned("CurrentClockSpeed"), 2096u);
  EXPECT_FALSE(rows[0].Has("L2CacheSize"));
  EXPECT_FALSE(rows[0].Has("MaxClockSpeed"));
}

// The identity of the machine is read once; the processor clock every time.
TEST(WmiProcessorTest, FixedFactsAreReadOnceAndTheClockOnEveryQuery) {
  struct Case {
    std::string tree;
    std::string clock_file;  // below the tree
    // An empty text means the file is edited in place: cpuinfo holds more than the clock, and the
    // rest of it has to survive for the processor row to be built.
    std::string new_clock_text;
    std::uint64_t new_clock_mhz;
  };
  // The cpufreq file counts in kHz, so 1200000 must come back as 1200 MHz, while the cpuinfo clock
  // is already in MHz.
  const Case cases[] = {
      {"machine", "sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "1200000\n", 1200},
      {"cpuinfo-only", "proc/cpuinfo", "", 2500},
  };
  for (const Case& c : cases) {
    brenmoor::testing::TempFolder temp;
    // The test rewrites files, so it works on a copy and leaves the shared fixture as it was.
    std::filesystem::copy(TestDataFolder() / "wmi" / c.tree, temp.path(), std::filesystem::copy_options::recursive);
    const auto wmi = MakeLinuxWmi(WmiRoots{temp.path() / "proc", temp.path() / "sys", temp.path() / "etc", {}});
    // Both classes are queried before anything changes. Without this first round the later queries
    // would be first readings and would prove nothing about what is kept.
    const auto first_system = Query(wmi, "Win32_ComputerSystem");
    ASSERT_EQ(Query(wmi, "Win32_Processor").size(), 1u) << c.tree;

    std::filesystem::create_directories(temp.path() / "proc" / "sys" / "kernel");
    brenmoor::testing::WriteFile(temp.path() / "proc" / "sys" / "kernel" / "hostname", "renamed\n");
    std::string clock = c.new_clock_text;
    if (clock.empty()) {
      clock = brenmoor::testing::ReadFile(temp.path() / c.clock_file);
      // Replaces the clock of each processor listed. The loop ends because the new text does not
      // contain the old one, and the equal length of 8 characters keeps the layout of the file.
      for (std::size_t at = clock.find("2096.006"); at != std::string::npos; at = clock.find("2096.006")) {
        clock.replace(at, 8, "2500.000");
      }
    }
    brenmoor::testing::WriteFile(temp.path() / c.clock_file, clock);

    const auto system = Query(wmi, "Win32_ComputerSystem");
    // A tree may give no computer system row at all, so the count is compared with the first query
    // and the name is checked only when there is a row.
    ASSERT_EQ(system.size(), first_system.size()) << c.tree;
    if (!system.empty()) {
      EXPECT_NE(system[0].GetString("Name"), "renamed") << c.tree;
    }
    const auto processors = Query(wmi, "Win32_Processor");
    ASSERT_EQ(processors.size(), 1u) << c.tree;
    EXPECT_EQ(processors[0].GetUnsigned("CurrentClockSpeed"), c.new_clock_mhz) << c.tree;
  }
}

TEST(WmiVideoControllerTest, ListsEachAdapterOnceWithMakerAndDriver) {
  auto rows = Query(MakeLinuxWmi(FixtureRoots("machine")), "Win32_VideoController");
  // card0 and card2 are nodes of one adapter; connectors and render nodes
  // are not adapters.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].GetString("Name"), "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(rows[0].GetString("AdapterCompatibility"), "NVIDIA Corporation");
  EXPECT_EQ(rows[0].GetString("DriverVersion"), "535.104.05");  // the module's own version
  EXPECT_EQ(rows[0].GetString("InstalledDisplayDrivers"), "nvidia");
  // The id joins vendor, device, subsystem and revision in hexadecimal and ends with the PCI
  // address, which keeps two identical cards apart.
  EXPECT_EQ(rows[0].GetString("PNPDeviceID"), "PCI\\VEN_10DE&DEV_2684&SUBSYS_889D1043&REV_A1\\0000:01:00.0");
  EXPECT_EQ(rows[1].GetString("Name"), "Intel UHD Graphics 770");
  EXPECT_EQ(rows[1].GetString("AdapterCompatibility"), "Intel Corporation");
  EXPECT_EQ(rows[1].GetString("DriverVersion"), "6.1.0-18-amd64");  // in-tree: the kernel's
}

TEST(WmiVideoControllerTest, NamesAdaptersWithoutIdDatabase) {
  WmiRoots roots = FixtureRoots("machine");
  // With the database path leading nowhere, the maker's name must still be known, and the
  // adapter's name is put together from the maker and the vendor:device pair, here 10DE:2684.
  roots.pci_ids = {roots.etc / "no-such-pci.ids"};
  auto rows = Query(MakeLinuxWmi(roots), "Win32_VideoController");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].GetString("AdapterCompatibility"), "NVIDIA Corporation");
  EXPECT_EQ(rows[0].GetString("Name"), "NVIDIA display adapter 10DE:2684");
}

TEST(WmiSystemTest, OperatingSystemGivesMemoryInKilobytes) {
  auto rows = Query(MakeLinuxWmi(FixtureRoots("machine")), "Win32_OperatingSystem");
  ASSERT_EQ(rows.size(), 1u);
  const WmiRow& os = rows[0];
  EXPECT_EQ(os.GetString("Caption"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(os.GetString("Version"), "6.1.0-18-amd64");
  EXPECT_EQ(os.GetString("OSArchitecture"), "64-bit");
  EXPECT_EQ(os.GetUnsigned("TotalVisibleMemorySize"), 16711020u);
  EXPECT_EQ(os.GetUnsigned("FreePhysicalMemory"), 8192000u);
  EXPECT_EQ(os.GetUnsigned("TotalVirtualMemorySize"), 16711020u + 2097148u);
  // Free virtual memory is memory plus swap less what is committed: 16711020 + 2097148 - 6000000 =
  // 12808168 kB.
  EXPECT_EQ(os.GetUnsigned("FreeVirtualMemory"), 16711020u + 2097148u - 6000000u);

  auto system = Query(MakeLinuxWmi(FixtureRoots("machine")), "Win32_ComputerSystem");
  ASSERT_EQ(system.size(), 1u);
  // This class reports bytes where the operating system row reports kilobytes. The product,
  // 17112084480, does not fit in 32 bits, hence the ull suffix.
  EXPECT_EQ(system[0].GetUnsigned("TotalPhysicalMemory"), 16711020ull * 1024);
  EXPECT_EQ(system[0].GetUnsigned("NumberOfLogicalProcessors"), 4u);
}

TEST(WmiSystemTest, OvercommittedMemoryLeavesNoFreeVirtualMemory) {
  // An old kernel without MemAvailable, and more committed than exists.
  auto rows = Query(MakeLinuxWmi(FixtureRoots("cpuinfo-only")), "Win32_OperatingSystem");
  ASSERT_EQ(rows.size(), 1u);
  // Without MemAvailable the free figure is a sum of three amounts, 1000000 kB in all.
  EXPECT_EQ(rows[0].GetUnsigned("FreePhysicalMemory"), 500000u + 100000u + 400000u);
  // The values are unsigned, so a plain subtraction would wrap round to a huge number; the result
  // has to stop at zero.
  EXPECT_EQ(rows[0].GetUnsigned("FreeVirtualMemory"), 0u);
}

TEST(WmiQueryTest, AnswersOnlyKnownNamespacesAndClasses) {
  auto wmi = MakeLinuxWmi(FixtureRoots("machine"));
  struct Case {
    std::string_view wmi_namespace;
    std::string_view class_name;
    bool has_rows;
  };
  // A class is tied to its namespace: the processor class gives rows under CIMV2 in either
  // spelling of the path, but none under the WMI namespace.
  const Case cases[] = {
      {"root/cimv2", "win32_processor", true},  // names match without regard to case
      {"\\\\ROOT\\CIMV2", "Win32_Processor", true},
      {kWmiDcimSysmanNamespace, "DCIM_Fan", false},
      {kWmiWmiNamespace, "Win32_Processor", false},
      {kWmiCimv2Namespace, "Win32_NoSuchClass", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!wmi->QueryClass(c.wmi_namespace, c.class_name).empty(), c.has_rows)
        << c.wmi_namespace << " " << c.class_name;
  }
}

TEST(WmiQueryTest, MachineWithoutSourcesAnswersNoRows) {
  testing::TempFolder empty;
  // None of the three folders exists below the empty temporary one. Missing sources must lead to
  // an empty result, not to a row of blanks or an exception.
  auto wmi = MakeLinuxWmi(WmiRoots{empty.path() / "proc", empty.path() / "sys", empty.path() / "etc", {}});
  for (auto name : {"Win32_Processor", "Win32_VideoController", "Win32_OperatingSystem", "Win32_ComputerSystem"}) {
    EXPECT_TRUE(Query(wmi, name).empty()) << name;
  }
}

TEST(WmiRowTest, TypedReadsRefuseOtherKinds) {
  WmiRow row;
  row.Set("Name", std::string("x"));
  row.Set("Size", std::uint64_t{5});
  row.Set("Offset", std::int64_t{-3});
  row.Set("Ratio", 1.5);
  // Property names ignore case when set as well as when read, so five calls to Set leave four
  // properties and the later value wins.
  row.Set("size", std::uint64_t{7});  // replaces "Size"
  EXPECT_EQ(row.properties().size(), 4u);
  EXPECT_EQ(row.GetUnsigned("SIZE"), 7u);
  EXPECT_FALSE(row.GetUnsigned("Offset"));
  EXPECT_FALSE(row.GetUnsigned("Ratio"));
  // A signed integer may be read as a double, but not as unsigned, and a fraction is not cut down
  // to an unsigned number either.
  EXPECT_EQ(row.GetDouble("Offset"), -3.0);
  EXPECT_FALSE(row.GetString("Size"));
  EXPECT_FALSE(row.GetBool("Name"));
}

TEST(MachineFactsTest, DisplayDriversFollowTheVideoControllers) {
  auto wmi = std::make_shared<FakeWmi>();
  WmiRow first;
  first.Set("AdapterCompatibility", std::string("NVIDIA Corporation"));
  first.Set("DriverVersion", std::string("535.104.05"));
  WmiRow second;  // no driver bound
  second.Set("Name", std::string("display adapter"));
  wmi->SetRows("root\\cimv2", "Win32_VideoController", {first, second});

  auto drivers = MakeMachineFacts(wmi)->DisplayAdapterDrivers();
  ASSERT_EQ(drivers.size(), 2u);
  EXPECT_EQ(drivers[0].provider_name, "NVIDIA Corporation");
  EXPECT_EQ(drivers[0].driver_version, "535.104.05");
  // The second adapter keeps its place in the list although it has neither property; the absent
  // values stay unset instead of becoming empty strings.
  EXPECT_FALSE(drivers[1].provider_name);
  EXPECT_FALSE(drivers[1].driver_version);
}

// The operating-system row is asked for on every telemetry cycle.
TEST(WmiSystemTest, OperatingSystemIdentityIsReadOnceAndTheHostNameEveryMinute) {
  brenmoor::testing::TempFolder temp;
  std::filesystem::copy(TestDataFolder() / "wmi" / "machine", temp.path(), std::filesystem::copy_options::recursive);
  const fs::path kernel = temp.path() / "proc/sys/kernel";
  auto runtime = std::make_shared<FakeRuntime>(FakeRuntime::Waits::ReturnAtOnce);
  const auto wmi = MakeLinuxWmi(WmiRoots{temp.path() / "proc", temp.path() / "sys", temp.path() / "etc", {}}, runtime);
  const auto first = Query(wmi, "Win32_OperatingSystem");
  ASSERT_EQ(first.size(), 1u);
  const std::string host = first[0].GetString("CSName").value_or("");
  ASSERT_FALSE(host.empty());

  // Counting starts after the first query, so the counts below cover only what later queries read.
  brenmoor::testing::ReadCounter reads;
  brenmoor::testing::WriteFile(kernel / "hostname", "renamed\n");
  brenmoor::testing::WriteFile(temp.path() / "proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
  // Seconds 1 to 59 fall inside the minute for which the host name is kept. That makes 59 queries,
  // and so 59 reads of meminfo and none of the identity files.
  for (int second = 1; second < 60; ++second) {
    runtime->Advance(std::chrono::seconds(1));
    const auto rows = Query(wmi, "Win32_OperatingSystem");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].GetString("CSName"), host);
    EXPECT_EQ(rows[0].GetUnsigned("FreePhysicalMemory"), 250u);  // memory is read every time
  }
  EXPECT_EQ(reads.Count(temp.path() / "etc/os-release"), 0);
  EXPECT_EQ(reads.Count(kernel / "osrelease"), 0);
  EXPECT_EQ(reads.Count(kernel / "arch"), 0);
  EXPECT_EQ(reads.Count(kernel / "hostname"), 0);
  EXPECT_EQ(reads.Count(temp.path() / "proc/meminfo"), 59);

  // A minute after it was read the host name is read again.
  runtime->Advance(std::chrono::seconds(1));
  const auto later = Query(wmi, "Win32_OperatingSystem");
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].GetString("CSName"), "renamed");
  EXPECT_EQ(reads.Count(kernel / "hostname"), 1);
  // The identity stays as the first query read it.
  EXPECT_EQ(later[0].GetString("Caption"), first[0].GetString("Caption"));
  EXPECT_EQ(later[0].GetString("Version"), "6.1.0-18-amd64");
  EXPECT_EQ(later[0].GetString("OSArchitecture"), "64-bit");
}

TEST(WmiThermalZoneTest, MachineWithoutZonesIsLookedAtAgainOnlyAfterAWhile) {
  brenmoor::testing::TempFolder temp;
  const fs::path thermal = temp.path() / "sys/class/thermal";
  // The folder exists but is empty, so the first query does look at it and finds no zone.
  fs::create_directories(thermal);
  auto runtime = std::make_shared<FakeRuntime>(FakeRuntime::Waits::ReturnAtOnce);
  const auto wmi = MakeLinuxWmi(WmiRoots{temp.path() / "proc", temp.path() / "sys", temp.path() / "etc", {}}, runtime);
  auto zones = [&] { return wmi->QueryClass(kWmiWmiNamespace, "MSAcpi_ThermalZoneTemperature"); };
  EXPECT_TRUE(zones().empty());

  // A zone that a driver brings later is not looked for on every query...
  brenmoor::testing::WriteFile(thermal / "thermal_zone0/temp", "45000\n");
  brenmoor::testing::WriteFile(thermal / "thermal_zone0/type", "acpitz\n");
  brenmoor::testing::ReadCounter reads;
  // The folder is due again 30 seconds after the first look, so queries at seconds 1 to 29 must
  // neither find the new zone nor open its temp file.
  for (int second = 1; second < 30; ++second) {
    runtime->Advance(std::chrono::seconds(1));
    EXPECT_TRUE(zones().empty());
  }
  EXPECT_EQ(reads.CountEndingWith("/temp"), 0);
  // ...but found once the folder is due again, and read every time after.
  runtime->Advance(std::chrono::seconds(1));
  ASSERT_EQ(zones().size(), 1u);
  const auto again = zones();
  ASSERT_EQ(again.size(), 1u);
  // The file holds thousandths of a degree Celsius, the property tenths of a kelvin: 45000 is 45
  // °C or 318.15 K, which is 3181.5 tenths and rounds to 3182.
  EXPECT_EQ(again[0].GetUnsigned("CurrentTemperature"), 3182u);
  // One read for the query that found the zone and one for the query after it: the temperature
  // itself is not kept.
  EXPECT_EQ(reads.CountEndingWith("/temp"), 2);
}

}  // namespace
}  // namespace brenmoor::platform
