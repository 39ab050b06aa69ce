/*
 * Turns hardware records into the protobuf messages of a telemetry snapshot. The Fill functions
 * each take one kind of record, write their section and, mostly, note in the data_sources map
 * where the figures came from. They work on the snapshot the caller passes and keep no state, so
 * the sections can be filled in any order. List entries are appended, not replaced, so a second
 * call on the same snapshot would double them. Drives are first summed up and also written as
 * text, and processes go through one shared conversion.
 */
#include "Bridge/browser/grpc-server/snapshot_assembly.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <unordered_set>

#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::service {
namespace {

using text::FixedSix;

// Widens a 32-bit signed record value into an unsigned 64-bit field the way
// the schema's readers expect: -1 becomes the largest value.
std::uint64_t Widen(std::int32_t value) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(value)); }

// Puts the separator between entries only, so two drives give "35C / 41C", one gives "35C" and
// none gives an empty text. The order of the drives is kept.
template <typename Each>
std::string JoinDrives(const std::vector<DriveRecord>& drives, Each each) {
  std::string text;
  for (std::size_t i = 0; i < drives.size(); ++i) {
    if (i > 0) text += " / ";
    text += each(drives[i]);
  }
  return text;
}

// The two point lists are copied separately and their lengths are not compared, so a reader that
// pairs them by index has to allow for a shorter one. Points are appended, so `to` should be a
// fresh message.
void FillCurve(const hardware::FanCurveInfo& from, brenmoor::FanCurve* to) {
  for (double point : from.temperature_points) to->add_temperature_points(point);
  for (double point : from.speed_points) to->add_speed_points(point);
  to->set_curve_type(from.curve_type);
  to->set_is_custom(from.is_custom);
}

// The motherboard's sections, in the order the snapshot lists them.

void FillBoardVoltages(const hardware::MotherboardInfo& record, brenmoor::MotherboardTelemetry* board) {
  // Sensors without a valid reading are sent too; the client tells them apart by is_valid.
  for (const auto& sensor : record.voltage_sensors) {
    auto* out = board->add_voltage_sensors();
    out->set_name(sensor.name);
    out->set_rail(sensor.rail);
    out->set_voltage_volts(sensor.voltage_volts);
    out->set_min_voltage(sensor.min_voltage);
    out->set_max_voltage(sensor.max_voltage);
    out->set_nominal_voltage(sensor.nominal_voltage);
    out->set_is_valid(sensor.is_valid);
    out->set_data_source(DataSourceName(sensor.data_source));
  }
}

// The fans as sensors, then what their control offers.
void FillBoardFans(const hardware::MotherboardInfo& record, brenmoor::MotherboardTelemetry* board) {
  // The fans are listed whether or not they can be controlled or have a valid reading; the flags
  // say which is the case.
  for (const auto& fan : record.fan_sensors) {
    auto* out = board->add_enhanced_fans();
    out->set_name(fan.name);
    out->set_location(fan.location);
    out->set_rpm(static_cast<std::uint32_t>(fan.rpm));
    out->set_max_rpm(static_cast<std::uint32_t>(fan.max_rpm));
    out->set_duty_cycle_percent(fan.duty_cycle_percent);
    out->set_is_controllable(fan.is_controllable);
    out->set_is_valid(fan.is_valid);
    out->set_pwm_percentage(fan.pwm_percentage);
    out->set_target_temperature(fan.target_temperature);
    out->set_fan_type(fan.fan_type);
    out->set_control_mode(fan.control_mode);
    // Calling mutable_current_curve alone marks the curve as present in the message. The test
    // keeps it absent for a fan without temperature points, so the client can tell "no curve" from
    // an empty one.
    if (!fan.current_curve.temperature_points.empty()) FillCurve(fan.current_curve, out->mutable_current_curve());
  }
  // A list of its own, whose length may differ from that of the fans above. Its entries bring
  // their fan_id, so they should not be matched by position.
  for (const auto& control : record.fan_capabilities) {
    auto* out = board->add_fan_capabilities();
    out->set_fan_id(control.fan_id);
    out->set_is_controllable(control.is_controllable);
    out->set_control_mode(control.control_mode);
    out->set_target_temperature(control.target_temperature);
    out->set_min_rpm(control.min_rpm);
    out->set_max_rpm(control.max_rpm);
    // As above, the temperature points decide: a curve with speed points alone is left out.
    if (!control.fan_curve.temperature_points.empty()) FillCurve(control.fan_curve, out->mutable_fan_curve());
  }
}

// percentage and target_value are passed on as two separate figures; nothing is worked out from
// them here.
void FillBoardControls(const hardware::MotherboardInfo& record, brenmoor::MotherboardTelemetry* board) {
  for (const auto& sensor : record.control_sensors) {
    auto* out = board->add_control_sensors();
    out->set_name(sensor.name);
    out->set_control_type(sensor.control_type);
    out->set_percentage(sensor.percentage);
    out->set_target_value(sensor.target_value);
    out->set_is_controllable(sensor.is_controllable);
    out->set_is_valid(sensor.is_valid);
    out->set_data_source(DataSourceName(sensor.data_source));
  }
}

