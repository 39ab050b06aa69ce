/*
 * Checks how the motherboard record is built: the naming rules for voltages, fans and BIOS dates,
 * the readers of WMI and firmware values, and then MotherboardMonitor, which joins them. The
 * builder tests share a fixture whose fake sources can be changed between builds; the monitor
 * keeps what it has learnt from the identity classes and the sensor chip's name, so a test that
 * changes those needs Restart first. Later tests swap the fakes for the Linux sources over files,
 * and the last one runs the whole path through HardwareMonitor with a sensor client made here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/hardware_monitor_sources.h"
#include "Core/hardware-monitoring/motherboard/motherboard_data_access.h"
#include "Core/hardware-monitoring/motherboard/motherboard_monitor.h"
#include "Core/hardware-monitoring/motherboard/sensor_classification.h"
#include "Platform/counters/fake_counters.h"
#include "Platform/cpuid/fake_cpuid.h"
#include "Platform/machine_facts/fake_machine_facts.h"
#include "Platform/wmi/fake_wmi.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::hardware {
namespace {

using platform::WmiRow;
using platform::WmiValue;
constexpr auto Row = platform::MakeWmiRow;


LHMSensorData Reading(std::string hardware, std::string type, std::string name, double value, double max = 0.0) {
  LHMSensorData reading;
  reading.hardware = std::move(hardware);
  reading.type = std::move(type);
  reading.name = std::move(name);
  reading.value = value;
  reading.max = max;
  return reading;
}

// Returns the first fan of that name, or null. The pointer leads into the record's own vector, so
// the record must stay alive and unchanged while it is used.
const FanSensorInfo* FindFan(const MotherboardInfo& info, const std::string& name) {
  for (const auto& fan : info.fan_sensors) {
    if (fan.name == name) return &fan;
  }
  return nullptr;
}

// --- classification ------------------------------------------------------

TEST(SensorClassificationTest, VoltageRailByNameElseByValue) {
  struct Case {
    std::string name;
    double value;
    std::string rail;
    double nominal;
  };
  // The name is tried first, with containment in both directions: "V" at 5.0 still lands on +12V,
  // because the value has no say there. "Voltage #7" fits no name, so its value picks the rail.
  // The NVMe name is different: 1.85 fits it, 1.7 falls through to the generic rail. Generic rails
  // may take the reading as its own nominal value, as 7.0 and 1.9 do, while 1.5 gets 1.0.
  const Case cases[] = {
      {"Vcore", 1.25, "VCORE", 1.2},
      {"+3.3V", 3.31, "+3.3V", 3.3},
      {"3VSB", 3.3, "3VSB", 3.3},
      {"+3V Standby", 3.2, "+3V", 3.0},  // the reading's name contains the row's
      {"V", 5.0, "+12V", 12.0},           // the row's name contains the reading's
      {"SA", 1.05, "VCCSA", 1.05},
      {"CPU", 1.1, "CPU_CORE", 1.2},
      {"Voltage #7", 12.1, "+12V", 12.0},
      {"Voltage #7", 1.5, "GENERIC_LOW", 1.0},
      {"Voltage #7", 1.9, "GENERIC_LOW", 1.9},
      {"Voltage #7", 7.0, "GENERIC", 7.0},
      {"NVMe 1V8", 1.85, "NVME_1V8", 1.8},
      {"NVMe 1V8", 1.7, "GENERIC_LOW", 1.0},
  };
  for (const auto& c : cases) {
    VoltageRail rail = ClassifyVoltageRail(Reading("", "Voltage", c.name, c.value), c.value);
    EXPECT_EQ(rail.name, c.rail) << c.name << " at " << c.value;
    EXPECT_DOUBLE_EQ(rail.nominal_voltage, c.nominal) << c.name << " at " << c.value;
  }
}

TEST(SensorClassificationTest, FanLocationFromName) {
  struct Case {
    std::string name;
    std::string location;
  };
  // Word rules run before the number: "Chassis Fan #2" is a case fan although a bare "#2" means
  // CPU. "AIO" likewise outranks "Pump", which alone means Case.
  const Case cases[] = {
      {"CPU Fan", "CPU"},        {"Chassis Fan #2", "Case"},  // case words come before the number
      {"Pump", "Case"},          {"AIO Pump", "Radiator"},
      {"PCH Fan", "Chipset"},    {"Fan #1", "CPU"},
      {"Fan #2", "CPU"},         {"Fan #3", "Case"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyFanLocation(c.name), c.location) << c.name;
}

// --- data access ---------------------------------------------------------

TEST(MotherboardDataAccessTest, BiosDateBecomesDayMonthYear) {
  struct Case {
    std::string date;
    std::string expected;
  };
  // The first part is read as the month when it can be one: 07/10 becomes 10/07, and 12/25 becomes
  // 25/12. A first part above 12, such as 25, 13 or 2023, leaves the text as it is. Empty parts
  // between doubled slashes are dropped before counting, and a text without exactly three parts is
  // not touched.
  const Case cases[] = {
      {"07/10/2023", "10/07/2023"},
      {"25/12/2023", "25/12/2023"},
      {"12/25/2023", "25/12/2023"},
      {"13/13/2023", "13/13/2023"},
      {"2023/01/05", "2023/01/05"},
      {"1/2/3/4", "1/2/3/4"},
      {"2023", "2023"},
      {"//01//02//2020", "02/01/2020"},
      // Parts that are no numbers cannot be ordered: the text stays, and
      // the record is still built.
      {"ab/cd/2023", "ab/cd/2023"},
      {"07/xx/2023", "07/xx/2023"},
      {"99999999999999999999/01/2023", "99999999999999999999/01/2023"},
  };
  for (const auto& c : cases) {
    std::string normalized;
    // The overflowing and non-numeric parts must not throw, since this runs while the whole record
    // is being built.
    ASSERT_NO_THROW(normalized = NormalizeBiosDate(c.date)) << c.date;
    EXPECT_EQ(normalized, c.expected) << c.date;
  }
}

TEST(MotherboardDataAccessTest, QueryWMIPropertyAnswersTextsOnly) {
  platform::FakeWmi wmi;
  // Only the first instance is asked: the empty version there is not replaced by the text of the
  // second one.
  wmi.SetRows(platform::kWmiCimv2Namespace, "Win32_BIOS",
              {Row({{"SMBIOSBIOSVersion", std::string("")}, {"SMBIOSMajorVersion", std::uint64_t{3}}}),
               Row({{"SMBIOSBIOSVersion", std::string("second instance")}})});
  EXPECT_EQ(QueryWMIProperty(wmi, "Win32_BIOS", "SMBIOSBIOSVersion"), "");  // empty is an answer
  EXPECT_EQ(QueryWMIProperty(wmi, "Win32_BIOS", "SMBIOSMajorVersion"), "Unknown");  // a number is not
  EXPECT_EQ(QueryWMIProperty(wmi, "Win32_BIOS", "ReleaseDate"), "Unknown");
  EXPECT_EQ(QueryWMIProperty(wmi, "Win32_BaseBoard", "Product"), "Unknown");
}

TEST(MotherboardDataAccessTest, DcimObjectsBecomeEntriesWithinBounds) {
  platform::FakeWmi wmi;
  const auto ns = platform::kWmiDcimSysmanNamespace;
  // 100000 rpm is out of bounds and Fan 3 has no reading, so both are dropped. The text "1800 rpm"
  // is read up to its number.
  wmi.SetRows(ns, "DCIM_Fan",
              {Row({{"Name", std::string("Fan 1")}, {"Reading", std::uint64_t{2400}}}),
               Row({{"Name", std::string("Fan 2")}, {"Reading", std::uint64_t{100000}}}),
               Row({{"ElementName", std::string("Fan 3")}}),
               Row({{"CurrentReading", std::string("1800 rpm")}})});
  // -40 lies on the bound and is dropped; -39 is the first whole degree kept.
  wmi.SetRows(ns, "DCIM_TemperatureProbe",
              {Row({{"Name", std::string("Inlet")}, {"CurrentReading", std::int64_t{-40}}}),
               Row({{"Caption", std::string("Exhaust")}, {"Reading", std::int64_t{-39}}})});
  // The unit text decides which list a numeric sensor joins; one without a reading joins none.
  wmi.SetRows(ns, "DCIM_NumericSensor",
              {Row({{"Name", std::string("Load")}, {"BaseUnits", std::string("Percent")}, {"CurrentReading", 50.0}}),
               Row({{"Name", std::string("PSU 12V")}, {"Units", std::string("Volts")}, {"Reading", std::uint64_t{12}}}),
               Row({{"Name", std::string("Fan 4")}, {"BaseUnits", std::string("RPM")}, {"CurrentReading", 3000.7}}),
               Row({{"Name", std::string("Silent")}, {"BaseUnits", std::string("Volts")}})});

  std::vector<FanSensorInfo> fans;
  std::vector<TemperatureSensorInfo> temperatures;
  std::vector<VoltageSensorInfo> voltages;
  // The collector writes into these three vectors by reference, and its calls add up: the numeric
  // sensors come after the fans already collected.
  DcimSensorCollector collector(wmi, fans, temperatures, voltages);
  collector.Collect("SELECT * FROM DCIM_Fan");
  collector.Collect("SELECT * FROM DCIM_TemperatureProbe");
  collector.Collect("SELECT * FROM DCIM_NumericSensor");

  ASSERT_EQ(fans.size(), 3u);
  EXPECT_EQ(fans[0].name, "Fan 1");
  EXPECT_EQ(fans[0].rpm, 2400);
  EXPECT_EQ(fans[0].location, "Motherboard");
  EXPECT_EQ(fans[0].data_source, DataSource::PDH);
  EXPECT_EQ(fans[1].name, "Fan");  // unnamed
  EXPECT_EQ(fans[1].rpm, 1800);
  EXPECT_EQ(fans[2].name, "Fan 4");
  EXPECT_EQ(fans[2].rpm, 3000);

  ASSERT_EQ(temperatures.size(), 2u);
  EXPECT_EQ(temperatures[0].name, "Exhaust");
  EXPECT_EQ(temperatures[0].temperature_celsius, -39.0);
  EXPECT_EQ(temperatures[1].name, "Load");  // "percent" holds a c
  EXPECT_EQ(temperatures[1].temperature_celsius, 50.0);

  ASSERT_EQ(voltages.size(), 1u);
  EXPECT_EQ(voltages[0].rail, "PSU 12V");
  EXPECT_EQ(voltages[0].nominal_voltage, 12.0);
}

TEST(MotherboardDataAccessTest, BiosDescriptionValuesReadAsText) {
  platform::FakeMachineFacts facts;
  facts.bios_values["BiosMajorRelease"] = std::uint32_t{5};
  facts.bios_values["BaseBoardProduct"] = std::string("");
  // The explicit length 11 keeps the zero byte and the padding in the stored value, so the cut at
  // the first zero is really tested.
  facts.bios_values["BIOSVendor"] = std::string("AMI\0padding", 11);
  EXPECT_EQ(ReadBiosRegistryValue(facts, "BiosMajorRelease"), "5");
  // An empty text counts as no value here, while QueryWMIProperty passes it through.
  EXPECT_EQ(ReadBiosRegistryValue(facts, "BaseBoardProduct"), "Unknown");
  EXPECT_EQ(ReadBiosRegistryValue(facts, "BIOSVendor"), "AMI");
  EXPECT_EQ(ReadBiosRegistryValue(facts, "BIOSVersion"), "Unknown");
}

// --- the builder ---------------------------------------------------------

class MotherboardBuildTest : public ::testing::Test {
 protected:
  // Stands in for a connected sensor service. The lambda holds its own copy of the readings, so it
  // stays valid after the argument is gone.
  MotherboardInfo Build(const AllSensorData& sensors) {
    return monitor_->Build({true, [sensors] { return sensors; }}, dcm_);
  }
  // No service: the function is null and must not be called when the flag is false.
  MotherboardInfo BuildWithoutSensorService() { return monitor_->Build({false, nullptr}, dcm_); }
  MotherboardInfo BuildWithBoardReadings(std::vector<LHMSensorData> readings) {
    AllSensorData sensors;
    sensors.motherboard_sensors = std::move(readings);
    return Build(sensors);
  }
  // A fresh builder: nothing learnt yet.
  void Restart() { monitor_ = std::make_unique<MotherboardMonitor>(wmi_, facts_); }

  // The monitor shares these two fakes, so rows set after its construction are visible to it.
  std::shared_ptr<platform::FakeWmi> wmi_ = std::make_shared<platform::FakeWmi>();
  std::shared_ptr<platform::FakeMachineFacts> facts_ = std::make_shared<platform::FakeMachineFacts>();
  // Members are initialised in the order they are declared, so the two sources have to stand above
  // the monitor built from them.
  std::unique_ptr<MotherboardMonitor> monitor_ = std::make_unique<MotherboardMonitor>(wmi_, facts_);
  // Handed to each build, which sets it when the vendor's sensor classes have been used.
  std::atomic<bool> dcm_{false};
};

TEST_F(MotherboardBuildTest, WithoutSensorServiceIdentityComesFromClassesAndFirmware) {
  wmi_->SetRows(platform::kWmiCimv2Namespace, "Win32_BaseBoard",
                {Row({{"Manufacturer", std::string("Zorvex")}, {"Version", std::string("")}})});
  wmi_->SetRows(platform::kWmiCimv2Namespace, "Win32_BIOS",
                {Row({{"SMBIOSBIOSVersion", std::string("F12")}, {"SMBIOSMajorVersion", std::uint64_t{3}}})});
  facts_->bios_values = {{"BaseBoardProduct", std::string("X570 MASTER")},
                         {"BaseBoardManufacturer", std::string("Other Maker")},
                         {"BaseBoardVersion", std::string("1.0")},
                         {"BIOSReleaseDate", std::string("07/10/2023")},
                         {"BiosMajorRelease", std::uint32_t{5}},
                         {"BiosMinorRelease", std::uint32_t{17}}};

  MotherboardInfo info = BuildWithoutSensorService();
  EXPECT_EQ(info.manufacturer, "Zorvex");  // the class wins over the firmware description
  EXPECT_EQ(info.model, "X570 MASTER");
  EXPECT_EQ(info.name, "X570 MASTER");
  // The class does have a Version, but an empty one, so the firmware description fills in.
  EXPECT_EQ(info.motherboard_version, "1.0");
  EXPECT_EQ(info.bios_version, "F12");
  EXPECT_EQ(info.bios_date, "10/07/2023");
  EXPECT_EQ(info.smbios_version, "F12");
  // 5 and 17 are the BIOS release numbers of the firmware description; the class's
  // SMBIOSMajorVersion of 3 is passed over.
  EXPECT_EQ(info.smbios_major_version, "5");
  EXPECT_EQ(info.smbios_minor_version, "17");
  EXPECT_EQ(info.socket, "Unknown");
  EXPECT_EQ(info.motherboard_serial, "Unknown");
  EXPECT_EQ(info.superio_chip, "Unknown");
  EXPECT_EQ(info.form_factor, "Unknown");
  EXPECT_TRUE(info.voltage_sensors.empty());
  EXPECT_TRUE(info.fan_sensors.empty());
  EXPECT_TRUE(info.temperature_sensors.empty());
  EXPECT_TRUE(info.batteries.empty());
  EXPECT_EQ(info.data_source, DataSource::PDH);
  // -1 stands for no temperature at all; once temperatures exist, a summary without a match is 0.
  EXPECT_EQ(info.system_temperature_celsius, -1.0);
  EXPECT_EQ(info.chipset_temperature_celsius, -1.0);
  EXPECT_EQ(info.pch_temperature_celsius, -1.0);
  EXPECT_FALSE(dcm_.load());

  // Without a BIOS version text the SMBIOS text is major.minor.
  wmi_->SetRows(platform::kWmiCimv2Namespace, "Win32_BIOS", {});
  // The identity classes are read once per monitor, so the emptied Win32_BIOS needs a fresh one to
  // be noticed.
  Restart();
  EXPECT_EQ(BuildWithoutSensorService().smbios_version, "5.17");

  // A firmware date whose parts are no numbers is shown as it is.
  facts_->bios_values["BIOSReleaseDate"] = std::string("ab/cd/2023");
  // No Restart this time: the date in the firmware description is read again by each build, and
  // the new one shows at once.
  EXPECT_EQ(BuildWithoutSensorService().bios_date, "ab/cd/2023");
}

TEST_F(MotherboardBuildTest, FanControlDrivesTheFanOfTheSameNumber) {
  const std::string chip = "Nuvoton NCT6798";
  MotherboardInfo info = BuildWithBoardReadings({
      Reading(chip, "Fan", "Fan #2", 1200.9),
      Reading(chip, "Fan", "Fan #12", 900),
      Reading(chip, "Fan", "Fan #1", 800),
      Reading(chip, "Control", "Fan Control #2", 40.0, 100.0),
      Reading(chip, "Control", "Fan Control #1", 70.0, 255.0),
      Reading(chip, "Control", "Pump Control", 55.0),
  });

  const FanSensorInfo* fan2 = FindFan(info, "Fan #2");
  ASSERT_NE(fan2, nullptr);
  EXPECT_EQ(fan2->rpm, 1200);
  EXPECT_EQ(fan2->duty_cycle_percent, 40.0);
  EXPECT_EQ(fan2->pwm_percentage, 40.0);
  EXPECT_TRUE(fan2->is_controllable);
  EXPECT_EQ(fan2->control_mode, "PWM");
  EXPECT_EQ(fan2->fan_type, "CPU");

  const FanSensorInfo* fan1 = FindFan(info, "Fan #1");
  ASSERT_NE(fan1, nullptr);
  // The control's maximum of 255 does not rescale the duty: 70 stays 70.
  EXPECT_EQ(fan1->duty_cycle_percent, 70.0);

  // The whole number counts: "Fan Control #1" does not drive "Fan #12".
  const FanSensorInfo* fan12 = FindFan(info, "Fan #12");
  ASSERT_NE(fan12, nullptr);
  EXPECT_EQ(fan12->control_mode, "Auto");
  EXPECT_EQ(fan12->duty_cycle_percent, 0.0);
  EXPECT_FALSE(fan12->is_controllable);
  EXPECT_EQ(fan12->fan_type, "Unknown");

  ASSERT_EQ(info.control_sensors.size(), 3u);
  EXPECT_EQ(info.control_sensors[2].control_type, "Pump");
  // Three controls but two capabilities: the pump control gets no entry. The control's maximum
  // serves as max_rpm, here 255.
  ASSERT_EQ(info.fan_capabilities.size(), 2u);
  EXPECT_EQ(info.fan_capabilities[0].fan_id, "Fan Control #2");
  EXPECT_EQ(info.fan_capabilities[0].control_mode, "Auto");
  EXPECT_EQ(info.fan_capabilities[0].target_temperature, 60.0);
  EXPECT_EQ(info.fan_capabilities[1].max_rpm, 255);
  EXPECT_EQ(info.data_source, DataSource::LHM);
}

TEST_F(MotherboardBuildTest, SummaryTemperaturesFollowTheReadingNames) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, double>> readings;
    double chipset;
    double pch;
    double system;
  };
  // Fragments are searched inside the names: the "sb" in "USB Temp" makes it the chipset value,
  // the "ich" in "Which" the PCH value. A second chipset match overwrites the first (45 over 40),
  // but the first system match is kept (30, not 35). With no name matching, the system value is
  // still filled, here with 50.
  const Case cases[] = {
      {"sb inside a name", {{"USB Temp", 41.0}}, 41.0, 0.0, 0.0},
      {"ich inside a name", {{"Which", 52.0}}, 52.0, 52.0, 0.0},  // the chipset takes the PCH value
      {"later chipset wins", {{"Chipset", 40.0}, {"Southbridge", 45.0}}, 45.0, 0.0, 0.0},
      {"first system wins", {{"System", 30.0}, {"Motherboard", 35.0}}, 0.0, 0.0, 30.0},
      {"nothing named", {{"CPU", 50.0}, {"Auxiliary #1", 20.0}}, 0.0, 0.0, 50.0},
  };
  for (const auto& c : cases) {
    std::vector<LHMSensorData> readings;
    for (const auto& [name, value] : c.readings) readings.push_back(Reading("Board", "Temperature", name, value));
    MotherboardInfo info = BuildWithBoardReadings(readings);
    EXPECT_EQ(info.chipset_temperature_celsius, c.chipset) << c.what;
    EXPECT_EQ(info.pch_temperature_celsius, c.pch) << c.what;
    EXPECT_EQ(info.system_temperature_celsius, c.system) << c.what;
    EXPECT_EQ(info.temperature_sensors.size(), c.readings.size()) << c.what;
  }
}

TEST_F(MotherboardBuildTest, SensorChipNameIsLearntOnce) {
  struct Case {
    std::string hardware;
    std::string wmi_product;  // empty: the class has no product
    std::string superio_chip;
    std::string manufacturer;
    std::string model;
  };
  // A name that seems to hold a sensor chip becomes superio_chip and says nothing of the board.
  // Otherwise the name is taken as the board's: its maker and model fill what the class left
  // "Unknown", and the chip text becomes empty. A product from the class stays, so "PRIME X670E"
  // is not replaced.
  const Case cases[] = {
      {"Nuvoton NCT6798D", "", "Nuvoton NCT6798D", "Unknown", "Unknown"},
      {"ASUS ROG STRIX B550-F GAMING", "", "", "ASUS", "ASUS ROG STRIX B550-F GAMING"},
      {"ASUS ROG STRIX B550-F GAMING", "PRIME X670E", "", "ASUS", "PRIME X670E"},
      {"Zorvex X570", "", "", "Zorvex", "Zorvex X570"},
      {"X570 AORUS ELITE", "", "X570 AORUS ELITE", "Unknown", "Unknown"},  // "ELITE" holds "ITE"
  };
  for (const auto& c : cases) {
    wmi_->SetRows(platform::kWmiCimv2Namespace, "Win32_BaseBoard",
                  c.wmi_product.empty() ? std::vector<WmiRow>{}
                                        : std::vector<WmiRow>{Row({{"Product", c.wmi_product}})});
    Restart();
    // Until the sensor service names its hardware there is nothing to learn.
    EXPECT_EQ(BuildWithBoardReadings({}).superio_chip, "Unknown") << c.hardware;

    // The empty build before this one must not use up the learning; the first named hardware does.
    MotherboardInfo info = BuildWithBoardReadings({Reading(c.hardware, "Voltage", "Vcore", 1.2)});
    // An empty text says that a name was learnt and was no chip, where "Unknown" above meant that
    // none had come yet.
    EXPECT_EQ(info.superio_chip, c.superio_chip) << c.hardware;
    EXPECT_EQ(info.manufacturer, c.manufacturer) << c.hardware;
    EXPECT_EQ(info.model, c.model) << c.hardware;
    EXPECT_EQ(info.name, c.model) << c.hardware;

    // Learnt once: another name later changes nothing.
    info = BuildWithBoardReadings({Reading("MSI MAG B650", "Voltage", "Vcore", 1.2)});
    EXPECT_EQ(info.superio_chip, c.superio_chip) << c.hardware;
    EXPECT_EQ(info.model, c.model) << c.hardware;
  }
}

TEST_F(MotherboardBuildTest, IdentityClassesAreReadOnce) {
  wmi_->SetRows(platform::kWmiCimv2Namespace, "Win32_BaseBoard", {Row({{"Product", std::string("First")}})});
  EXPECT_EQ(BuildWithoutSensorService().model, "First");
  wmi_->SetRows(platform::kWmiCimv2Namespace, "Win32_BaseBoard", {Row({{"Product", std::string("Second")}})});
  EXPECT_EQ(BuildWithoutSensorService().model, "First");
}

TEST_F(MotherboardBuildTest, BatteriesFromTheSensorServiceReadings) {
  AllSensorData sensors;
  // Readings are grouped by hardware name, so the two batteries come apart without any further
  // mark. Zeta is put first to show that the order of the result is not the order of arrival.
  sensors.battery_sensors = {
      Reading("Zeta BAT1", "Level", "Charge Level", 80.0),
      Reading("Zeta BAT1", "Level", "Wear Level", 25.0),
      Reading("Zeta BAT1", "Power", "Charge/Discharge Rate", -12.5),
      Reading("Zeta BAT1", "Energy", "Full Charged Capacity", 45.1),
      Reading("Zeta BAT1", "Energy", "Design Energy", 57.0),
      Reading("Zeta BAT1", "Energy", "Remaining Energy", 36.0),
      Reading("Zeta BAT1", "Data", "Cycle Count", 312.0),
      Reading("Alpha BAT0", "Level", "Charge Level", 96.0),
      Reading("Alpha BAT0", "Power", "Charge/Discharge Rate", 0.0),
      Reading("Alpha BAT0", "Level", "Wear Level", 45.0),
  };
  MotherboardInfo info = Build(sensors);
  ASSERT_EQ(info.batteries.size(), 2u);

  const BatteryStatusInfo& alpha = info.batteries[0];  // in name order
  EXPECT_EQ(alpha.name, "Alpha BAT0");
  // 96 % at rate 0 counts as full, although it is below 100.
  EXPECT_EQ(alpha.status, "Full");
  // Health follows the wear level: 45 is "Poor", 25 below is "Fair".
  EXPECT_EQ(alpha.health, "Poor");
  EXPECT_TRUE(alpha.is_present);

  const BatteryStatusInfo& zeta = info.batteries[1];
  EXPECT_EQ(zeta.status, "Discharging");
  EXPECT_EQ(zeta.health, "Fair");
  EXPECT_FLOAT_EQ(zeta.charge_percent, 80.0F);
  EXPECT_FLOAT_EQ(zeta.power_watts, -12.5F);
  EXPECT_FLOAT_EQ(zeta.capacity_wh, 45.1F);
  EXPECT_FLOAT_EQ(zeta.design_capacity_wh, 57.0F);
  EXPECT_EQ(zeta.charge_cycles, 312);
  // None of the readings carries a remaining time, so the field is -1.
  EXPECT_EQ(zeta.time_remaining_minutes, -1);
}

TEST_F(MotherboardBuildTest, ThermalZonesStandInOnlyWithoutBoardReadings) {
  // The class counts in tenths of a kelvin: 3032 / 10 - 273.15 = 30.05 °C, 2732 gives 0.05 and
  // 4232 gives 150.05, which is too high to be kept.
  wmi_->SetRows(platform::kWmiWmiNamespace, "MSAcpi_ThermalZoneTemperature",
                {Row({{"CurrentTemperature", std::uint64_t{3032}}}), Row({{"CurrentTemperature", std::uint64_t{2732}}}),
                 Row({{"CurrentTemperature", std::uint64_t{4232}}})});
  MotherboardInfo info = BuildWithoutSensorService();
  ASSERT_EQ(info.temperature_sensors.size(), 2u);
  EXPECT_EQ(info.temperature_sensors[0].name, "Thermal Zone 0");
  // The sensor entry holds a value computed as a float, hence the widened 30.05F, which is not
  // equal to the double 30.05.
  EXPECT_EQ(info.temperature_sensors[0].temperature_celsius, static_cast<double>(30.05F));
  EXPECT_EQ(info.temperature_sensors[1].name, "Thermal Zone 1");
  EXPECT_EQ(info.temperature_sensors[1].temperature_celsius, static_cast<double>(0.05F));
  // The summary is more exact than the entry: 30.05F is about 8e-7 away from 30.05 and would fail
  // this bound.
  EXPECT_NEAR(info.system_temperature_celsius, 30.05, 1e-9);
  // The zones are used by position, the first for the system and the second for the chipset.
  EXPECT_NEAR(info.chipset_temperature_celsius, 0.05, 1e-9);
  EXPECT_EQ(info.pch_temperature_celsius, 0.0);
  EXPECT_EQ(info.temperature_sensors[0].data_source, DataSource::PDH);

  // One board voltage is enough to keep the zones out, even though it brings no temperature; the
  // summary falls back to -1.
  info = BuildWithBoardReadings({Reading("Board", "Voltage", "+12V", 12.1)});
  EXPECT_TRUE(info.temperature_sensors.empty());
  EXPECT_EQ(info.system_temperature_celsius, -1.0);
}

TEST_F(MotherboardBuildTest, DellBoardAddsVendorSensorsAndSetsTheFlag) {
  // The vendor rows are there from the start, so only the board's maker decides whether they are
  // read.
  wmi_->SetRows(platform::kWmiDcimSysmanNamespace, "DCIM_Fan",
                {Row({{"Name", std::string("System Board Fan1")}, {"Reading", std::uint64_t{2400}}})});
  wmi_->SetRows(platform::kWmiDcimSysmanNamespace, "DCIM_TemperatureProbe",
                {Row({{"Name", std::string("Inlet Temp")}, {"CurrentReading", std::uint64_t{24}}})});

  // Another maker's board: the vendor namespace is not asked.
  wmi_->SetRows(platform::kWmiCimv2Namespace, "Win32_BaseBoard", {Row({{"Manufacturer", std::string("Zorvex")}})});
  MotherboardInfo info = BuildWithoutSensorService();
  EXPECT_TRUE(info.fan_sensors.empty());
  EXPECT_FALSE(dcm_.load());

  wmi_->SetRows(platform::kWmiCimv2Namespace, "Win32_BaseBoard", {Row({{"Manufacturer", std::string("Dell Inc.")}})});
  Restart();
  info = BuildWithoutSensorService();
  ASSERT_EQ(info.fan_sensors.size(), 1u);
  EXPECT_EQ(info.fan_sensors[0].rpm, 2400);
  ASSERT_EQ(info.temperature_sensors.size(), 1u);
  EXPECT_EQ(info.system_temperature_celsius, 24.0);  // "temp" in the name
  EXPECT_TRUE(dcm_.load());
  EXPECT_TRUE(monitor_->IsDellBaseBoard());
}

// --- from the Linux sources ----------------------------------------------

platform::WmiRoots TreeRoots(const std::filesystem::path& root) {
  return platform::WmiRoots{root / "proc", root / "sys", root / "etc", {}};
}

TEST(MotherboardLinuxTest, DmiTreeGivesIdentityAndThermalZones) {
  auto wmi = platform::MakeLinuxWmi(TreeRoots(testing::TestDataFolder() / "motherboard" / "dmi-board"));
  auto facts = platform::MakeMachineFacts(wmi);

  auto bios = wmi->QueryClass(platform::kWmiCimv2Namespace, "Win32_BIOS");
  ASSERT_EQ(bios.size(), 1u);
  EXPECT_EQ(bios[0].GetString("ReleaseDate"), "20230512000000.000000+000");
  EXPECT_FALSE(bios[0].Has("SMBIOSMajorVersion"));  // the entry point needs root

  auto zones = wmi->QueryClass(platform::kWmiWmiNamespace, "MSAcpi_ThermalZoneTemperature");
  ASSERT_EQ(zones.size(), 3u);  // zone 2 cannot be read; zone 10 comes last
  EXPECT_EQ(zones[0].GetUnsigned("CurrentTemperature"), 3032u);  // 30.000 °C with 273.2 K as 0 °C
  EXPECT_EQ(zones[2].GetUnsigned("CurrentTemperature"), 3342u);

  // The firmware description keeps month/day/year, while the class above gives the same day as a
  // WMI date text.
  EXPECT_EQ(ReadBiosRegistryValue(*facts, "BIOSReleaseDate"), "05/12/2023");
  EXPECT_EQ(ReadBiosRegistryValue(*facts, "BiosMinorRelease"), "27");

  MotherboardMonitor monitor(wmi, facts);
  std::atomic<bool> dcm{false};
  MotherboardInfo info = monitor.Build({false, nullptr}, dcm);
  EXPECT_EQ(info.manufacturer, "Zorvex Computing Co., Ltd.");
  EXPECT_EQ(info.model, "X670E AERO");
  EXPECT_EQ(info.motherboard_version, "Rev 1.xx");
  EXPECT_EQ(info.bios_version, "F12c");
  // The class's text wins over the firmware's; it has no slashes, so NormalizeBiosDate leaves it
  // alone.
  EXPECT_EQ(info.bios_date, "20230512000000.000000+000");
  EXPECT_EQ(info.smbios_version, "F12c");
  EXPECT_EQ(info.smbios_major_version, "5");
  EXPECT_EQ(info.smbios_minor_version, "27");
  EXPECT_EQ(info.motherboard_serial, "Unknown");
  ASSERT_EQ(info.temperature_sensors.size(), 3u);
  // Names count the readable zones: this is the tree's zone 10, third in the list.
  EXPECT_EQ(info.temperature_sensors[2].name, "Thermal Zone 2");
  EXPECT_EQ(info.temperature_sensors[2].temperature_celsius, static_cast<double>(61.05F));
  EXPECT_NEAR(info.system_temperature_celsius, 30.05, 1e-9);
  EXPECT_NEAR(info.chipset_temperature_celsius, 45.55, 1e-9);
}

// The socket comes from the firmware's processor structures; an empty
// socket of a two-socket board is no processor.
TEST(MotherboardLinuxTest, SocketOfThePopulatedProcessorStructure) {
  // Builds a type 4 structure of 0x1A = 26 bytes. Only the low byte of the handle is written,
  // enough for 1 and 2.
  auto processor = [](std::uint16_t handle, std::uint8_t status, const std::string& socket) {
    std::string bytes(0x1A, '\0');
    bytes[0] = 4;
    bytes[1] = 0x1A;
    bytes[2] = static_cast<char>(handle & 0xFF);
    bytes[0x04] = 1;  // string 1
    // Bit 6 of the status says that the socket is populated: 0x41 has it, 0x01 does not.
    bytes[0x18] = static_cast<char>(status);
    // One zero byte ends the string, the second one the whole string set.
    return bytes + socket + '\0' + '\0';
  };
  testing::TempFolder folder;
  testing::WriteFile(folder.path() / "sys" / "firmware" / "dmi" / "tables" / "DMI",
                     processor(1, 0x01, "CPU0") + processor(2, 0x41, "AM5") + std::string("\x7F\x04\xFF\xFF\0\0", 6));
  testing::WriteFile(folder.path() / "proc" / "cpuinfo",
                     "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD Ryzen 9 7950X\nphysical id\t: 0\n");
  auto wmi = platform::MakeLinuxWmi(TreeRoots(folder.path()));
  MotherboardMonitor monitor(wmi, platform::MakeMachineFacts(wmi));
  std::atomic<bool> dcm{false};
  // The unpopulated CPU0 comes first in the table, so taking the first structure would give the
  // wrong name.
  EXPECT_EQ(monitor.Build({false, nullptr}, dcm).socket, "AM5");
}

TEST(MotherboardLinuxTest, MachineWithoutFirmwareFilesIsUnknown) {
  testing::TempFolder empty;
  auto wmi = platform::MakeLinuxWmi(TreeRoots(empty.path()));
  MotherboardMonitor monitor(wmi, platform::MakeMachineFacts(wmi));
  std::atomic<bool> dcm{false};
  MotherboardInfo info = monitor.Build({false, nullptr}, dcm);
  for (const std::string* text : {&info.manufacturer, &info.model, &info.name, &info.bios_version, &info.bios_date,
                                  &info.socket, &info.smbios_version, &info.smbios_major_version}) {
    EXPECT_EQ(*text, "Unknown");
  }
  EXPECT_EQ(info.system_temperature_celsius, -1.0);
  // The source is named even when nothing was found, since the build ran without the sensor
  // service.
  EXPECT_EQ(info.data_source, DataSource::PDH);
}

// --- through the hardware monitor ----------------------------------------

class BoardSensorClient final : public ILHMWrapper {
 public:
  // Plays a connected sensor service with a fixed set of readings. The full set comes from
  // GetAllSensors; of the single lists, only the motherboard one is filled.
  explicit BoardSensorClient(AllSensorData sensors) : sensors_(std::move(sensors)) {}
  bool Initialize() override { return true; }
  void Shutdown() override {}
  void Update() override {}
  AllSensorData GetAllSensors() const override { return sensors_; }
  std::vector<LHMSensorData> GetCpuSensors() const override { return {}; }
  std::vector<LHMSensorData> GetGpuSensors() const override { return {}; }
  std::vector<LHMSensorData> GetMemorySensors() const override { return {}; }
  std::vector<LHMSensorData> GetStorageSensors() const override { return {}; }
  std::vector<LHMSensorData> GetMotherboardSensors() const override { return sensors_.motherboard_sensors; }

 private:
  AllSensorData sensors_;
};

TEST(MotherboardMonitorTest, HardwareMonitorBuildsTheBoardFromItsSensorCycle) {
  auto wmi = std::make_shared<platform::FakeWmi>();
  wmi->SetRows(platform::kWmiCimv2Namespace, "Win32_BaseBoard",
               {Row({{"Manufacturer", std::string("Zorvex")}, {"Product", std::string("X670E AERO")}})});
  AllSensorData sensors;
  sensors.motherboard_sensors = {Reading("Nuvoton NCT6798", "Voltage", "Vcore", 1.21),
                                 Reading("Nuvoton NCT6798", "Temperature", "System", 33.0)};
  sensors.battery_sensors = {Reading("BAT0", "Level", "Charge Level", 50.0)};

  HardwareMonitorSources sources;
  sources.counters = std::make_shared<platform::FakeCounters>();
  sources.wmi = wmi;
  sources.machine_facts = std::make_shared<platform::FakeMachineFacts>();
  sources.cpu_identity =
      CpuIdentitySources{std::make_shared<platform::FakeCpuid>(), std::make_shared<platform::FakeProcessorInfo>()};
  sources.make_sensor_client = [sensors] { return std::make_unique<BoardSensorClient>(sensors); };
  sources.make_process_monitor = [] { return std::unique_ptr<ProcessMonitor>(); };
  sources.make_network_monitor = [] { return std::unique_ptr<NetworkMonitor>(); };
  HardwareMonitor monitor(std::move(sources));
  // The connect runs on its own thread; the bound only keeps a broken build
  // from hanging.
  for (int i = 0; i < 20000 && monitor.GetLHMStatus().initializing; ++i) {
    // 20000 rounds of at least 1 ms wait for 20 seconds or more before giving up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(monitor.GetLHMStatus().ready);
  // Started before the record is asked for, because the board is built from the readings of the
  // cycle.
  monitor.StartSensorCycle();

  MotherboardInfo info = monitor.GetMotherboardInfo();
  EXPECT_EQ(info.model, "X670E AERO");
  EXPECT_EQ(info.superio_chip, "Nuvoton NCT6798");
  ASSERT_EQ(info.voltage_sensors.size(), 1u);
  // 1.21 V under the name Vcore; the nominal value is the rail's 1.2, not the reading.
  EXPECT_EQ(info.voltage_sensors[0].nominal_voltage, 1.2);
  EXPECT_EQ(info.system_temperature_celsius, 33.0);
  ASSERT_EQ(info.batteries.size(), 1u);
  // 50 % without any rate reading is "Idle"; the battery shown as "Full" earlier had a high
  // charge.
  EXPECT_EQ(info.batteries[0].status, "Idle");
  EXPECT_EQ(info.data_source, DataSource::LHM);
  EXPECT_FALSE(monitor.HasDcmSensors());
}

}  // namespace
}  // namespace brenmoor::hardware
