/*
 * Checks what each sensor source reads from a machine's proc and sys trees, and how it names,
 * orders and scales the readings. A source takes a root folder, so the tests point it at a fixture
 * tree or at a small tree written on the spot, call Collect on a SensorReport and compare one
 * section with ExpectSensors. Processor load and RAPL power come from the difference between two
 * samples, so those tests rewrite files and move a ManualClock between rounds. Other tests count
 * file reads to show that names are read once per device, or run the whole SensorService over
 * MachineSources.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "LHMService/sensor-service/cpu_load_source.h"
#include "LHMService/sensor-service/cpufreq_source.h"
#include "LHMService/sensor-service/drm_source.h"
#include "LHMService/sensor-service/hwmon_source.h"
#include "LHMService/sensor-service/meminfo_source.h"
#include "LHMService/sensor-service/power_supply_source.h"
#include "LHMService/sensor-service/rapl_source.h"
#include "LHMService/sensor-service/sensor_reply.h"
#include "LHMService/sensor-service/sensor_service.h"
#include "LHMService/sensor-service/storage_source.h"
#include "LHMService/sensor-service/thermal_zone_source.h"
#include "Platform/proc_text/proc_text.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/support/read_counter.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::sensor_service {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// This path leads into the shared test data itself; a test that changes files works on a
// FixtureCopy or a tree of its own.
std::filesystem::path Fixture(const char* name) { return testing::TestDataFolder() / "sensor_service" / name; }

// The identifier has no field here because ExpectSensors only checks that it is not empty.
struct Expected {
  std::string type;
  std::string name;
  std::string hardware;
  double value;
};

std::string Describe(const std::vector<Sensor>& sensors) {
  std::ostringstream out;
  for (const auto& s : sensors) out << "  " << s.type << " | " << s.name << " | " << s.hardware << " | " << s.value << "\n";
  return out.str();
}

// Readings are compared position by position, so their order is part of what is expected. The
// ASSERT on the count leaves only this function: it keeps the loop from running past the end,
// while the calling test goes on. The tolerance takes in the rounding of unit conversions such as
// 128 * 100.0 / 255.
void ExpectSensors(const std::vector<Sensor>& actual, const std::vector<Expected>& expected) {
  ASSERT_EQ(actual.size(), expected.size()) << "actual:\n" << Describe(actual);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("sensor " + std::to_string(i) + ": " + expected[i].name);
    EXPECT_EQ(actual[i].type, expected[i].type);
    EXPECT_EQ(actual[i].name, expected[i].name);
    EXPECT_EQ(actual[i].hardware, expected[i].hardware);
    EXPECT_NEAR(actual[i].value, expected[i].value, 1e-6);
    EXPECT_FALSE(actual[i].identifier.empty());
  }
}

// A clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{};
  // The returned function reads `now` through a pointer to this object. Moving `now` is therefore
  // seen at the source's next call, and the ManualClock has to outlive the source and stay where
  // it is.
  Clock clock() {
    return [this] { return now; };
  }
};

// A writable copy of a fixture tree, for sources whose readings change.
struct FixtureCopy {
  testing::TempFolder folder;
  explicit FixtureCopy(const char* name) {
    std::filesystem::copy(Fixture(name), folder.path(), std::filesystem::copy_options::recursive);
  }
  const std::filesystem::path& root() const { return folder.path(); }
};

const std::string kDesktopCpu = "12th Gen Intel(R) Core(TM) i7-12700K";
const std::string kLaptopCpu = "11th Gen Intel(R) Core(TM) i5-1135G7 @ 2.40GHz";
const std::string kDesktopBoard = "ASUSTeK COMPUTER INC. PRIME Z690-P";
const std::string kLaptopBoard = "LENOVO 20XWCTO1WW";

// One row of the table test: a source built on a fixture, collected once, and the readings
// expected in a single section. `make` is a factory and not a finished source, so each row starts
// with a fresh one that remembers nothing.
struct SourceCase {
  const char* what;
  const char* fixture;
  std::function<std::unique_ptr<SensorSource>(const std::filesystem::path&)> make;
  Section section;
  std::vector<Expected> expected;
};

// Serves the sources that can be built from the root alone; ThermalZoneSource needs a flag as well
// and has its own factory below.
template <typename T>
std::function<std::unique_ptr<SensorSource>(const std::filesystem::path&)> Make() {
  return [](const std::filesystem::path& root) { return std::make_unique<T>(root); };
}

// `cpu_zones` decides whether the processor's package zone is reported in the CPU section. The
// rows below pass false for the desktop, whose hwmon chip already gives that temperature, and true
// for the laptop, which has no such chip.
std::function<std::unique_ptr<SensorSource>(const std::filesystem::path&)> Thermal(bool cpu_zones) {
  return [cpu_zones](const std::filesystem::path& root) { return std::make_unique<ThermalZoneSource>(root, cpu_zones); };
}

TEST(SensorSourcesTest, EachSourceReportsItsFixtureMachine) {
  const std::string nuvoton = "Nuvoton NCT6798";
  const std::string radeon = "AMD Radeon RX 6800/6800 XT / 6900 XT";
  // Many expected values follow from one another. Virtual memory: 9 used and 11 available make 20,
  // so the load is 45 percent. BAT1: 22.2 of 44.4 is a charge of 50 percent, 44.4 of 55.5 leaves a
  // wear of 20 percent, and 12.5 V times 1.5 A is 18.75 W. The other battery has its current and
  // power below zero, the direction being taken from its status. Graphics memory: 16384 less 2048
  // leaves 14336 free.
  const std::vector<SourceCase> cases = {
      {"coretemp: cores numbered from 1 in core-id order, package last",
       "desktop", Make<HwmonSource>(), Section::Cpu,
       {{"Temperature", "CPU Core #1", kDesktopCpu, 40},
        {"Temperature", "CPU Core #2", kDesktopCpu, 42},
        {"Temperature", "CPU Package", kDesktopCpu, 45}}},
      {"board chips: the Super I/O chip first, drive, graphics and mirror chips left out",
       "desktop", Make<HwmonSource>(), Section::Motherboard,
       {{"Voltage", "Vcore", nuvoton, 1.1},
        {"Voltage", "AVCC", nuvoton, 3.344},
        {"Voltage", "Voltage #5", nuvoton, 1.0},
        {"Temperature", "System", nuvoton, 30},
        {"Temperature", "CPU", nuvoton, 38.5},
        {"Temperature", "Auxiliary #1", nuvoton, 25},
        {"Temperature", "PCH_CHIP_TEMP", nuvoton, 50},
        {"Fan", "Fan #1", nuvoton, 0},
        {"Fan", "Fan #2", nuvoton, 1200},
        {"Control", "Fan Control #1", nuvoton, 128 * 100.0 / 255},
        {"Control", "Fan Control #2", nuvoton, 100},
        {"Temperature", "Chipset", kDesktopBoard, 55}}},
      {"laptop: platform driver on the board's name; acpitz and BAT0 mirrors left out",
       "laptop", Make<HwmonSource>(), Section::Motherboard,
       {{"Temperature", "Temperature #1", kLaptopBoard, 47}, {"Fan", "Fan #1", kLaptopBoard, 2900}}},
      {"laptop without processor chip: no hwmon processor temperature",
       "laptop", Make<HwmonSource>(), Section::Cpu, {}},
      {"thermal zones with a processor chip: the package zone is left to hwmon",
       "desktop", Thermal(false), Section::Motherboard,
       {{"Temperature", "Thermal Zone 0 (acpitz)", kDesktopBoard, 27.8}}},
      {"thermal zones without a processor chip: the package zone stands in",
       "laptop", Thermal(true), Section::Cpu,
       {{"Temperature", "CPU Package", kLaptopCpu, 52}}},
      {"thermal zones: a zone marked as having no reading is left out",
       "laptop", Thermal(true), Section::Motherboard,
       {{"Temperature", "Thermal Zone 0 (acpitz)", kLaptopBoard, 47},
        {"Temperature", "Thermal Zone 2 (pch_cannonlake)", kLaptopBoard, 48.5}}},
      {"cpufreq: the mean clock of each core's threads",
       "desktop", Make<CpufreqSource>(), Section::Cpu,
       {{"Clock", "CPU Core #1", kDesktopCpu, 3700}, {"Clock", "CPU Core #2", kDesktopCpu, 4100}}},
      {"cpufreq without topology: each logical processor is a core",
       "laptop", Make<CpufreqSource>(), Section::Cpu,
       {{"Clock", "CPU Core #1", kLaptopCpu, 2400}, {"Clock", "CPU Core #2", kLaptopCpu, 1800}}},
      {"meminfo: physical and virtual memory",
       "desktop", Make<MeminfoSource>(), Section::Memory,
       {{"Data", "Memory Used", "Generic Memory", 8},
        {"Data", "Memory Available", "Generic Memory", 8},
        {"Load", "Memory", "Generic Memory", 50},
        {"Data", "Virtual Memory Used", "Generic Memory", 9},
        {"Data", "Virtual Memory Available", "Generic Memory", 11},
        {"Load", "Virtual Memory", "Generic Memory", 45}}},
      {"meminfo without MemAvailable: free memory and caches count as available",
       "bare", Make<MeminfoSource>(), Section::Memory,
       {{"Data", "Memory Used", "Generic Memory", 1},
        {"Data", "Memory Available", "Generic Memory", 1},
        {"Load", "Memory", "Generic Memory", 50},
        {"Data", "Virtual Memory Used", "Generic Memory", 1},
        {"Data", "Virtual Memory Available", "Generic Memory", 1},
        {"Load", "Virtual Memory", "Generic Memory", 50}}},
      {"amdgpu card: busy, memory, link and its hwmon chip",
       "desktop", Make<DrmSource>(), Section::Gpu,
       {{"Temperature", "GPU Core", radeon, 52},
        {"Temperature", "GPU Hot Spot", radeon, 61},
        {"Temperature", "GPU Memory", radeon, 58},
        {"Load", "GPU Core", radeon, 37},
        {"Load", "GPU Memory Controller", radeon, 12},
        {"Clock", "GPU Core", radeon, 2100},
        {"Clock", "GPU Memory", radeon, 1000},
        {"Voltage", "GPU Core", radeon, 1.05},
        {"Power", "GPU Package", radeon, 187},
        {"Fan", "GPU Fan 1", radeon, 1450},
        {"Control", "GPU Fan 1", radeon, 20},
        {"SmallData", "GPU Memory Total", radeon, 16384},
        {"SmallData", "GPU Memory Used", radeon, 2048},
        {"SmallData", "GPU Memory Free", radeon, 14336},
        {"Data", "GPU PCIe Link Width", radeon, 16},
        {"Data", "GPU PCIe Link Generation", radeon, 4}}},
      {"i915 card: its clock; connectors are no cards",
       "laptop", Make<DrmSource>(), Section::Gpu,
       {{"Clock", "GPU Core", "Intel Iris Xe Graphics", 400}}},
      {"virtual card without readings does not appear",
       "bare", Make<DrmSource>(), Section::Gpu, {}},
      {"drives: NVMe composite last, model padding removed; SATA drive by drivetemp",
       "desktop", Make<StorageSource>(), Section::Storage,
       {{"Temperature", "Temperature #1", "Samsung SSD 980 PRO 1TB", 41.85},
        {"Temperature", "Temperature", "Samsung SSD 980 PRO 1TB", 38.85},
        {"Temperature", "Temperature", "ST2000DM008-2FR1", 33}}},
      {"batteries: energy and charge reporting, direction from status, device batteries left out",
       "laptop", Make<PowerSupplySource>(), Section::Battery,
       {{"Level", "Charge Level", "5B10W13975", 80},
        {"Level", "Wear Level", "5B10W13975", 20},
        {"Voltage", "Voltage", "5B10W13975", 12},
        {"Current", "Charge/Discharge Current", "5B10W13975", -1},
        {"Power", "Charge/Discharge Rate", "5B10W13975", -12},
        {"Energy", "Full Charged Capacity", "5B10W13975", 50},
        {"Energy", "Design Energy", "5B10W13975", 62.5},
        {"Energy", "Remaining Energy", "5B10W13975", 40},
        {"Data", "Cycle Count", "5B10W13975", 123},
        {"Level", "Charge Level", "5B10W13975 (BAT1)", 50},
        {"Level", "Wear Level", "5B10W13975 (BAT1)", 20},
        {"Voltage", "Voltage", "5B10W13975 (BAT1)", 12.5},
        {"Current", "Charge/Discharge Current", "5B10W13975 (BAT1)", 1.5},
        {"Power", "Charge/Discharge Rate", "5B10W13975 (BAT1)", 18.75},
        {"Energy", "Full Charged Capacity", "5B10W13975 (BAT1)", 44.4},
        {"Energy", "Design Energy", "5B10W13975 (BAT1)", 55.5},
        {"Energy", "Remaining Energy", "5B10W13975 (BAT1)", 22.2},
        {"Temperature", "Temperature", "5B10W13975 (BAT1)", 30.5}}},
      {"desktop without batteries", "desktop", Make<PowerSupplySource>(), Section::Battery, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SensorReport report;
    c.make(Fixture(c.fixture))->Collect(report);
    // Only the row's own section is looked at. A source that fills two sections, such as
    // HwmonSource with CPU and motherboard, therefore has a row for each, and readings that land
    // in some third section would go unnoticed here.
    ExpectSensors(report.sensors(c.section), c.expected);
    // The sources in this table have their answer after a single Collect, so the section must not
    // be left waiting, even where the expected list is empty.
    EXPECT_FALSE(report.initializing(c.section));
  }
}

TEST(SensorSourcesTest, HwmonSourceTellsWhetherAProcessorChipIsPresent) {
  // The answers fit the flags in the table above: the desktop has a processor chip and its thermal
  // row uses false, the laptop has none and its rows use true.
  EXPECT_TRUE(HwmonSource(Fixture("desktop")).HasCpuChip());
  EXPECT_FALSE(HwmonSource(Fixture("laptop")).HasCpuChip());
}

TEST(SensorSourcesTest, AmdProcessorReportsDiesBeforeTheControlTemperature) {
  testing::TempFolder root;
  const auto chip = root.path() / "sys/class/hwmon/hwmon0";
  testing::WriteFile(root.path() / "proc/cpuinfo", "model name\t: AMD Ryzen 9 7950X 16-Core Processor\n");
  testing::WriteFile(chip / "name", "k10temp\n");
  // Tctl sits on the lowest channel yet is expected last, so the order must come from the labels
  // and not from the channel numbers. The files hold thousandths of a degree: 64500 reads as 64.5.
  testing::WriteFile(chip / "temp1_label", "Tctl\n");
  testing::WriteFile(chip / "temp1_input", "71000\n");
  testing::WriteFile(chip / "temp3_label", "Tccd1\n");
  testing::WriteFile(chip / "temp3_input", "64500\n");
  testing::WriteFile(chip / "temp4_label", "Tccd2\n");
  testing::WriteFile(chip / "temp4_input", "60250\n");
  SensorReport report;
  HwmonSource(root.path()).Collect(report);
  const std::string cpu = "AMD Ryzen 9 7950X 16-Core Processor";
  ExpectSensors(report.sensors(Section::Cpu), {{"Temperature", "CCD1 (Tdie)", cpu, 64.5},
                                               {"Temperature", "CCD2 (Tdie)", cpu, 60.25},
                                               {"Temperature", "Core (Tctl/Tdie)", cpu, 71}});
}

TEST(SensorSourcesTest, UnreadableChannelIsLeftOut) {
  testing::TempFolder root;
  const auto chip = root.path() / "sys/class/hwmon/hwmon0";
  testing::WriteFile(chip / "name", "it8688\n");
  testing::WriteFile(chip / "fan1_input", "900\n");
  // A folder where the value should be: reading it fails like a driver's EIO.
  std::filesystem::create_directories(chip / "fan2_input");
  // Text that is no number drops the channel as well; it must not turn up as a fan standing still
  // at 0.
  testing::WriteFile(chip / "fan3_input", "not a number\n");
  SensorReport report;
  HwmonSource(root.path()).Collect(report);
  ExpectSensors(report.sensors(Section::Motherboard), {{"Fan", "Fan #1", "ITE IT8688", 900}});
}

TEST(SensorSourcesTest, CpuLoadNeedsTwoSamplesAnIntervalApart) {
  FixtureCopy machine("desktop");
  ManualClock time;
  CpuLoadSource source(machine.root(), time.clock());

  // Only the first sample exists: the section waits.
  SensorReport first;
  source.Collect(first);
  EXPECT_TRUE(first.initializing(Section::Cpu));
  EXPECT_TRUE(first.sensors(Section::Cpu).empty());

  // Core #1 (cpu0, cpu2): 30 busy of 100; core #2 (cpu1, cpu3): 100 of 100;
  // the whole: 130 of 200.
  testing::WriteFile(machine.root() / "proc/stat",
                     "cpu  230 0 50 870 50 0 0 0 0 0\n"
                     "cpu0 35 0 12 240 13 0 0 0 0 0\n"
                     "cpu1 75 0 13 200 12 0 0 0 0 0\n"
                     "cpu2 45 0 12 230 13 0 0 0 0 0\n"
                     "cpu3 75 0 13 200 12 0 0 0 0 0\n");
  // This is too short for the source, so it may not use the new counts yet. It must not keep them
  // as its new starting point either: the file does not change again, so the round at 1.1 seconds
  // would then find no difference to work with.
  time.now += milliseconds(100);
  SensorReport too_soon;
  source.Collect(too_soon);
  EXPECT_TRUE(too_soon.initializing(Section::Cpu));

  time.now += seconds(1);
  SensorReport ready;
  source.Collect(ready);
  EXPECT_FALSE(ready.initializing(Section::Cpu));
  ExpectSensors(ready.sensors(Section::Cpu), {{"Load", "CPU Core #1", kDesktopCpu, 30},
                                              {"Load", "CPU Core #2", kDesktopCpu, 100},
                                              {"Load", "CPU Total", kDesktopCpu, 65}});

  // A round sooner than the interval repeats the last loads.
  time.now += milliseconds(10);
  SensorReport repeated;
  source.Collect(repeated);
  ExpectSensors(repeated.sensors(Section::Cpu), {{"Load", "CPU Core #1", kDesktopCpu, 30},
                                                 {"Load", "CPU Core #2", kDesktopCpu, 100},
                                                 {"Load", "CPU Total", kDesktopCpu, 65}});
}

// Time stolen by the host was not ours to use: busy. The guest columns are
// already inside user time and must not count twice.
TEST(SensorSourcesTest, CpuLoadCountsStolenTimeAsBusyAndGuestTimeOnce) {
  FixtureCopy machine("desktop");
  ManualClock time;
  CpuLoadSource source(machine.root(), time.clock());
  SensorReport first;
  source.Collect(first);

  // Each processor: user +25 (12 of them a guest's), idle +50, stolen +25:
  // 50 busy of 100. The whole: 200 of 400.
  testing::WriteFile(machine.root() / "proc/stat",
                     "cpu  200 0 50 1000 50 0 0 100 48 0\n"
                     "cpu0 50 0 12 250 13 0 0 25 12 0\n"
                     "cpu1 50 0 13 250 12 0 0 25 12 0\n"
                     "cpu2 50 0 12 250 13 0 0 25 12 0\n"
                     "cpu3 50 0 13 250 12 0 0 25 12 0\n");
  time.now += seconds(1);
  SensorReport ready;
  source.Collect(ready);
  // 50 busy of 100 gives 50 percent. Adding the 12 guest ticks a second time would make it 62 of
  // 112, about 55 percent, and leaving the stolen ticks out altogether would make it 25 of 75,
  // about 33 percent.
  ExpectSensors(ready.sensors(Section::Cpu), {{"Load", "CPU Core #1", kDesktopCpu, 50},
                                              {"Load", "CPU Core #2", kDesktopCpu, 50},
                                              {"Load", "CPU Total", kDesktopCpu, 50}});
}

TEST(SensorSourcesTest, RaplPowerIsEnergyOverTimeAndSurvivesCounterWrap) {
  FixtureCopy machine("desktop");
  const auto package = machine.root() / "sys/class/powercap/intel-rapl:0";
  const auto cores = machine.root() / "sys/class/powercap/intel-rapl:0:0";
  // A range of 1000 J with the counter at 990 J puts the package 10 J short of its wrap before the
  // source takes its first sample.
  testing::WriteFile(package / "max_energy_range_uj", "1000000000\n");
  testing::WriteFile(package / "energy_uj", "990000000\n");
  ManualClock time;
  // The files above must be written before this line, because the source takes its first sample
  // while it is built. The next test relies on the same thing: its very first Collect already
  // gives a power.
  RaplSource source(machine.root(), time.clock());

  SensorReport first;
  // The clock has not moved since the source was built, so there is no time to divide by and the
  // section has to wait.
  source.Collect(first);
  EXPECT_TRUE(first.initializing(Section::Cpu));

  // 30 J over 2 s on the package, wrapping past its range; 10 J on the cores.
  testing::WriteFile(package / "energy_uj", "20000000\n");
  testing::WriteFile(cores / "energy_uj", "510000000\n");
  time.now += seconds(2);
  SensorReport second;
  source.Collect(second);
  EXPECT_FALSE(second.initializing(Section::Cpu));
  // psys and the mmio copy of the package are no processor zones.
  ExpectSensors(second.sensors(Section::Cpu),
                {{"Power", "CPU Cores", kDesktopCpu, 5}, {"Power", "CPU Package", kDesktopCpu, 15}});
}

TEST(SensorSourcesTest, RaplZoneThatStopsAnsweringDoesNotHoldTheSectionBack) {
  FixtureCopy machine("desktop");
  const auto package = machine.root() / "sys/class/powercap/intel-rapl:0";
  const auto cores = machine.root() / "sys/class/powercap/intel-rapl:0:0";
  ManualClock time;
  RaplSource source(machine.root(), time.clock());
  // Removed after the source was built, so the package has a first sample but will never get a
  // second one.
  std::filesystem::remove(package / "energy_uj");
  // The cores go from the fixture's 500 J to 504 J in 2 s, which is 2 W. That reading must come
  // out although the package has none: a zone that cannot be read is left out and does not keep
  // the whole section marked as initializing.
  testing::WriteFile(cores / "energy_uj", "504000000\n");
  time.now += seconds(2);
  SensorReport report;
  source.Collect(report);
  EXPECT_FALSE(report.initializing(Section::Cpu));
  ExpectSensors(report.sensors(Section::Cpu), {{"Power", "CPU Cores", kDesktopCpu, 2}});
}

TEST(SensorSourcesTest, AdapterNameComesFromThePciIdDatabase) {
  const std::string database = testing::ReadFile(Fixture("desktop") / "usr/share/misc/pci.ids");
  struct Case {
    long long vendor;
    long long device;
    const char* database;
    std::string expected;
  };
  const Case cases[] = {
      {0x10de, 0x2786, database.c_str(), "NVIDIA GeForce RTX 4070"},
      {0x8086, 0x4680, database.c_str(), "Intel UHD Graphics 770"},
      {0x1234, 0x1111, database.c_str(), "Technical QEMU Virtual Video Controller"},
      // A subsystem line of another vendor's device must not match.
      {0x1002, 0x0e3a, database.c_str(), "AMD Graphics Adapter (1002:0e3a)"},
      {0x10de, 0x2786, "", "NVIDIA Graphics Adapter (10de:2786)"},
      {0x1af4, 0x1050, "", "Graphics Adapter (1af4:1050)"},
  };
  for (const auto& c : cases) {
    // When the database has no entry for a device, the name is put together from the vendor's
    // short name and both ids as four hex digits, so 0x1002 and 0x0e3a give "AMD Graphics Adapter
    // (1002:0e3a)".
    EXPECT_EQ(GraphicsAdapterName(c.database, c.vendor, c.device), c.expected);
  }
}

// The graphics readers fold every reading into one record named after the
// first reading's card, so a second card's readings must not follow.
TEST(SensorSourcesTest, OnlyTheFirstCardWithReadingsIsReported) {
  // Describes one card's folder under sys/class/drm. The ids are text, as sysfs gives them, and
  // `files` holds the readings; a card without entries there exists but has nothing to report.
  struct Card {
    const char* folder;
    const char* vendor;
    const char* device;
    std::vector<std::pair<const char*, const char*>> files;  // relative to the card folder
  };
  // The integrated card has the lowest folder number on purpose: taking the first folder with
  // readings would give this one, while the first case expects card1. The silent card is not
  // integrated, but has no readings and so must not push the integrated one aside.
  const Card intel{"card0", "0x8086", "0x4680", {{"gt_cur_freq_mhz", "300"}}};
  const Card amd{"card1", "0x1002", "0x73bf", {{"device/gpu_busy_percent", "37"}}};
  const Card nvidia{"card2", "0x10de", "0x2786", {{"device/gpu_busy_percent", "5"}}};
  const Card silent{"card1", "0x1af4", "0x1050", {}};
  struct Case {
    const char* what;
    std::vector<Card> cards;
    std::vector<Expected> expected;
  };
  const Case cases[] = {
      {"the first discrete card with readings, not the integrated one nor a second card",
       {intel, amd, nvidia},
       {{"Load", "GPU Core", "AMD Graphics Adapter (1002:73bf)", 37}}},
      {"the integrated card when no other card has readings",
       {intel, silent},
       {{"Clock", "GPU Core", "Intel Graphics Adapter (8086:4680)", 300}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new tree for each case, because card1 is a card with readings in one and the silent card
    // in the other.
    testing::TempFolder root;
    for (const Card& card : c.cards) {
      const auto folder = root.path() / "sys/class/drm" / card.folder;
      // The tree gets ids but no pci.ids file, which is why the expected names are the ones built
      // from the ids.
      testing::WriteFile(folder / "device/vendor", std::string(card.vendor) + "\n");
      testing::WriteFile(folder / "device/device", std::string(card.device) + "\n");
      for (const auto& [file, content] : card.files) testing::WriteFile(folder / file, std::string(content) + "\n");
    }
    DrmSource source(root.path());
    SensorReport report;
    source.Collect(report);
    ExpectSensors(report.sensors(Section::Gpu), c.expected);
  }
}

TEST(SensorSourcesTest, MachineWithoutAnySourceAnswersEmptySections) {
  testing::TempFolder nothing;
  auto runtime = std::make_shared<platform::FakeRuntime>();
  SensorService service(MachineSources(nothing.path(), RuntimeClock(runtime)));
  // Load and power normally need a second sample, but here there is nothing to sample at all. The
  // CPU section must then be empty and not INITIALIZING, or a client would go on waiting for
  // readings that cannot come.
  EXPECT_EQ(service.Answer().text, "CPU:\nGPU:\nMEMORY:\nSTORAGE:\nMOTHERBOARD:\nBATTERY:");
}

TEST(SensorSourcesTest, BoardWithoutFirmwareNamesIsUnknown) {
  // A virtual machine: a thermal zone but no /sys/class/dmi/id.
  testing::TempFolder root;
  testing::WriteFile(root.path() / "sys/class/thermal/thermal_zone0/type", "acpitz\n");
  testing::WriteFile(root.path() / "sys/class/thermal/thermal_zone0/temp", "30000\n");
  SensorReport report;
  // The flag makes no difference to an acpitz zone: the table above expects it in the board
  // section with either value.
  ThermalZoneSource(root.path(), false).Collect(report);
  ExpectSensors(report.sensors(Section::Motherboard), {{"Temperature", "Thermal Zone 0 (acpitz)", "Unknown", 30}});
}

TEST(SensorSourcesTest, VirtualMachineAnswersOnlyWhatItHas) {
  ManualClock time;
  SensorService service(MachineSources(Fixture("bare"), time.clock()));
  const std::string reply = service.Answer().text;
  // /proc/stat of the fixture never moves on, so the loads stay pending.
  EXPECT_TRUE(reply.starts_with("CPU:INITIALIZING\nGPU:\nMEMORY:{\"Sensors\":[")) << reply;
  // The text after the memory readings is fixed to the last character, so storage, board and
  // battery are shown to be empty sections and not missing ones.
  EXPECT_TRUE(reply.ends_with("]}\nSTORAGE:\nMOTHERBOARD:\nBATTERY:")) << reply;
}

// Names, labels and zone types are read once per device, not per answer;
// a device replaced under the same folder name (a module reloaded, a chip
// hot-plugged: sysfs makes a new folder) is read afresh, and a device that
// is gone drops out.
TEST(SensorSourcesTest, StaticNamesAreReadOncePerDeviceAndAfreshForAReplacedOne) {
  testing::TempFolder root;
  const auto zones = root.path() / "sys/class/thermal";
  const auto chips = root.path() / "sys/class/hwmon";
  testing::WriteFile(zones / "thermal_zone0/type", "acpitz\n");
  testing::WriteFile(zones / "thermal_zone0/temp", "30000\n");
  testing::WriteFile(chips / "hwmon0/name", "nct6798\n");
  testing::WriteFile(chips / "hwmon0/in0_input", "1104\n");
  testing::WriteFile(chips / "hwmon0/temp1_label", "SYSTIN\n");
  testing::WriteFile(chips / "hwmon0/temp1_input", "35000\n");
  // The board's hwmon mirror of the zone, which the board section leaves out.
  testing::WriteFile(chips / "hwmon1/name", "acpitz\n");
  testing::WriteFile(chips / "hwmon1/temp1_input", "30000\n");

  // Created before the sources, so names read while they are being built would be counted as well.
  testing::ReadCounter reads;
  // Counts only the files that do not change during a device's life. The temp and _input files
  // have to be read in each round and stay out of the sum.
  const auto names_read = [&] {
    return reads.CountEndingWith("/type") + reads.CountEndingWith("/name") + reads.CountEndingWith("_label");
  };
  ThermalZoneSource zone_source(root.path(), false);
  HwmonSource chip_source(root.path());
  // Each round starts with an empty report. Both sources add to the board section, and the zones
  // are collected first, which is why the zone's reading leads the expected lists.
  const auto collect = [&] {
    SensorReport report;
    zone_source.Collect(report);
    chip_source.Collect(report);
    return report.sensors(Section::Motherboard);
  };
  // hwmon1 is not in the list: its name equals the type of the thermal zone, which already gives
  // that temperature. Voltages are in thousandths too, so 1104 becomes 1.104.
  const std::vector<Expected> first = {{"Temperature", "Thermal Zone 0 (acpitz)", "Unknown", 30},
                                       {"Voltage", "Vcore", "Nuvoton NCT6798", 1.104},
                                       {"Temperature", "System", "Nuvoton NCT6798", 35}};
  ExpectSensors(collect(), first);
  // Only the difference to a later count matters, so the number of reads in the first round is
  // left open.
  const int first_reads = names_read();
  testing::WriteFile(zones / "thermal_zone0/temp", "31000\n");
  testing::WriteFile(chips / "hwmon0/temp1_input", "36000\n");
  ExpectSensors(collect(), {{"Temperature", "Thermal Zone 0 (acpitz)", "Unknown", 31},
                            {"Voltage", "Vcore", "Nuvoton NCT6798", 1.104},
                            {"Temperature", "System", "Nuvoton NCT6798", 36}});
  EXPECT_EQ(names_read(), first_reads) << "a name, label or type read again for an unchanged device";

  // Other devices under the old names; the old folders are kept elsewhere,
  // so the new ones cannot reuse their identities.
  std::filesystem::rename(zones / "thermal_zone0", root.path() / "old_zone");
  std::filesystem::rename(chips / "hwmon0", root.path() / "old_chip");
  std::filesystem::rename(chips / "hwmon1", root.path() / "old_mirror");
  // The mirror now carries the new zone's type and must be left out again. If HwmonSource went on
  // using the old type acpitz, this chip would appear as a second reading of 45.
  testing::WriteFile(chips / "hwmon1/name", "pch_skylake\n");
  testing::WriteFile(chips / "hwmon1/temp1_input", "45000\n");
  testing::WriteFile(zones / "thermal_zone0/type", "pch_skylake\n");
  testing::WriteFile(zones / "thermal_zone0/temp", "45000\n");
  testing::WriteFile(chips / "hwmon0/name", "it8688\n");
  testing::WriteFile(chips / "hwmon0/temp1_label", "Chipset\n");
  testing::WriteFile(chips / "hwmon0/temp1_input", "50000\n");
  ExpectSensors(collect(), {{"Temperature", "Thermal Zone 0 (pch_skylake)", "Unknown", 45},
                            {"Temperature", "Chipset", "ITE IT8688", 50}});

  // With the folders gone, both sources must report nothing, although they still knew these
  // devices in the round before.
  std::filesystem::remove_all(zones / "thermal_zone0");
  std::filesystem::remove_all(chips / "hwmon0");
  std::filesystem::remove_all(chips / "hwmon1");
  ExpectSensors(collect(), {});
}

// A drive's chip name, model and sensor labels are read once per drive, as
// the board's are: a drive exchanged under the same chip folder is read
// afresh.
TEST(SensorSourcesTest, DriveNamesAndModelsAreReadOncePerDrive) {
  testing::TempFolder root;
  const auto chips = root.path() / "sys/class/hwmon";
  // Writes a complete drive into hwmon0, creating its files or overwriting them. The composite
  // value sits on channel 1 and the sensor on channel 2, yet the expected lists have the composite
  // last, so the channel numbers do not set the order here either.
  const auto drive = [&](const std::string& model, int composite, int sensor) {
    testing::WriteFile(chips / "hwmon0/name", "nvme\n");
    testing::WriteFile(chips / "hwmon0/device/model", model + "\n");
    testing::WriteFile(chips / "hwmon0/temp1_label", "Composite\n");
    testing::WriteFile(chips / "hwmon0/temp1_input", std::to_string(composite) + "\n");
    testing::WriteFile(chips / "hwmon0/temp2_label", "Sensor 1\n");
    testing::WriteFile(chips / "hwmon0/temp2_input", std::to_string(sensor) + "\n");
  };
  drive("Samsung SSD 980 1TB", 40000, 45000);
  // A board chip, which the storage section leaves out.
  testing::WriteFile(chips / "hwmon1/name", "nct6798\n");
  // This temperature is in none of the expected lists, but the chip's name does count among the
  // reads: the source has to read it to find out that the chip is no drive.
  testing::WriteFile(chips / "hwmon1/temp1_input", "30000\n");

  testing::ReadCounter reads;
  const auto names_read = [&] {
    return reads.CountEndingWith("/name") + reads.CountEndingWith("/model") + reads.CountEndingWith("_label");
  };
  StorageSource source(root.path());
  const auto collect = [&] {
    SensorReport report;
    source.Collect(report);
    return report.sensors(Section::Storage);
  };
  ExpectSensors(collect(), {{"Temperature", "Temperature #1", "Samsung SSD 980 1TB", 45},
                            {"Temperature", "Temperature", "Samsung SSD 980 1TB", 40}});
  // Two chip names, the model and two labels.
  EXPECT_EQ(names_read(), 5);
  testing::WriteFile(chips / "hwmon0/temp1_input", "41000\n");
  testing::WriteFile(chips / "hwmon0/temp2_input", "46000\n");
  ExpectSensors(collect(), {{"Temperature", "Temperature #1", "Samsung SSD 980 1TB", 46},
                            {"Temperature", "Temperature", "Samsung SSD 980 1TB", 41}});
  EXPECT_EQ(names_read(), 5) << "a name, model or label read again for an unchanged drive";

  // Another drive behind the chip folder; the old one is kept elsewhere, so
  // the new folders cannot reuse its identities.
  std::filesystem::rename(chips / "hwmon0", root.path() / "old_drive");
  // The same paths as before, but new folders. The new model together with the new values shows
  // that the source goes by the folder's identity and not by its path.
  drive("WD Black SN850", 38000, 43000);
  ExpectSensors(collect(), {{"Temperature", "Temperature #1", "WD Black SN850", 43},
                            {"Temperature", "Temperature", "WD Black SN850", 38}});
}

// A machine without a cpufreq driver: its clock files are not tried on
// every sample, but a driver loaded later is still noticed.
TEST(CpufreqSourceTest, MissingClockFilesAreTriedAgainOnlyNowAndThen) {
  testing::TempFolder root;
  std::filesystem::copy(Fixture("laptop"), root.path(), std::filesystem::copy_options::recursive);
  const auto clock_file = root.path() / "sys/devices/system/cpu/cpu1/cpufreq/scaling_cur_freq";
  const std::string saved = testing::ReadFile(clock_file);
  // Without this file only cpu0 still has a clock, so one core is reported in place of the
  // laptop's two.
  std::filesystem::remove(clock_file);
  CpufreqSource source(root.path());
  const auto cores = [&source] {
    SensorReport report;
    source.Collect(report);
    return report.sensors(Section::Cpu).size();
  };
  EXPECT_EQ(cores(), 1u);

  testing::WriteFile(clock_file, saved);
  // Counts the samples taken until the restored file is noticed, starting with the one above. If
  // the source tried the file on each sample, the first call in the loop would already give two
  // cores and the count would stay at 1. The cap of 100 ends the loop when the file is never
  // noticed, and the last check then fails.
  int samples = 1;
  while (cores() == 1u && samples < 100) ++samples;
  EXPECT_GT(samples, 10);
  EXPECT_LT(samples, 100);
}

}  // namespace
}  // namespace brenmoor::sensor_service