// Clocks, data rates and loads: one reading and its reference value each.
void FillBoardReadings(const hardware::MotherboardInfo& record, brenmoor::MotherboardTelemetry* board) {
  // The three loops read records with the same field names, and the list alone decides what they
  // mean. Here `value` is a frequency in MHz and `reference_value` the base frequency.
  for (const auto& sensor : record.clock_sensors) {
    auto* out = board->add_clock_sensors();
    out->set_name(sensor.name);
    out->set_clock_type(sensor.reading_type);
    out->set_frequency_mhz(sensor.value);
    out->set_base_frequency_mhz(sensor.reference_value);
    out->set_is_valid(sensor.is_valid);
    out->set_data_source(DataSourceName(sensor.data_source));
  }
  // In this list the reference value is the highest rate, not a base figure.
  for (const auto& sensor : record.data_sensors) {
    auto* out = board->add_data_sensors();
    out->set_name(sensor.name);
    out->set_data_type(sensor.reading_type);
    out->set_rate_mbps(sensor.value);
    out->set_max_rate_mbps(sensor.reference_value);
    out->set_is_valid(sensor.is_valid);
    out->set_data_source(DataSourceName(sensor.data_source));
  }
  // Here the reference value is the highest load in percent.
  for (const auto& sensor : record.load_sensors) {
    auto* out = board->add_load_sensors();
    out->set_name(sensor.name);
    out->set_load_type(sensor.reading_type);
    out->set_load_percent(sensor.value);
    out->set_max_load_percent(sensor.reference_value);
    out->set_is_valid(sensor.is_valid);
    out->set_data_source(DataSourceName(sensor.data_source));
  }
}

// Unlike the voltage, control and reading sections, this one sends no data source for its entries.
void FillBoardVrms(const hardware::MotherboardInfo& record, brenmoor::MotherboardTelemetry* board) {
  for (const auto& vrm : record.vrm_sensors) {
    auto* out = board->add_vrm_sensors();
    out->set_name(vrm.name);
    out->set_temperature_celsius(vrm.temperature_celsius);
    out->set_voltage_volts(vrm.voltage_volts);
    out->set_current_amperes(vrm.current_amperes);
    out->set_power_watts(vrm.power_watts);
    out->set_is_valid(vrm.is_valid);
  }
}

// Present batteries only.
void FillBoardBatteries(const hardware::MotherboardInfo& record, brenmoor::MotherboardTelemetry* board) {
  for (const auto& battery : record.batteries) {
    // Skipped before add_batteries is called, because that call already puts an entry in the list;
    // testing later would leave an empty battery behind.
    if (!battery.is_present) continue;
    auto* out = board->add_batteries();
    out->set_name(battery.name);
    out->set_charge_percent(battery.charge_percent);
    out->set_voltage(battery.voltage);
    out->set_current(battery.current);
    out->set_power_watts(battery.power_watts);
    out->set_capacity_wh(battery.capacity_wh);
    out->set_design_capacity_wh(battery.design_capacity_wh);
    out->set_wear_level_percent(battery.wear_level_percent);
    out->set_temperature(battery.temperature);
    out->set_charge_cycles(battery.charge_cycles);
    out->set_status(battery.status);
    out->set_health(battery.health);
    out->set_time_remaining_minutes(battery.time_remaining_minutes);
    // Always true on the wire because of the test above.
    out->set_is_present(battery.is_present);
  }
}

// Writes into the sub-message that the caller has already created, so the section is present even
// for a board without lighting; is_supported is what tells the client.
void FillBoardRgb(const hardware::MotherboardInfo& record, brenmoor::RGBStatus* rgb) {
  rgb->set_is_supported(record.rgb_supported);
  rgb->set_is_enabled(record.rgb_enabled);
  rgb->set_brightness_percent(static_cast<std::uint32_t>(record.rgb_brightness_percent));
  rgb->set_speed_percent(static_cast<std::uint32_t>(record.rgb_speed_percent));
  for (const auto& mode : record.rgb_available_modes) rgb->add_available_modes(mode);
  // An empty mode or color is sent as "Unknown", which gives the client a text to show. Other
  // texts pass unchanged.
  rgb->set_mode(record.rgb_mode.empty() ? "Unknown" : record.rgb_mode);
  rgb->set_color(record.rgb_color.empty() ? "Unknown" : record.rgb_color);
}

}  // namespace

// These texts go to the client in data_sources and in the sensor entries, so renaming one changes
// what readers see.
std::string DataSourceName(hardware::DataSource source) {
  switch (source) {
    case hardware::DataSource::LHM:
      return "LHM";
    case hardware::DataSource::PDH:
      return "PDH";
    case hardware::DataSource::D3DKMT:
      return "D3DKMT";
    case hardware::DataSource::Direct:
      return "Direct";
    case hardware::DataSource::Smartctl:
      return "Smartctl";
    // Catches the enumerators not named above as well as a number outside the enumeration, so the
    // function always returns a text.
    default:
      return "Unknown";
  }
}

