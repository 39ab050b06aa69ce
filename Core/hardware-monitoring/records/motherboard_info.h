/*
 * Groups the board's readings into small value records, one type for each kind of sensor or
 * device, which MotherboardInfo collects in lists. The records own their strings and lists, so a
 * copy of the board is independent of its source. FanCurveInfo is held by value in both fan
 * records and therefore has to be defined before them. Where a record has an is_valid flag it
 * starts false, so whoever fills in a reading must set the flag too.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/records/data_source.h"

namespace brenmoor::hardware {

// The main board: identity texts, summary temperatures, the sensor lists
// and the batteries. Plain values; the motherboard builder fills them.

struct VoltageSensorInfo {
  std::string name;
  std::string rail;
  double voltage_volts = 0.0;
  double min_voltage = 0.0;
  double max_voltage = 0.0;
  double nominal_voltage = 0.0;
  // Tells a real reading of 0 V from a record that was never filled, which the voltage alone
  // cannot do.
  bool is_valid = false;
  DataSource data_source = DataSource::Unknown;
};

// The points are split over two lists whose lengths nothing ties together; walk them only up to
// the shorter one.
struct FanCurveInfo {
  std::vector<double> temperature_points;  // °C
  std::vector<double> speed_points;        // percent
  std::string curve_type;
  bool is_custom = false;
};

struct FanSensorInfo {
  std::string name;
  std::int32_t rpm = 0;
  // The nonzero default keeps a ratio to it defined, but both operands are integers: 1500 / 3000
  // gives 0, so convert to double first to get 0.5.
  std::int32_t max_rpm = 3000;
  double duty_cycle_percent = 0.0;
  bool is_controllable = false;
  bool is_valid = false;
  // Starts empty rather than as one of the listed texts, so a reader needs a case for neither.
  std::string location;  // "Motherboard" or "System"
  DataSource data_source = DataSource::Unknown;
  double pwm_percentage = 0.0;
  double target_temperature = 0.0;
  std::string fan_type = "Unknown";
  std::string control_mode = "Auto";
  FanCurveInfo current_curve;
};

// Here max_rpm starts at 0, unlike in FanSensorInfo, so check it before dividing by it.
struct FanControlInfo {
  std::string fan_id;
  std::string control_mode;
  double target_temperature = 0.0;
  std::int32_t min_rpm = 0;
  std::int32_t max_rpm = 0;
  bool is_controllable = false;
  FanCurveInfo fan_curve;
};

struct TemperatureSensorInfo {
  std::string name;
  double temperature_celsius = 0.0;
  DataSource data_source = DataSource::Unknown;
  bool is_valid = false;
};

struct ControlSensorInfo {
  std::string name;
  // An unfilled record holds empty text, which a comparison with "Unknown" does not match.
  std::string control_type;  // "Fan", "Pump", "RGB", "Voltage" or "Unknown"
  double percentage = 0.0;
  double target_value = 0.0;
  bool is_controllable = false;
  bool is_valid = false;
  DataSource data_source = DataSource::Unknown;
};

// Carries no unit of its own; a reader has to take it from reading_type or from the list that
// holds the record.
struct SensorReadingInfo {
  std::string name;
  std::string reading_type;
  double value = 0.0;
  double reference_value = 0.0;
  bool is_valid = false;
  DataSource data_source = DataSource::Unknown;
};

struct BatteryStatusInfo {
  std::string name;
  float charge_percent = 0.0F;
  float voltage = 0.0F;
  float current = 0.0F;
  float power_watts = 0.0F;  // charging positive, discharging negative
  float capacity_wh = 0.0F;
  float design_capacity_wh = 0.0F;
  float wear_level_percent = 0.0F;
  float temperature = 0.0F;
  std::int32_t charge_cycles = 0;
  std::string status = "Unknown";
  std::string health = "Unknown";
  // The negative default keeps a missing estimate apart from 0 minutes left. Test for it before
  // splitting into hours and minutes, since -1 / 60 is 0 and -1 % 60 is -1.
  std::int32_t time_remaining_minutes = -1;
  bool is_present = false;
};

// Has no data_source of its own, unlike the voltage and temperature sensor records.
struct VrmSensorInfo {
  std::string name;
  double temperature_celsius = 0.0;
  double voltage_volts = 0.0;
  double current_amperes = 0.0;
  double power_watts = 0.0;
  bool is_valid = false;
};

struct MotherboardInfo {
  // A separate string, so a later change to `model` must be repeated here.
  std::string name;  // the builder makes it equal to `model`
  std::string manufacturer = "Unknown";
  std::string model = "Unknown";
  std::string bios_version = "Unknown";
  std::string bios_date = "Unknown";
  std::string socket = "Unknown";
  std::string form_factor = "Unknown";
  std::string superio_chip = "Unknown";
  std::string motherboard_serial = "Unknown";
  std::string motherboard_part_number = "Unknown";
  std::string motherboard_version = "Unknown";
  // Versions are text and compare character by character: "3.10" sorts before "3.2", so parse the
  // numbers before ordering them.
  std::string smbios_version = "Unknown";
  std::string smbios_major_version = "Unknown";
  std::string smbios_minor_version = "Unknown";
  // °C; 0 = not found, -1 = no temperature sensor at all.
  double chipset_temperature_celsius = 0.0;
  double pch_temperature_celsius = 0.0;
  double system_temperature_celsius = 0.0;
  std::vector<VoltageSensorInfo> voltage_sensors;
  std::vector<FanSensorInfo> fan_sensors;
  // Entries carry a fan_id while fan_sensors entries carry a name, and the type does not link the
  // two lists by position.
  std::vector<FanControlInfo> fan_capabilities;
  std::vector<TemperatureSensorInfo> temperature_sensors;
  std::vector<ControlSensorInfo> control_sensors;
  std::vector<SensorReadingInfo> clock_sensors;
  std::vector<SensorReadingInfo> data_sensors;
  std::vector<SensorReadingInfo> load_sensors;
  bool rgb_supported = false;
  bool rgb_enabled = false;
  std::string rgb_mode = "Unknown";
  std::string rgb_color = "Unknown";
  std::int32_t rgb_brightness_percent = 0;
  std::int32_t rgb_speed_percent = 0;
  std::vector<BatteryStatusInfo> batteries;
  std::vector<std::string> rgb_available_modes;
  std::vector<VrmSensorInfo> vrm_sensors;
  DataSource data_source = DataSource::Unknown;
};

}  // namespace brenmoor::hardware