// The full conversion, used for the snapshot's process list and for the CPU, GPU and memory lists.
// It sets fields singly and does not clear the message, so it expects a fresh entry.
void ConvertProcessInfoToMetrics(const hardware::ProcessInfo& info, brenmoor::ProcessMetrics* metrics) {
  // Multiplying by this turns bytes per second into MiB per second: 2,097,152 becomes 2.0.
  constexpr double kPerMebibyte = 1.0 / 1048576.0;
  // The wire's "MB" memory figures are the record's MiB times 1024, as the
  // desktop host has always read them.
  const auto scaled = [](std::uint64_t mebibytes) {
    // The factor is applied in floating point and the result cut back to a whole number: 200
    // becomes 204,800.
    return static_cast<std::uint64_t>(static_cast<double>(mebibytes) * 1024.0);
  };
  metrics->set_pid(info.pid);
  metrics->set_name(info.name);
  metrics->set_executable_path(info.path);
  metrics->set_cpu_percent(info.cpu_percent);
  metrics->set_memory_mb(scaled(info.working_set_mb));
  metrics->set_private_memory_mb(scaled(info.private_mb));
  metrics->set_private_working_set_mb(scaled(info.private_working_set_mb));
  metrics->set_gpu_percent(info.gpu_percent);
  // The GPU figures take the same factor but without the cast to an integer, so a fraction
  // survives up to the setter.
  metrics->set_gpu_memory_mb(info.gpu_memory_mb * 1024.0);
  metrics->set_gpu_memory_committed(info.gpu_committed_mb * 1024.0);
  metrics->set_gpu_engine(info.gpu_engine);
  metrics->set_gpu_data_source(info.gpu_data_source);
  metrics->set_disk_io_mbps(info.disk_bytes_per_sec * kPerMebibyte);
  // These rates are in MiB per second. GetNetworkProcesses fills the same fields in megabits per
  // second, so the two paths should not be merged without converting.
  metrics->set_network_recv_mbps(info.net_recv_bytes_per_sec * kPerMebibyte);
  metrics->set_network_send_mbps(info.net_send_bytes_per_sec * kPerMebibyte);
  // The total is the record's own figure and not the sum of the two lines above.
  metrics->set_network_io_mbps(info.net_bytes_per_sec * kPerMebibyte);
  metrics->set_network_total_recv_bytes(info.net_total_recv_bytes);
  metrics->set_network_total_send_bytes(info.net_total_send_bytes);
  metrics->set_connections_count(info.connections);
  metrics->set_uptime_seconds(info.uptime_seconds);
  metrics->set_parent_name(info.parent_name);
  metrics->set_state(info.state);
}

// One pass over the drives that adds up the sizes and averages the temperatures; an empty list
// leaves the summary at its defaults.
StorageSummary SummarizeStorage(const std::vector<DriveRecord>& drives) {
  StorageSummary summary;
  double temperature_sum = 0.0;
  int temperature_count = 0;
  for (const auto& drive : drives) {
    summary.total_gb += drive.total_gb;
    summary.used_gb += drive.used_gb;
    summary.free_gb += drive.free_gb;
    // A temperature of 0 or below counts as no reading and stays out of both the sum and the
    // count: 40, 0 and 50 average to 45, not 30.
    if (drive.temperature_celsius > 0) {
      temperature_sum += drive.temperature_celsius;
      ++temperature_count;
    }
  }
  // Without a single reading the division would be by zero, so the field keeps its default.
  if (temperature_count > 0) summary.average_temperature = temperature_sum / temperature_count;
  // Taken from the sums and not as the mean of the drives' percentages, so a large drive weighs
  // more than a small one. The test avoids dividing by zero when no drive reports a size.
  if (summary.total_gb > 0) summary.usage_percent = summary.used_gb / summary.total_gb * 100.0;
  return summary;
}

// Packs the storage figures as texts under fixed keys, since data_sources maps strings to strings.
// Clients look the figures up by these keys, so a changed key loses its figure without an error.
std::map<std::string, std::string> BuildStorageDataSources(const std::vector<DriveRecord>& drives,
                                                           const StorageSummary& summary) {
  std::map<std::string, std::string> sources;
  sources["storage_total_gb"] = FixedSix(summary.total_gb);
  sources["storage_used_gb"] = FixedSix(summary.used_gb);
  sources["storage_free_gb"] = FixedSix(summary.free_gb);
  sources["storage_usage_percent"] = FixedSix(summary.usage_percent);
  // The cast cuts the fraction off and does not round: 45.8 is sent as "45".
  sources["storage_avg_temp"] = std::to_string(static_cast<int>(summary.average_temperature));
  sources["storage_disk_count"] = std::to_string(drives.size());
  // The joined lists all follow the order of `drives`, so the nth part of each one belongs to the
  // same drive. A drive with a temperature of 0 still appears as "0C", which keeps the positions
  // aligned although it is left out of the average.
  sources["storage_temperatures"] = JoinDrives(
      drives, [](const DriveRecord& d) { return std::to_string(static_cast<int>(d.temperature_celsius)) + "C"; });
  sources["storage_used_individual"] =
      JoinDrives(drives, [](const DriveRecord& d) { return std::to_string(d.used_gb) + " GB"; });
  sources["storage_free_individual"] =
      JoinDrives(drives, [](const DriveRecord& d) { return std::to_string(d.free_gb) + " GB"; });
  // "capacity" in the key is the total size of the drive, in the same order as the used and free
  // lists.
  sources["storage_capacity_individual"] =
      JoinDrives(drives, [](const DriveRecord& d) { return std::to_string(d.total_gb) + " GB"; });
  sources["storage_usage_percents"] = JoinDrives(drives, [](const DriveRecord& d) {
    // A drive with a size below 1 GB gets 0, which avoids dividing by zero. The cast to double
    // keeps the division from cutting to 0 too early: 1 of 3 GB gives 33, with the fraction
    // dropped.
    const int percent = d.total_gb < 1 ? 0 : static_cast<int>(static_cast<double>(d.used_gb) / d.total_gb * 100.0);
    return std::to_string(percent);
  });
  return sources;
}

// Gives day before month, a four-digit year and milliseconds, in the machine's local time zone.
std::string FormatBracketedTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  // Writes into the caller's own structure, so threads may format at the same time; plain
  // localtime shares one buffer.
  localtime_r(&seconds, &local);
  // std::tm has no field smaller than a second, so the milliseconds come from the time point
  // itself: 12,345 ms since the epoch leave 345.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  // The usual text takes 25 characters and its end mark, so there is room to spare; snprintf would
  // cut a longer one and not write past the end.
  char text[64];
  // tm_mon counts from 0 and tm_year from 1900, hence the two additions.
  std::snprintf(text, sizeof(text), "[%02d/%02d/%d %02d:%02d:%02d.%03d]", local.tm_mday, local.tm_mon + 1,
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
  return text;
}

// Splits the time since the epoch into whole seconds and the rest, the two parts a protobuf
// Timestamp consists of.
void SetTimestamp(google::protobuf::Timestamp* timestamp, std::chrono::system_clock::time_point time) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  const long long seconds = since_epoch / 1'000'000'000LL;
  const long long nanos = since_epoch % 1'000'000'000LL;
  timestamp->set_seconds(seconds);
  // Cut to steps of 100 ns: 123,456,789 becomes 123,456,700. The result is below one billion, so
  // it fits the 32-bit field.
  timestamp->set_nanos(static_cast<std::int32_t>(nanos - nanos % 100));
}

// Creates the CPU section even for an empty record, so its presence does not show that a reading
// succeeded.
void FillCpuTelemetry(const hardware::CpuInfo& record, brenmoor::TelemetrySnapshot* snapshot) {
  auto* cpu = snapshot->mutable_cpu();
  double utilization = 0.0;
  // The overall figure wins when it is above zero. Otherwise the mean of the cores stands in, so
  // cores at 20 and 40 give 30; with no cores either, the load is 0.
  if (record.utilization_percent > 0) {
    utilization = record.utilization_percent;
  } else if (!record.core_usages.empty()) {
    double sum = 0.0;
    for (double usage : record.core_usages) sum += usage;
    utilization = sum / static_cast<double>(record.core_usages.size());
  }
  // Just the overall load is kept within 0 to 100; the loads per core further down are passed on
  // as they are.
  cpu->set_utilization_percent(std::clamp(utilization, 0.0, 100.0));
  cpu->set_temperature_celsius(record.temperature_celsius);
  cpu->set_voltage_volts(record.voltage_volts);
  cpu->set_power_watts(record.power_watts);
  cpu->set_fan_rpm(static_cast<std::uint32_t>(record.fan_rpm));
  double frequency_mhz = record.frequency_mhz;
  // The test also protects the dereference below, because max_element returns the end of an empty
  // list.
  if (!record.core_frequencies.empty()) {
    const double highest = *std::max_element(record.core_frequencies.begin(), record.core_frequencies.end());
    // The fastest core is shown as the CPU's frequency. When the cores all report 0, the record's
    // overall figure stays.
    if (highest > 0) frequency_mhz = highest;
  }
  // The record counts in MHz and the field in GHz: 4,650 becomes 4.65. The per-core list below
  // stays in MHz.
  cpu->set_frequency_ghz(frequency_mhz / 1000.0);
  // The three lists are copied separately and may differ in length; an entry's position is the
  // only hint to its core.
  for (double usage : record.core_usages) cpu->add_core_usages(usage);
  for (double frequency : record.core_frequencies) cpu->add_core_frequencies(frequency);
  for (double temperature : record.core_temperatures) cpu->add_core_temperatures(temperature);
  cpu->set_c_states(record.c_states);
  cpu->set_p_states(record.p_states);
  cpu->set_turbo_boost_status(record.turbo_boost_status);
  cpu->set_turbo_boost_enabled(record.turbo_boost_enabled);
  (*snapshot->mutable_data_sources())["CPU"] = DataSourceName(record.data_source);
}

// Appends one GPU per call, so a caller with several calls it once for each. The "GPU" entry in
// data_sources is shared, and the last call decides its text.
void FillGpuTelemetry(const hardware::GpuInfo& record, brenmoor::TelemetrySnapshot* snapshot) {
  auto* gpu = snapshot->add_gpus();
  // A record without a name gets the id "GPU0", so the field is not sent empty. Two nameless GPUs
  // would share that id.
  gpu->set_device_id(record.name.empty() ? "GPU0" : record.name);
  gpu->set_utilization_percent(record.utilization_percent);
  gpu->set_core_clock_mhz(record.core_clock_mhz);
  gpu->set_memory_clock_mhz(record.memory_clock_mhz);
  gpu->set_temperature_celsius(record.temperature_celsius);
  gpu->set_hot_spot_temperature_celsius(record.hot_spot_temperature_celsius);
  gpu->set_shader_clock_mhz(record.shader_clock_mhz);
  gpu->set_memory_controller_load_percent(record.memory_controller_load_percent);
  gpu->set_bus_interface_load_percent(record.bus_interface_load_percent);
  gpu->set_video_engine_load_percent(record.video_engine_load_percent);
  gpu->set_power_watts(record.power_watts);
  gpu->set_voltage_volts(record.voltage_volts);
  gpu->set_bus_interface_load_max_percent(record.bus_interface_load_max_percent);
  gpu->set_video_engine_load_max_percent(record.video_engine_load_max_percent);
  // A negative amount goes through Widen, so -1 arrives as the largest 64-bit value and not as 0.
  gpu->set_vram_usage_mb(Widen(record.vram_usage_mb));
  gpu->set_vram_total_mb(Widen(record.vram_total_mb));
  gpu->set_driver_installed(record.driver_installed);
  gpu->set_driver_status_message(record.driver_status_message);
  // The list of single fans takes precedence. The combined fan_rpm is used just when that list is
  // empty, so a fan is not reported twice.
  if (!record.fans.empty()) {
    for (std::size_t i = 0; i < record.fans.size(); ++i) {
      auto* fan = gpu->add_fan_speeds();
      // The number is the fan's position in the record, starting with "GPU_FAN_0"; the fallback
      // below uses "GPU_FAN" without a number.
      fan->set_fan_id("GPU_FAN_" + std::to_string(i));
      // A fan in the list is sent even when it stands still at 0 rpm, whereas the fallback below
      // adds no entry for a speed of 0.
      fan->set_rpm(static_cast<std::uint32_t>(record.fans[i].rpm));
      fan->set_duty_cycle_percent(record.fans[i].control_percent);
    }
  } else if (record.fan_rpm > 0) {
    auto* fan = gpu->add_fan_speeds();
    fan->set_fan_id("GPU_FAN");
    fan->set_rpm(static_cast<std::uint32_t>(record.fan_rpm));
    fan->set_duty_cycle_percent(record.fan_control_percent);
  }
  (*snapshot->mutable_data_sources())["GPU"] = DataSourceName(record.data_source);
}

// Writes the overall memory figures first and then one entry for each module; the two sets come
// from separate record fields and are not checked against each other.
void FillMemoryTelemetry(const hardware::MemoryInfo& record, brenmoor::TelemetrySnapshot* snapshot) {
  auto* ram = snapshot->mutable_ram();
  ram->set_utilization_percent(record.utilization_percent);
  ram->set_total_mb(Widen(record.total_mb));
  ram->set_used_mb(Widen(record.used_mb));
  ram->set_available_mb(Widen(record.available_mb));
  // The page-file total and used figures each fill two fields, one named for the page file and one
  // for virtual memory. The pairs therefore always agree, and a change to one source line has to
  // be made to its twin.
  ram->set_page_file_total_mb(Widen(record.page_file_total_mb));
  ram->set_virtual_total_mb(Widen(record.page_file_total_mb));
  ram->set_page_file_usage_mb(Widen(record.page_file_used_mb));
  ram->set_virtual_used_mb(Widen(record.page_file_used_mb));
  ram->set_virtual_available_mb(Widen(record.page_file_available_mb));
  // These four figures are passed on directly, without the widening used for the totals above.
  ram->set_paged_pool_mb(record.paged_pool_mb);
  ram->set_nonpaged_pool_mb(record.nonpaged_pool_mb);
  ram->set_committed_mb(record.committed_mb);
  ram->set_cached_mb(record.cached_mb);
  // Fixed zeros, not readings: the record is not asked for either of these two values.
  ram->set_memory_errors(0);
  ram->set_voltage_volts(0.0);
  for (const auto& module : record.modules) {
    auto* out = ram->add_modules();
    out->set_module_number(module.module_number);
    out->set_manufacturer(module.manufacturer);
    out->set_part_number(module.part_number);
    out->set_memory_type(module.memory_type);
    // The speeds, the capacity and the voltage are sent twice, in fields such as rated_speed here
    // and as figures with a unit in their name further down. Both forms come from the record, so
    // they are not converted here.
    out->set_rated_speed(module.rated_speed);
    out->set_configured_speed(module.configured_speed);
    out->set_capacity(module.capacity);
    out->set_serial_number(module.serial_number);
    out->set_form_factor(module.form_factor);
    out->set_bank_label(module.bank_label);
    out->set_voltage(module.voltage);
    out->set_capacity_bytes(module.capacity_bytes);
    out->set_speed_mhz(module.speed_mhz);
    out->set_configured_speed_mhz(module.configured_speed_mhz);
    out->set_voltage_volts(module.voltage_volts);
  }
  // Taken from the record's own summary fields and not worked out from the modules above, so
  // module_count can differ from the number of entries in the list.
  ram->set_memory_type(record.memory_type);
  ram->set_memory_speed(record.memory_speed);
  ram->set_memory_manufacturer(record.memory_manufacturer);
  ram->set_memory_form_factor(record.memory_form_factor);
  ram->set_module_count(record.module_count);
  ram->set_bank_count(record.bank_count);
  (*snapshot->mutable_data_sources())["Memory"] = DataSourceName(record.data_source);
}

// Writes the storage figures twice: as summary texts in data_sources and as one device entry for
// each drive. Unlike the other sections it sets no entry that names the source of the data.
void FillDiskTelemetry(const std::vector<DriveRecord>& drives, brenmoor::TelemetrySnapshot* snapshot) {
  // Without drives the storage keys are left out altogether, so a client finds them missing and
  // does not read zeros.
  if (drives.empty()) return;
  const StorageSummary summary = SummarizeStorage(drives);
  auto& sources = *snapshot->mutable_data_sources();
  // Copied key by key into the shared map, so the entries of other sections stay and storage keys
  // of the same name are overwritten.
  for (const auto& [key, value] : BuildStorageDataSources(drives, summary)) sources[key] = value;
  for (const auto& drive : drives) {
    auto* device = snapshot->add_storage_devices();
    device->set_device_id(drive.device_id);
    device->set_device_type(drive.device_type);
    // Reading and writing added together; the two parts follow in fields of their own.
    device->set_io_throughput_mbps(drive.read_speed_mbps + drive.write_speed_mbps);
    device->set_read_speed_mbps(drive.read_speed_mbps);
    device->set_write_speed_mbps(drive.write_speed_mbps);
    device->set_smart_status(drive.smart_status);
    // usage_percent fills this field and the one named after it below, so "utilization" means the
    // space used here. How busy the drive is goes out as active_time_percent.
    device->set_utilization_percent(drive.usage_percent);
    // The sizes keep the record's way of saying "unknown" by -1, which Widen turns into the
    // largest unsigned value.
    device->set_total_gb(Widen(drive.total_gb));
    device->set_used_gb(Widen(drive.used_gb));
    device->set_free_gb(Widen(drive.free_gb));
    device->set_usage_percent(drive.usage_percent);
    device->set_temperature_celsius(drive.temperature_celsius);
    device->set_model_family(drive.model_family);
    device->set_model(drive.model);
    device->set_serial_number(drive.serial_number);
    device->set_firmware_version(drive.firmware_version);
    device->set_interface_type(drive.interface_type);
    device->set_interface_speed(drive.interface_speed);
    device->set_form_factor(drive.form_factor);
    // A negative speed is sent as 0, in contrast to the sizes above, where it would become the
    // largest value.
    device->set_rotation_rate_rpm(static_cast<std::uint32_t>(std::max(drive.rotation_rate_rpm, 0)));
    // Readings and names go into two lists that belong together by position; their lengths are not
    // compared here.
    for (double value : drive.temperature_sensors) device->add_temperature_sensors(value);
    for (const auto& name : drive.temperature_sensor_names) device->add_temperature_sensor_names(name);
    device->set_available_spare_percent(drive.available_spare_percent);
    device->set_available_spare_threshold(drive.available_spare_threshold);
    device->set_percentage_used(drive.percentage_used);
    device->set_data_units_read(drive.data_units_read);
    device->set_data_units_written(drive.data_units_written);
    device->set_host_read_commands(drive.host_read_commands);
    device->set_host_write_commands(drive.host_write_commands);
    device->set_controller_busy_time_minutes(drive.controller_busy_time_minutes);
    device->set_critical_warning(drive.critical_warning);
    device->set_power_cycles(drive.power_cycles);
    device->set_power_on_hours(drive.power_on_hours);
    device->set_unsafe_shutdowns(drive.unsafe_shutdowns);
    device->set_media_errors(drive.media_errors);
    device->set_reallocated_sectors(drive.reallocated_sectors);
    device->set_pending_sectors(drive.pending_sectors);
    device->set_min_temperature(drive.min_temperature);
    device->set_max_temperature(drive.max_temperature);
    device->set_time_above_60c_minutes(drive.time_above_60c_minutes);
    device->set_time_above_70c_minutes(drive.time_above_70c_minutes);
    device->set_time_above_80c_minutes(drive.time_above_80c_minutes);
    device->set_active_time_percent(drive.active_time_percent);
    device->set_average_response_time_ms(drive.average_response_time_ms);
    device->set_queue_length(drive.queue_length);
    device->set_read_iops(drive.read_iops);
    device->set_write_iops(drive.write_iops);
    device->set_read_latency_ms(drive.read_latency_ms);
    device->set_write_latency_ms(drive.write_latency_ms);
    device->set_thermal_throttling_active(drive.thermal_throttling_active);
    // The attributes are copied in the record's order and without a filter, including those whose
    // status is unremarkable.
    for (const auto& attribute : drive.smart_attributes) {
      auto* out = device->add_smart_attributes();
      out->set_id(attribute.id);
      out->set_name(attribute.name);
      out->set_current_value(attribute.current_value);
      out->set_worst_value(attribute.worst_value);
      out->set_threshold(attribute.threshold);
      out->set_raw_value(attribute.raw_value);
      out->set_status(attribute.status);
      out->set_description(attribute.description);
    }
    device->set_total_bytes_written(drive.total_bytes_written);
    device->set_total_bytes_read(drive.total_bytes_read);
    device->set_estimated_remaining_life_days(drive.estimated_remaining_life_days);
    device->set_wear_leveling_count(drive.wear_leveling_count);
    device->set_thermal_state(drive.thermal_state);
    device->set_performance_calculating(drive.performance_calculating);
    device->set_bytes_per_sector(drive.bytes_per_sector);
    device->set_physical_bytes_per_sector(drive.physical_bytes_per_sector);
    device->set_is_removable(drive.is_removable);
    device->set_supports_trim(drive.supports_trim);
    device->set_write_cache_enabled(drive.write_cache_enabled);
    device->set_command_queuing_enabled(drive.command_queuing_enabled);
    device->set_max_queue_depth(drive.max_queue_depth);
    device->set_predictive_failure(drive.predictive_failure);
    device->set_bad_sector_count(drive.bad_sector_count);
    device->set_pending_sector_count(drive.pending_sector_count);
    device->set_uncorrectable_sector_count(drive.uncorrectable_sector_count);
    device->set_temperature_warning_threshold(drive.temperature_warning_threshold);
    device->set_temperature_critical_threshold(drive.temperature_critical_threshold);
    device->set_power_consumption_watts(drive.power_consumption_watts);
    device->set_supports_power_management(drive.supports_power_management);
    device->set_current_power_state(drive.current_power_state);
    device->set_supports_encryption(drive.supports_encryption);
    device->set_encryption_enabled(drive.encryption_enabled);
    device->set_supports_secure_erase(drive.supports_secure_erase);
    device->set_wear_leveling_indicator(drive.wear_leveling_indicator);
    device->set_program_erase_cycles(drive.program_erase_cycles);
    device->set_reserve_block_count(drive.reserve_block_count);
    device->set_controller_temperature_celsius(drive.controller_temperature_celsius);
    device->set_pcie_link_errors(drive.pcie_link_errors);
    device->set_seek_error_rate(drive.seek_error_rate);
    device->set_command_timeouts(drive.command_timeouts);
    device->set_interface_errors(drive.interface_errors);
    device->set_crc_errors(drive.crc_errors);
    device->set_cache_hit_rate(drive.cache_hit_rate);
    device->set_write_amplification(drive.write_amplification);
    device->set_queue_full_events(drive.queue_full_events);
    device->set_daily_timeouts(drive.daily_timeouts);
    device->set_load_cycle_count(drive.load_cycle_count);
    device->set_g_sense_error_rate(drive.g_sense_error_rate);
    device->set_hardware_ecc_recovered(drive.hardware_ecc_recovered);
    device->set_background_scan_status(drive.background_scan_status);
    device->set_background_scan_progress(drive.background_scan_progress);
    device->set_background_scan_errors(drive.background_scan_errors);
    // A past reading is placed by its age in hours and not by a date, so it makes sense only
    // together with the snapshot's time stamp.
    for (const auto& entry : drive.temperature_history) {
      auto* out = device->add_temperature_history();
      out->set_hours_ago(entry.hours_ago);
      out->set_temperature_celsius(entry.temperature_celsius);
      out->set_minutes_at_temperature(entry.minutes_at_temperature);
    }
  }
}

// Runs the section helpers on one board message. They write to separate fields and do not read
// each other's results, so their order has no effect on the content.
void FillMotherboardTelemetry(const hardware::MotherboardInfo& record, brenmoor::TelemetrySnapshot* snapshot) {
  auto* board = snapshot->mutable_motherboard();
  FillBoardVoltages(record, board);
  FillBoardFans(record, board);
  FillBoardControls(record, board);
  FillBoardReadings(record, board);
  FillBoardVrms(record, board);
  FillBoardBatteries(record, board);
  // These three temperatures are single fields of the board, so they are set here and need no
  // helper.
  board->set_chipset_temperature_celsius(record.chipset_temperature_celsius);
  board->set_pch_temperature_celsius(record.pch_temperature_celsius);
  board->set_system_temperature_celsius(record.system_temperature_celsius);
  FillBoardRgb(record, board->mutable_rgb_status());
  (*snapshot->mutable_data_sources())["Motherboard"] = DataSourceName(record.data_source);
}

// Returns how many adapters were added, which can be less than the number passed in. With a result
// of 0 the snapshot is left without a "Network" entry in data_sources.
int FillNetworkTelemetry(const std::vector<hardware::NetworkInfo>& adapters, brenmoor::TelemetrySnapshot* snapshot) {
  int added = 0;
  for (const auto& adapter : adapters) {
    // An adapter without a name is passed over before an entry is made, so it neither appears in
    // the list nor counts in the result.
    if (adapter.adapter_name.empty()) continue;
    auto* out = snapshot->add_network_adapters();
    out->set_adapter_id(adapter.adapter_id);
    out->set_adapter_name(adapter.adapter_name);
    // The two directions added together: 80 down and 20 up give 100.
    out->set_throughput_mbps(adapter.download_mbps + adapter.upload_mbps);
    out->set_upload_mbps(adapter.upload_mbps);
    out->set_download_mbps(adapter.download_mbps);
    out->set_latency_ms(adapter.latency_ms);
    out->set_ip_address(adapter.ip_address);
    out->set_manufacturer(adapter.manufacturer);
    out->set_model(adapter.model);
    out->set_connection_type(adapter.connection_type);
    out->set_is_wireless(adapter.is_wireless);
    out->set_latency_host(adapter.latency_host);
    out->set_mac_address(adapter.mac_address);
    out->set_subnet_mask(adapter.subnet_mask);
    out->set_default_gateway(adapter.default_gateway);
    for (const auto& server : adapter.dns_servers) out->add_dns_servers(server);
    // Adapters that are not connected are sent as well; this flag tells them apart.
    out->set_is_connected(adapter.is_connected);
    out->set_link_speed_mbps(adapter.link_speed_mbps);
    out->set_duplex_mode(adapter.duplex_mode);
    out->set_description(adapter.description);
    out->set_bytes_sent(adapter.bytes_sent);
    out->set_bytes_received(adapter.bytes_received);
    out->set_packets_sent(adapter.packets_sent);
    out->set_packets_received(adapter.packets_received);
    out->set_errors_sent(adapter.errors_sent);
    out->set_errors_received(adapter.errors_received);
    out->set_physical_medium(adapter.physical_medium);
    out->set_connection_state(adapter.connection_state);
    out->set_driver_version(adapter.driver_version);
    out->set_driver_date(adapter.driver_date);
    out->set_mtu_size(adapter.mtu_size);
    out->set_packets_discarded_in(adapter.packets_discarded_in);
    out->set_packets_discarded_out(adapter.packets_discarded_out);
    out->set_multicast_packets_in(adapter.multicast_packets_in);
    out->set_multicast_packets_out(adapter.multicast_packets_out);
    out->set_broadcast_packets_in(adapter.broadcast_packets_in);
    out->set_broadcast_packets_out(adapter.broadcast_packets_out);
    out->set_network_utilization_percent(adapter.network_utilization_percent);
    out->set_dhcp_enabled(adapter.dhcp_enabled);
    // Counted at the end of the body, once the entry is complete.
    ++added;
  }
  // The label names the source the desktop host and the browser expect.
  if (added > 0) (*snapshot->mutable_data_sources())["Network"] = "Windows Network APIs";
  return added;
}

// Joins two rankings into one list without naming a process twice. The CPU ranking comes first in
// its own order, followed by those from the memory ranking that are new: process ids 10, 20 and
// 20, 30 give 10, 20, 30. The result is therefore not sorted by any single figure.
void AppendMergedProcesses(const std::vector<hardware::ProcessInfo>& by_cpu,
                           const std::vector<hardware::ProcessInfo>& by_memory, brenmoor::TelemetrySnapshot* snapshot) {
  std::unordered_set<std::uint32_t> seen;
  for (const auto& process : by_cpu) {
    // The result of the insert is ignored here, so the CPU ranking is taken over whole; the set is
    // filled just for the loop below.
    seen.insert(process.pid);
    ConvertProcessInfoToMetrics(process, snapshot->add_top_processes());
  }
  for (const auto& process : by_memory) {
    // insert reports false for an id that is already in the set, which tests and records it in one
    // step. It also drops an id that occurs twice within the memory ranking itself.
    if (!seen.insert(process.pid).second) continue;
    ConvertProcessInfoToMetrics(process, snapshot->add_top_processes());
  }
}

}  // namespace brenmoor::service
