// The generated messages are a wire contract with the desktop host and a JSON
// contract with the browser: these tests pin the schema's shape (names,
// numbers, types, labels, declaration order) and the wire facts that readers
// rely on.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hardware_service.pb.h"
#include "telemetry.pb.h"
#include "update_manifest.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

// ---------------------------------------------------------------------------
// Schema shape
// ---------------------------------------------------------------------------

// One letter per field in declaration order: d double, f float, i int32,
// I int64, u uint32, U uint64, b bool, s string, y bytes; <Type> a message or
// enum (named without the file's package); {k:v} a map; a leading * marks a
// repeated field.
char ScalarCode(const FieldDescriptor& field) {
  // Message and enum types would also end in the default branch; TypeSignature handles them before
  // it calls this for a plain field. No expected signature contains '?', so a type without a
  // letter makes the comparison fail.
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE: return 'd';
    case FieldDescriptor::TYPE_FLOAT: return 'f';
    case FieldDescriptor::TYPE_INT32: return 'i';
    case FieldDescriptor::TYPE_INT64: return 'I';
    case FieldDescriptor::TYPE_UINT32: return 'u';
    case FieldDescriptor::TYPE_UINT64: return 'U';
    case FieldDescriptor::TYPE_BOOL: return 'b';
    case FieldDescriptor::TYPE_STRING: return 's';
    case FieldDescriptor::TYPE_BYTES: return 'y';
    default: return '?';  // sint, fixed, group: never used here
  }
}

// Drops the package of the declaring file and keeps the rest:
// brenmoor.HealthCheckResponse.ServingStatus becomes HealthCheckResponse.ServingStatus, while
// google.protobuf.Timestamp, from another package, keeps its full name.
std::string TypeName(const std::string& full_name, const std::string& package) {
  // The dot belongs to the prefix, so a package whose name merely starts with the same letters is
  // not cut.
  const std::string prefix = package + ".";
  // rfind with position 0 can match at the very start only, which makes it a starts-with test.
  return full_name.rfind(prefix, 0) == 0 ? full_name.substr(prefix.size()) : full_name;
}

// Joins the codes of the fields without separators. FanControlCapabilities gives
// "sbsdii<FanCurve>": string, bool, string, double, two int32 and a sub-message.
std::string TypeSignature(const Descriptor& message) {
  const std::string& package = message.file()->package();
  std::string signature;
  for (int i = 0; i < message.field_count(); ++i) {
    const FieldDescriptor& field = *message.field(i);
    // Must come before the repeated check. A map is described as a repeated field of a generated
    // entry message, so without this branch it would appear as a starred entry type and not as
    // {s:s}.
    if (field.is_map()) {
      const Descriptor& entry = *field.message_type();
      // Entry field 0 is the key and field 1 the value. Both go through ScalarCode, so a map with
      // message or enum values would show '?' for the value.
      signature += std::string("{") + ScalarCode(*entry.field(0)) + ":" +
                   ScalarCode(*entry.field(1)) + "}";
      continue;
    }
    if (field.is_repeated()) signature += '*';
    // message_type() is null for a field that is not a message, and enum_type() for one that is
    // not an enum, so the pointers choose the branch.
    if (field.message_type() != nullptr) {
      signature += "<" + TypeName(field.message_type()->full_name(), package) + ">";
    } else if (field.enum_type() != nullptr) {
      signature += "<" + TypeName(field.enum_type()->full_name(), package) + ">";
    } else {
      signature += ScalarCode(field);
    }
  }
  return signature;
}

// Field numbers in declaration order, ascending runs written as "a-b".
std::string NumberSignature(const Descriptor& message) {
  std::string out;
  int i = 0;
  while (i < message.field_count()) {
    int j = i;
    // Extends the run while the next declared field has exactly the next number. In GpuTelemetry 6
    // is followed by 21, so "1-6" ends there, 21 stands alone, and 8 starts a new run.
    while (j + 1 < message.field_count() &&
           message.field(j + 1)->number() == message.field(j)->number() + 1) {
      ++j;
    }
    if (!out.empty()) out += ',';
    out += std::to_string(message.field(i)->number());
    // A run of one field is written as the bare number, "21" and not "21-21".
    if (j > i) out += "-" + std::to_string(message.field(j)->number());
    // Goes on behind the run, so each field falls into exactly one run and the loop ends.
    i = j + 1;
  }
  return out;
}

// Field names in declaration order, separated by single spaces.
std::string NameSignature(const Descriptor& message) {
  std::string out;
  for (int i = 0; i < message.field_count(); ++i) {
    // The space goes in front of each name but the first, so there is none at the end to upset the
    // comparison.
    if (i > 0) out += ' ';
    out += message.field(i)->name();
  }
  return out;
}

// The expected form of one message. The three strings are written just as NumberSignature,
// TypeSignature and NameSignature produce them and are compared as whole strings.
struct MessageShape {
  const char* name;
  int field_count;
  // A number left out between runs is one the message does not declare;
  // UnknownFieldsSurviveARoundTrip uses such gaps.
  const char* numbers;
  const char* types;
  // The field names fix the JSON member names the browser reads (each
  // underscore dropped, the next letter upper-cased), so they are pinned too.
  const char* names;
};

// The expected form of one .proto file. Messages are compared by index, so a new one has to be
// entered at the place where it is declared.
struct SchemaFile {
  const char* file;
  const char* package;
  // Compared as a whole vector, so order counts as well as content.
  std::vector<std::string> imports;
  std::vector<MessageShape> messages;  // in declaration order
};

const std::vector<SchemaFile>& SchemaFiles() {
  // Built on first use and shared by the shape test and the zero-bytes test, so a message added
  // here is covered by both. Neighbouring string literals are joined by the compiler, so a long
  // signature can be split at any point; a name list needs its space kept at the split.
  static const std::vector<SchemaFile> files = {
      {"telemetry.proto",
       "brenmoor",
       {"google/protobuf/timestamp.proto"},
       {
           {"CpuTelemetry", 16, "1-16", "dddd*d*d*dudsssssbs",
            "utilization_percent temperature_celsius frequency_ghz voltage_volts core_usages "
            "core_frequencies core_temperatures fan_rpm power_watts socket_designation "
            "manufacturing_process stepping c_states p_states turbo_boost_enabled "
            "turbo_boost_status"},
           {"MemoryModuleInfo", 15, "1-15", "issssssssssUuud",
            "module_number manufacturer part_number memory_type rated_speed configured_speed "
            "capacity serial_number form_factor bank_label voltage capacity_bytes speed_mhz "
            "configured_speed_mhz voltage_volts"},
           {"RamTelemetry", 22, "1-22", "dUUUudUUUUUIIII*<MemoryModuleInfo>ssssii",
            "utilization_percent available_mb page_file_usage_mb page_file_total_mb memory_errors "
            "voltage_volts total_mb used_mb virtual_total_mb virtual_used_mb virtual_available_mb "
            "paged_pool_mb nonpaged_pool_mb committed_mb cached_mb modules memory_type "
            "memory_speed memory_manufacturer memory_form_factor module_count bank_count"},
           {"GpuTelemetry", 27, "1-6,21,8-14,24-25,15-20,26-28,22-23",
            "sddddU*<FanSpeed>ddddddddd" "Ussuuusssbs",
            "device_id utilization_percent core_clock_mhz memory_clock_mhz temperature_celsius "
            "vram_usage_mb fan_speeds hot_spot_temperature_celsius shader_clock_mhz "
            "memory_controller_load_percent bus_interface_load_percent video_engine_load_percent "
            "power_watts voltage_volts bus_interface_load_max_percent "
            "video_engine_load_max_percent vram_total_mb vram_type driver_version pcie_generation "
            "pcie_lanes bus_width windows_driver_version vendor_driver_version vendor_name "
            "driver_installed driver_status_message"},
           {"FanCurve", 4, "1-4", "*d*dsb",
            "temperature_points speed_points curve_type is_custom"},
           {"FanControlCapabilities", 7, "1-7", "sbsdii<FanCurve>",
            "fan_id is_controllable control_mode target_temperature min_rpm max_rpm fan_curve"},
           {"FanSpeed", 9, "1-3,10-15", "sudddsbs<FanCurve>",
            "fan_id rpm duty_cycle_percent pwm_percentage target_temperature fan_type "
            "is_controllable control_mode current_curve"},
           {"SmartAttribute", 8, "1-8", "usuuuUss",
            "id name current_value worst_value threshold raw_value status description"},
           {"StorageTelemetry", 96, "1-12,90,13-38,84-86,39-83,88-89,91-97",
            "ssdddsdUUUdd" "s" "ssssssu*d*s" "ddd" "UUUUU" "uuuuuuu" "dd" "uuu"
            "dduuuddb*<SmartAttribute>UUudsbuubbbbubuuuiidbsbbbduuduuuuudd"
            "uu" "uuusuu*<TemperatureHistoryEntry>",
            "device_id device_type io_throughput_mbps read_speed_mbps write_speed_mbps "
            "smart_status utilization_percent total_gb used_gb free_gb usage_percent "
            "temperature_celsius model_family model serial_number firmware_version interface_type "
            "interface_speed form_factor rotation_rate_rpm temperature_sensors "
            "temperature_sensor_names available_spare_percent available_spare_threshold "
            "percentage_used data_units_read data_units_written host_read_commands "
            "host_write_commands controller_busy_time_minutes critical_warning power_cycles "
            "power_on_hours unsafe_shutdowns media_errors reallocated_sectors pending_sectors "
            "min_temperature max_temperature time_above_60c_minutes time_above_70c_minutes "
            "time_above_80c_minutes active_time_percent average_response_time_ms queue_length "
            "read_iops write_iops read_latency_ms write_latency_ms thermal_throttling_active "
            "smart_attributes total_bytes_written total_bytes_read estimated_remaining_life_days "
            "wear_leveling_count thermal_state performance_calculating bytes_per_sector "
            "physical_bytes_per_sector is_removable supports_trim write_cache_enabled "
            "command_queuing_enabled max_queue_depth predictive_failure bad_sector_count "
            "pending_sector_count uncorrectable_sector_count temperature_warning_threshold "
            "temperature_critical_threshold power_consumption_watts supports_power_management "
            "current_power_state supports_encryption encryption_enabled supports_secure_erase "
            "wear_leveling_indicator program_erase_cycles reserve_block_count "
            "controller_temperature_celsius pcie_link_errors seek_error_rate command_timeouts "
            "interface_errors crc_errors cache_hit_rate write_amplification queue_full_events "
            "daily_timeouts load_cycle_count g_sense_error_rate hardware_ecc_recovered "
            "background_scan_status background_scan_progress background_scan_errors "
            "temperature_history"},
           {"TemperatureHistoryEntry", 3, "1-3", "udu",
            "hours_ago temperature_celsius minutes_at_temperature"},
           {"VRMSensor", 6, "1-6", "sddddb",
            "name temperature_celsius voltage_volts current_amperes power_watts is_valid"},
           {"ControlSensor", 7, "1-7", "ssddbbs",
            "name control_type percentage target_value is_controllable is_valid data_source"},
           {"ClockSensor", 6, "1-6", "ssddbs",
            "name clock_type frequency_mhz base_frequency_mhz is_valid data_source"},
           {"DataSensor", 6, "1-6", "ssddbs",
            "name data_type rate_mbps max_rate_mbps is_valid data_source"},
           {"LoadSensor", 6, "1-6", "ssddbs",
            "name load_type load_percent max_load_percent is_valid data_source"},
           {"MotherboardFanSensor", 12, "1-7,10-14", "ssudubbddss<FanCurve>",
            "name location rpm duty_cycle_percent max_rpm is_controllable is_valid pwm_percentage "
            "target_temperature fan_type control_mode current_curve"},
           {"VoltageSensor", 8, "1-8", "ssddddbs",
            "name rail voltage_volts min_voltage max_voltage nominal_voltage is_valid data_source"},
           {"RGBStatus", 7, "1-7", "bbssuu*s",
            "is_supported is_enabled mode color brightness_percent speed_percent available_modes"},
           {"MSIFeatures", 9, "1-9", "bbbsddbbs",
            "gaming_mode_enabled silent_mode_enabled user_scenario_enabled active_profile "
            "cpu_power_watts system_power_watts msi_center_available dragon_center_available "
            "data_source"},
           {"BatteryInfo", 14, "1-14", "sffffffffissib",
            "name charge_percent voltage current power_watts capacity_wh design_capacity_wh "
            "wear_level_percent temperature charge_cycles status health time_remaining_minutes "
            "is_present"},
           {"MotherboardTelemetry", 33, "1-11,13-16,21,17-20,22-34",
            "ddd*<FanSpeed>*<MotherboardFanSensor>*<VRMSensor>*<VoltageSensor>"
            "<RGBStatus><MSIFeatures>sssssss*<ControlSensor>*<ClockSensor>"
            "*<DataSensor>*<LoadSensor>sssssssssss*<BatteryInfo>"
            "*<FanControlCapabilities>",
            "chipset_temperature_celsius pch_temperature_celsius system_temperature_celsius "
            "system_fans enhanced_fans vrm_sensors voltage_sensors rgb_status msi_features "
            "manufacturer model bios_version bios_date socket form_factor superio_chip "
            "control_sensors clock_sensors data_sensors load_sensors motherboard_serial "
            "motherboard_part_number motherboard_version bios_serial smbios_version "
            "smbios_major_version smbios_minor_version chassis_serial chassis_type "
            "chassis_asset_tag chassis_part_number batteries fan_capabilities"},
           {"NetworkTelemetry", 39, "1-39",
            "sddddsssssbssss*sbUssUUUUUUssssuUUUUUUdb",
            "adapter_id throughput_mbps upload_mbps download_mbps latency_ms adapter_name "
            "ip_address manufacturer model connection_type is_wireless latency_host mac_address "
            "subnet_mask default_gateway dns_servers is_connected link_speed_mbps duplex_mode "
            "description bytes_sent bytes_received packets_sent packets_received errors_sent "
            "errors_received physical_medium connection_state driver_version driver_date mtu_size "
            "packets_discarded_in packets_discarded_out multicast_packets_in "
            "multicast_packets_out broadcast_packets_in broadcast_packets_out "
            "network_utilization_percent dhcp_enabled"},
           {"ProcessMetrics", 22, "1-22", "ussdUddsUddddUsssdUUUu",
            "pid name executable_path cpu_percent memory_mb disk_io_mbps network_io_mbps state "
            "uptime_seconds gpu_percent gpu_memory_mb network_recv_mbps network_send_mbps "
            "private_memory_mb parent_name gpu_data_source gpu_engine gpu_memory_committed "
            "private_working_set_mb network_total_recv_bytes network_total_send_bytes "
            "connections_count"},
           {"TelemetrySnapshot", 9, "1-9",
            "<google.protobuf.Timestamp><CpuTelemetry><RamTelemetry>*<GpuTelemetry>"
            "*<StorageTelemetry><MotherboardTelemetry>*<NetworkTelemetry>"
            "*<ProcessMetrics>{s:s}",
            "timestamp cpu ram gpus storage_devices motherboard network_adapters top_processes "
            "data_sources"},
           {"HardwareComponent", 5, "1-5", "ssss{s:s}",
            "component_type manufacturer model serial_number properties"},
           {"HardwareInventory", 2, "1-2", "<google.protobuf.Timestamp>*<HardwareComponent>",
            "timestamp components"},
       }},
      {"hardware_service.proto",
       "brenmoor",
       {"telemetry.proto"},
       {
           {"StreamTelemetryRequest", 1, "1", "u",
            "interval_ms"},
           {"GetHardwareInventoryRequest", 1, "1", "b",
            "include_history"},
           {"GetHardwareInventoryResponse", 2, "1-2", "<HardwareInventory>*<HardwareInventory>",
            "current_inventory historical_snapshots"},
           {"GetHistoricalTelemetryRequest", 2, "1-2", "us",
            "duration_seconds component_filter"},
           {"GetHistoricalTelemetryResponse", 1, "1", "*<TelemetrySnapshot>",
            "snapshots"},
           {"HealthCheckRequest", 1, "1", "s",
            "service"},
           {"HealthCheckResponse", 3, "1-3", "<HealthCheckResponse.ServingStatus>sU",
            "status version uptime_seconds"},
           {"GetCpuProcessesRequest", 1, "1", "u",
            "limit"},
           {"GetCpuProcessesResponse", 2, "1-2", "*<ProcessMetrics>U",
            "processes timestamp_ms"},
           {"GetMemoryProcessesRequest", 1, "1", "u",
            "limit"},
           {"GetMemoryProcessesResponse", 2, "1-2", "*<ProcessMetrics>U",
            "processes timestamp_ms"},
           {"GetGpuProcessesRequest", 1, "1", "u",
            "limit"},
           {"GetGpuProcessesResponse", 2, "1-2", "*<ProcessMetrics>U",
            "processes timestamp_ms"},
           {"GetDiskProcessesRequest", 1, "1", "u",
            "limit"},
           {"GetDiskProcessesResponse", 2, "1-2", "*<ProcessMetrics>U",
            "processes timestamp_ms"},
           {"GetNetworkProcessesRequest", 1, "1", "u",
            "limit"},
           {"GetNetworkProcessesResponse", 2, "1-2", "*<ProcessMetrics>U",
            "processes timestamp_ms"},
           {"SetActiveViewRequest", 1, "1", "s",
            "view"},
           {"SetActiveViewResponse", 2, "1-2", "bs",
            "success message"},
           {"ListDecisionRecordsRequest", 1, "1", "b",
            "include_resolved"},
           {"DecisionRecord", 13, "1-13", "ssssssdsUU*sss",
            "id component_type component_id metric_name summary evidence confidence tier "
            "first_detected_ms last_updated_ms reason_codes proposal_key source"},
           {"ListDecisionRecordsResponse", 2, "1-2", "*<DecisionRecord>*<DecisionRecord>",
            "early_warnings alarms"},
       }},
      {"update_manifest.proto",
       "brenmoor.update",
       {},
       {
           {"InstallSpec", 5, "1-5", "ss*s*sb",
            "target type stop_services start_services reload_ui"},
           {"Component", 7, "1-7", "<ComponentName>ssyU<InstallSpec>s",
            "name version package_url sha256 size install id"},
           {"Manifest", 3, "1-3", "sI*<Component>",
            "channel timestamp_unix components"},
       }},
  };
  return files;
}

// Walks the linked descriptors and compares them with SchemaFiles(). An EXPECT lets the remaining
// checks run, whereas a failed ASSERT ends the test, leaving later files unchecked.
TEST(MessageSchema, EveryMessageHasItsFieldNamesNumbersTypesAndOrder) {
  for (const SchemaFile& schema : SchemaFiles()) {
    SCOPED_TRACE(schema.file);
    // Finds the file by the name it was compiled under, which is also the name other files import
    // it by.
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(schema.file);
    ASSERT_NE(file, nullptr);
    // The wire tests depend on proto3 rules: a zero in a singular scalar is not written, and
    // repeated numbers are packed by default.
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->package(), schema.package);
    EXPECT_EQ(file->options().ByteSizeLong(), 0u) << "no file options";
    EXPECT_EQ(file->extension_count(), 0);
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, schema.imports);

    // Fatal, since the loop uses the descriptor's count to index schema.messages.
    ASSERT_EQ(file->message_type_count(), static_cast<int>(schema.messages.size()));
    for (int m = 0; m < file->message_type_count(); ++m) {
      const Descriptor& message = *file->message_type(m);
      const MessageShape& shape = schema.messages[m];
      SCOPED_TRACE(shape.name);
      EXPECT_EQ(message.name(), shape.name) << "declaration order";
      EXPECT_EQ(message.field_count(), shape.field_count);
      EXPECT_EQ(NumberSignature(message), shape.numbers);
      EXPECT_EQ(TypeSignature(message), shape.types);
      EXPECT_EQ(NameSignature(message), shape.names);
      // proto3 'optional' would show up as a synthetic oneof.
      EXPECT_EQ(message.oneof_decl_count(), 0);
      EXPECT_EQ(message.extension_count(), 0);
      // Skipped numbers are not declared as reserved. GpuTelemetry, for instance, leaves out 7
      // with no reserved statement, so this check and the number signature together record the
      // gap.
      EXPECT_EQ(message.reserved_range_count() + message.reserved_name_count(), 0);
      EXPECT_EQ(message.options().ByteSizeLong(), 0u);
      for (int f = 0; f < message.field_count(); ++f) {
        EXPECT_EQ(message.field(f)->options().ByteSizeLong(), 0u) << message.field(f)->name();
        // No field sets a json_name of its own, so the JSON member names follow from the field
        // names alone.
        EXPECT_FALSE(message.field(f)->has_json_name()) << message.field(f)->name();
      }
    }
  }
}

// Writes each enum as "NAME=number" pairs in declaration order, so a renamed, renumbered, moved or
// added value changes the text. The names matter as well as the numbers, since JSON prints an enum
// by name.
TEST(MessageSchema, EnumsHaveTheirValuesInOrder) {
  struct Case {
    const char* name;
    const char* values;
  };
  const Case cases[] = {
      {"brenmoor.HealthCheckResponse.ServingStatus", "UNKNOWN=0 SERVING=1 NOT_SERVING=2"},
      {"brenmoor.update.ComponentName",
       "COMPONENT_NAME_UNSPECIFIED=0 DESKTOP=1 SERVICE=2 LHM=3 UI=4 DLLS=5 SMARTCTL=6 UPDATER=7"},
  };
  for (const Case& c : cases) {
    // The lookup takes the full name, which for a nested enum includes the message around it.
    const auto* type = DescriptorPool::generated_pool()->FindEnumTypeByName(c.name);
    ASSERT_NE(type, nullptr) << c.name;
    std::string values;
    for (int i = 0; i < type->value_count(); ++i) {
      if (i > 0) values += ' ';
      values += type->value(i)->name() + "=" + std::to_string(type->value(i)->number());
    }
    EXPECT_EQ(values, c.values) << c.name;
  }
  // The only enums of the three files.
  EXPECT_EQ(brenmoor::HealthCheckResponse::descriptor()->enum_type_count(), 1);
  EXPECT_EQ(brenmoor::update::Manifest::descriptor()->file()->enum_type_count(), 1);
  EXPECT_EQ(brenmoor::TelemetrySnapshot::descriptor()->file()->enum_type_count(), 0);
  // Zero although ServingStatus is declared in this file: the count of a file covers its top-level
  // enums, and ServingStatus is nested in HealthCheckResponse.
  EXPECT_EQ(brenmoor::HealthCheckResponse::descriptor()->file()->enum_type_count(), 0);
}

// ---------------------------------------------------------------------------
// Wire encoding
// ---------------------------------------------------------------------------

// The top-level records of an encoding, read without the schema.
std::unique_ptr<UnknownFieldSet> Records(const std::string& bytes) {
  // Parsing into an UnknownFieldSet keeps number, wire type and payload of each record without any
  // field names. The set cannot be copied, so it is handed back through a pointer.
  auto records = std::make_unique<UnknownFieldSet>();
  EXPECT_TRUE(records->ParseFromString(bytes));
  return records;
}

// Lists the numbers in the order of the bytes. A number that occurs in several records is listed
// several times.
std::vector<int> RecordNumbers(const std::string& bytes) {
  const auto records = Records(bytes);
  std::vector<int> numbers;
  for (int i = 0; i < records->field_count(); ++i) numbers.push_back(records->field(i).number());
  return numbers;
}

// The eight bytes of a double as the wire format stores them, lowest first. 12.5 has the bits
// 0x4029000000000000, so the result is six zero bytes, then 0x29 and 0x40.
std::string LittleEndian(double value) {
  // Works on the bit pattern, so the sign of -0.0 is kept. Shifting, in place of copying memory,
  // gives the same bytes on a host of either byte order.
  const auto bits = std::bit_cast<std::uint64_t>(value);
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
  return out;
}

// With nothing set, scalars are at zero, lists are empty and sub-messages are absent, and none of
// these takes a byte. Running over SchemaFiles() covers each top-level message listed there.
TEST(MessageWire, DefaultMessagesSerializeToZeroBytes) {
  for (const SchemaFile& schema : SchemaFiles()) {
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(schema.file);
    ASSERT_NE(file, nullptr);
    for (int m = 0; m < file->message_type_count(); ++m) {
      const Message* prototype =
          MessageFactory::generated_factory()->GetPrototype(file->message_type(m));
      EXPECT_EQ(prototype->SerializeAsString(), "") << file->message_type(m)->full_name();
    }
  }
}

TEST(MessageWire, RepeatedNumbersArePacked) {
  brenmoor::CpuTelemetry cpu;
  for (double usage : {12.5, 0.0, 99.0, -1.0}) cpu.add_core_usages(usage);
  // 0x2A is the tag of field 5 with the length-delimited type, 5 * 8 + 2 = 42. 0x20 is the payload
  // length, four doubles of eight bytes.
  std::string expected = "\x2A\x20";
  // The 0.0 is written like the rest. Leaving out zeros applies to singular fields; dropping one
  // from a list would shift the later cores.
  for (double usage : {12.5, 0.0, 99.0, -1.0}) expected += LittleEndian(usage);
  EXPECT_EQ(cpu.SerializeAsString(), expected);

  struct Case {
    const char* name;
    std::function<std::string()> encode;
    // One record for each non-empty list, however many elements it has. Three doubles make 24
    // payload bytes; written unpacked they would be three records.
    std::vector<std::pair<int, size_t>> records;  // field number, payload length
  };
  const Case cases[] = {
      {"fan curve with three points",
       [] {
         brenmoor::FanCurve curve;
         for (double t : {30.0, 50.0, 70.0}) curve.add_temperature_points(t);
         for (double s : {20.0, 40.0, 100.0}) curve.add_speed_points(s);
         return curve.SerializeAsString();
       },
       {{1, 24}, {2, 24}}},
      {"drive with two readings",
       [] {
         brenmoor::StorageTelemetry drive;
         drive.add_temperature_sensors(41.0);
         drive.add_temperature_sensors(38.5);
         return drive.SerializeAsString();
       },
       {{20, 16}}},
      {"drive without readings", [] { return brenmoor::StorageTelemetry().SerializeAsString(); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the set alive while the reference below is in use.
    const auto owned = Records(c.encode());
    const UnknownFieldSet& records = *owned;
    // Fatal, because the loop indexes c.records by the number of records found.
    ASSERT_EQ(records.field_count(), static_cast<int>(c.records.size()));
    for (int i = 0; i < records.field_count(); ++i) {
      EXPECT_EQ(records.field(i).number(), c.records[i].first);
      // Fatal, as length_delimited() may be called only on a record of that type.
      ASSERT_EQ(records.field(i).type(), UnknownField::TYPE_LENGTH_DELIMITED);
      EXPECT_EQ(records.field(i).length_delimited().size(), c.records[i].second);
    }
  }
}

TEST(MessageWire, NegativeInt32IsATenByteVarint) {
  // An int32 is sign-extended to 64 bits before encoding, and 64 bits in groups of seven need ten
  // bytes. The low seven bits of -5 are 0x7B, or 0xFB with the continuation bit; eight bytes of
  // 0xFF follow, and the last byte carries the one bit left.
  const std::string minus_five = "\xFB\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01";
  brenmoor::BatteryInfo battery;
  battery.set_time_remaining_minutes(-5);
  // 0x68 is field 13 as a varint, 13 * 8 + 0 = 104.
  EXPECT_EQ(battery.SerializeAsString(), "\x68" + minus_five);

  brenmoor::StorageTelemetry drive;
  drive.set_temperature_warning_threshold(-5);  // field 65: two-byte tag
  // The tag value is 65 * 8 = 520, too large for seven bits: the low seven bits give 8, or 0x88
  // with the continuation bit, and the rest gives 4.
  EXPECT_EQ(drive.SerializeAsString(), "\x88\x04" + minus_five);

  brenmoor::FanControlCapabilities fan;
  fan.set_min_rpm(-1);
  // One tag byte for field 5 and ten for the value, although -1 is a 32-bit number.
  EXPECT_EQ(fan.ByteSizeLong(), 11u);
  brenmoor::FanControlCapabilities back;
  ASSERT_TRUE(back.ParseFromString(fan.SerializeAsString()));
  EXPECT_EQ(back.min_rpm(), -1);
}

// -0.0 compares equal to 0.0, yet its sign bit is set, and the serializer does not treat it as the
// default that may be left out.
TEST(MessageWire, NegativeZeroIsWrittenAndKeepsItsSign) {
  brenmoor::CpuTelemetry cpu;
  cpu.set_utilization_percent(-0.0);
  // 0x09 is field 1 with the fixed 64-bit type, 1 * 8 + 1.
  EXPECT_EQ(cpu.SerializeAsString(), "\x09" + LittleEndian(-0.0));
  brenmoor::CpuTelemetry back;
  ASSERT_TRUE(back.ParseFromString(cpu.SerializeAsString()));
  // Looks at the sign bit, since an equality check would pass for plain zero as well.
  EXPECT_TRUE(std::signbit(back.utilization_percent()));
}

// Battery fields are float, not double. A value comes back as the same float but not as the
// decimal it was typed as.
TEST(MessageWire, BatteryReadingsKeepFloatPrecision) {
  brenmoor::BatteryInfo battery;
  battery.set_voltage(12.6f);
  EXPECT_EQ(battery.ByteSizeLong(), 5u);  // tag + four bytes
  brenmoor::BatteryInfo back;
  ASSERT_TRUE(back.ParseFromString(battery.SerializeAsString()));
  EXPECT_EQ(back.voltage(), 12.6f);
  // 12.6 has no exact binary form. The nearest float is about 12.60000038, so once widened it
  // differs from the double 12.6.
  EXPECT_NE(static_cast<double>(back.voltage()), 12.6);
}

// Several messages declare fields out of number order. JSON tests and schema signatures follow the
// declaration, while the encoded bytes follow the numbers; each case sets fields whose two orders
// differ or that lie around a gap.
TEST(MessageWire, FieldsAreWrittenInNumberOrderNotDeclarationOrder) {
  struct Case {
    const char* name;
    std::function<std::string()> encode;
    // The expected record numbers, ascending, whatever order the setters were called in.
    std::vector<int> numbers;
  };
  const Case cases[] = {
      {"graphics adapter",
       [] {
         // The setters touch 22, 21, 20 and 28 in that order. fan_speeds, number 21, is declared
         // seventh, well ahead of bus_width with number 20.
         brenmoor::GpuTelemetry gpu;
         gpu.set_driver_installed(true);
         gpu.add_fan_speeds()->set_rpm(900);
         gpu.set_bus_width(256);
         gpu.set_vendor_name("Maker");
         return gpu.SerializeAsString();
       },
       {20, 21, 22, 28}},
      {"drive",
       [] {
         // model_family is declared right before model but has number 90, so it is written near
         // the end, between daily_timeouts (89) and load_cycle_count (91).
         brenmoor::StorageTelemetry drive;
         drive.set_temperature_celsius(40);
         drive.set_model_family("Family");
         drive.set_model("Model");
         drive.set_time_above_60c_minutes(3);
         drive.set_write_amplification(1.5);
         drive.set_queue_full_events(1);
         drive.set_daily_timeouts(2);
         drive.set_load_cycle_count(4);
         return drive.SerializeAsString();
       },
       {12, 13, 83, 84, 88, 89, 90, 91}},
      {"motherboard",
       [] {
         brenmoor::MotherboardTelemetry board;
         board.set_superio_chip("Chip");
         // An empty list element still takes a record, a tag with length zero, so field 20 shows
         // up although nothing is set in it.
         board.add_load_sensors();
         board.set_motherboard_serial("S1");
         return board.SerializeAsString();
       },
       {20, 21, 22}},
      {"motherboard fan",
       [] {
         brenmoor::MotherboardFanSensor fan;
         // Set first but written second: pwm_percentage has number 10 and is_valid number 7.
         fan.set_pwm_percentage(55);
         fan.set_is_valid(true);
         return fan.SerializeAsString();
       },
       {7, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RecordNumbers(c.encode()), c.numbers);
  }
}

// A sub-message that is present but empty differs from an absent one on the wire: a tag and a
// length of zero against no bytes.
TEST(MessageWire, SubMessagesHavePresence) {
  struct Case {
    const char* name;
    std::function<std::string()> absent;
    std::function<std::string()> present_empty;
    // Tag and zero length. 0x12 is field 2 (2 * 8 + 2), 0x72 is field 14 and 0x0A is field 1. The
    // strings are built with an explicit length, as a plain literal would end at the zero byte.
    std::string present_bytes;
  };
  const Case cases[] = {
      {"snapshot cpu", [] { return brenmoor::TelemetrySnapshot().SerializeAsString(); },
       [] {
         brenmoor::TelemetrySnapshot snapshot;
         snapshot.mutable_cpu();
         return snapshot.SerializeAsString();
       },
       std::string("\x12\x00", 2)},
      {"fan curve", [] { return brenmoor::MotherboardFanSensor().SerializeAsString(); },
       [] {
         brenmoor::MotherboardFanSensor fan;
         fan.mutable_current_curve();
         return fan.SerializeAsString();
       },
       std::string("\x72\x00", 2)},
      {"inventory", [] { return brenmoor::GetHardwareInventoryResponse().SerializeAsString(); },
       [] {
         brenmoor::GetHardwareInventoryResponse response;
         response.mutable_current_inventory();
         return response.SerializeAsString();
       },
       std::string("\x0A\x00", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.absent(), "");
    EXPECT_EQ(c.present_empty(), c.present_bytes);
  }

  brenmoor::TelemetrySnapshot snapshot;
  // The other direction: a record of length zero makes cpu present for the reader.
  ASSERT_TRUE(snapshot.ParseFromString(std::string("\x12\x00", 2)));
  EXPECT_TRUE(snapshot.has_cpu());
  EXPECT_FALSE(snapshot.has_ram());

  // Without field 1 the inventory reads as the empty default.
  brenmoor::GetHardwareInventoryResponse response;
  ASSERT_TRUE(response.ParseFromString(""));
  EXPECT_FALSE(response.has_current_inventory());
  // Reading an absent sub-message gives the shared default instance and does not create one, so a
  // reader needs no null check but must ask has_current_inventory() to tell absent from empty.
  EXPECT_EQ(response.current_inventory().components_size(), 0);
  EXPECT_FALSE(response.current_inventory().has_timestamp());
}

// A reader built from this schema passes on fields it does not know. The cases use undeclared
// numbers, two of them in gaps inside the message's range and one beyond it.
TEST(MessageWire, UnknownFieldsSurviveARoundTrip) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Message>()> make;  // a message with known fields set
    // Raw records, tag first. For field 87 the tag value is 87 * 8 = 696, written as 0xB8 0x05,
    // and 0x2A is 42. In the last case the literal is split before abc because those letters would
    // otherwise be read as part of the hex escape.
    std::string unknown;                             // records of undeclared numbers
  };
  const Case cases[] = {
      {"drive field 87",
       [] {
         auto drive = std::make_unique<brenmoor::StorageTelemetry>();
         drive->set_device_id("C:");
         // load_cycle_count has number 91, above the unknown 87, so this case shows that the
         // unknown record goes behind the known fields and is not sorted in among them.
         drive->set_load_cycle_count(9);
         return drive;
       },
       std::string("\xB8\x05\x2A", 3)},  // 87: varint 42
      {"motherboard fan fields 8 and 9",
       [] {
         auto fan = std::make_unique<brenmoor::MotherboardFanSensor>();
         fan->set_rpm(1200);
         return fan;
       },
       std::string("\x40\x01\x4A\x02hi", 6)},  // 8: varint 1, 9: "hi"
      {"snapshot field 42",
       [] {
         auto snapshot = std::make_unique<brenmoor::TelemetrySnapshot>();
         // The known part has a sub-message and a map. The map has a single entry, so its
         // unspecified order cannot disturb the byte comparison.
         snapshot->mutable_cpu()->set_utilization_percent(50);
         (*snapshot->mutable_data_sources())["CPU"] = "LHM";
         return snapshot;
       },
       std::string("\xD2\x02\x03" "abc", 6)},  // 42: "abc"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Message> original = c.make();
    // An encoded message is a plain sequence of records, so appending records gives another valid
    // encoding.
    const std::string incoming = original->SerializeAsString() + c.unknown;
    // New() makes an empty message of the same concrete type, and the caller owns it.
    std::unique_ptr<Message> parsed(original->New());
    ASSERT_TRUE(parsed->ParseFromString(incoming));
    EXPECT_GT(parsed->GetReflection()->GetUnknownFields(*parsed).field_count(), 0);
    // Known fields first in number order, then the unknown ones as received.
    EXPECT_EQ(parsed->SerializeAsString(), incoming);
    // With the unknown set emptied the output is the original again, which shows that the extra
    // bytes were held there and did not alter a known field.
    parsed->GetReflection()->MutableUnknownFields(parsed.get())->Clear();
    EXPECT_EQ(parsed->SerializeAsString(), original->SerializeAsString());
  }
}

// The five process responses share field numbers and types, so the bytes of one parse as another.
// The same holds for their requests and for StreamTelemetryRequest, each with a single uint32 at
// number 1.
TEST(MessageWire, ProcessViewMessagesShareOneLayout) {
  brenmoor::GetCpuProcessesResponse cpu;
  auto* process = cpu.add_processes();
  process->set_pid(42);
  process->set_name("worker");
  process->set_memory_mb(524288);
  cpu.set_timestamp_ms(1700000000123);
  const std::string response_bytes = cpu.SerializeAsString();

  // Encodes as 0x08 0xFA 0x01: field 1, varint 250.
  brenmoor::StreamTelemetryRequest stream;
  stream.set_interval_ms(250);
  const std::string request_bytes = stream.SerializeAsString();

  const Descriptor* responses[] = {
      brenmoor::GetMemoryProcessesResponse::descriptor(), brenmoor::GetGpuProcessesResponse::descriptor(),
      brenmoor::GetDiskProcessesResponse::descriptor(), brenmoor::GetNetworkProcessesResponse::descriptor()};
  for (const Descriptor* type : responses) {
    SCOPED_TRACE(type->name());
    // The concrete type is known only at run time here, so fields are reached through the
    // descriptor and reflection.
    std::unique_ptr<Message> other(MessageFactory::generated_factory()->GetPrototype(type)->New());
    ASSERT_TRUE(other->ParseFromString(response_bytes));
    // Parsing alone would also succeed with different numbers, leaving the records as unknown
    // fields; an empty unknown set shows that each top-level record matched a declared field.
    EXPECT_TRUE(other->GetReflection()->GetUnknownFields(*other).empty());
    EXPECT_EQ(other->GetReflection()->FieldSize(*other, type->FindFieldByName("processes")), 1);
    // Writing it again gives the same bytes, so the nested process entries came through unchanged
    // too.
    EXPECT_EQ(other->SerializeAsString(), response_bytes);
  }
  const Descriptor* requests[] = {
      brenmoor::GetCpuProcessesRequest::descriptor(), brenmoor::GetMemoryProcessesRequest::descriptor(),
      brenmoor::GetGpuProcessesRequest::descriptor(), brenmoor::GetDiskProcessesRequest::descriptor(),
      brenmoor::GetNetworkProcessesRequest::descriptor()};
  for (const Descriptor* type : requests) {
    SCOPED_TRACE(type->name());
    std::unique_ptr<Message> other(MessageFactory::generated_factory()->GetPrototype(type)->New());
    ASSERT_TRUE(other->ParseFromString(request_bytes));
    // The interval of 250 is read back as a limit of 250. The wire carries no field name, so
    // nothing in the bytes tells the two meanings apart.
    EXPECT_EQ(other->GetReflection()->GetUInt32(*other, type->FindFieldByName("limit")), 250u);
  }
}

TEST(MessageWire, HealthStatusIsAVarintAtFieldOne) {
  brenmoor::HealthCheckResponse response;
  response.set_status(brenmoor::HealthCheckResponse::UNKNOWN);
  // UNKNOWN is the zero value and takes no bytes, so a reader cannot tell it from a status that
  // was not set.
  EXPECT_EQ(response.SerializeAsString(), "");
  response.set_status(brenmoor::HealthCheckResponse::SERVING);
  response.set_version("1.0.0");
  // 0x08 is field 1 as a varint and 0x01 is SERVING. The version follows, hence the cut to two
  // bytes.
  EXPECT_EQ(response.SerializeAsString().substr(0, 2), "\x08\x01");
}

TEST(MessageWire, DeterministicMapsAreWrittenInKeyOrder) {
  brenmoor::TelemetrySnapshot snapshot;
  auto& sources = *snapshot.mutable_data_sources();
  // Inserted in the reverse of the expected order, so the check does not pass merely by following
  // insertion.
  sources["storage_total_gb"] = "931.000000";
  sources["Memory"] = "PDH";
  sources["CPU"] = "LHM";

  std::string bytes;
  {
    // Both streams live in this inner block because the coded stream hands over its buffered bytes
    // when it is destroyed; bytes is complete only after the block.
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream out(&stream);
    // Has to be set before serializing. Without it the order of map entries is unspecified.
    out.SetSerializationDeterministic(true);
    ASSERT_TRUE(snapshot.SerializeToCodedStream(&out));
  }
  std::vector<std::string> keys;
  const auto records = Records(bytes);
  for (int i = 0; i < records->field_count(); ++i) {
    // Each map entry is a record of its own under the map's field number 9, not one record for the
    // whole map.
    ASSERT_EQ(records->field(i).number(), 9);
    // The payload of an entry is itself a small message, so the same schema-free reader takes it
    // apart.
    const auto entry = Records(records->field(i).length_delimited());
    ASSERT_EQ(entry->field_count(), 2);
    EXPECT_EQ(entry->field(0).number(), 1);  // key, then value
    EXPECT_EQ(entry->field(1).number(), 2);
    keys.push_back(entry->field(0).length_delimited());
  }
  // The order is by byte value, so capitals come before small letters. The outer parentheses keep
  // the commas in the braces from being taken as macro arguments.
  EXPECT_EQ(keys, (std::vector<std::string>{"CPU", "Memory", "storage_total_gb"}));
}

// Captures the library's error reports for the lifetime of the object.
class LibraryLog {
 public:
  // Installs the capture and remembers the handler it replaces, which the destructor puts back,
  // also when a test ends early on a fatal assertion.
  LibraryLog() { previous_ = google::protobuf::SetLogHandler(&LibraryLog::Record); }
  ~LibraryLog() { google::protobuf::SetLogHandler(previous_); }
  // The library takes a plain function pointer, so the handler has no object to write to and the
  // text is static. It outlasts each LibraryLog, so a test has to clear it before it looks for a
  // report.
  static std::string& Text() {
    static std::string text;
    return text;
  }

 private:
  // Keeps the message text alone; level, source file and line are dropped.
  static void Record(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    Text() += message + "\n";
  }
  google::protobuf::LogHandler* previous_;
};

// Writing and reading treat a bad string differently: the writer reports it and still gives bytes,
// while the parser refuses them. A success from serializing is therefore no sign that the other
// side can read the result.
TEST(MessageWire, InvalidUtf8IsReportedAndRejectedByTheReader) {
  // Declared first, so the handler is in place before anything is serialized.
  LibraryLog log;
  LibraryLog::Text().clear();

  brenmoor::TelemetrySnapshot snapshot;
  snapshot.mutable_cpu()->set_utilization_percent(10);
  // The byte 0xFF does not occur in UTF-8 at all, so the name is invalid whatever stands around
  // it.
  snapshot.add_network_adapters()->set_adapter_name("eth\xFF");
  const std::string bytes = snapshot.SerializeAsString();
  EXPECT_FALSE(bytes.empty()) << "still written";
  EXPECT_NE(LibraryLog::Text().find("brenmoor.NetworkTelemetry.adapter_name"), std::string::npos)
      << LibraryLog::Text();

  brenmoor::TelemetrySnapshot received;
  // The bad string sits in one network adapter, yet the parse of the whole snapshot fails, along
  // with its valid cpu part.
  EXPECT_FALSE(received.ParseFromString(bytes)) << "the whole message is refused";

  // Emptied so that the next search cannot be met by a report from the first half.
  LibraryLog::Text().clear();
  // The same rule for a map value. 0xC3 opens a two-byte character, and the string ends before its
  // second byte.
  brenmoor::HardwareComponent component;
  (*component.mutable_properties())["cores"] = "8\xC3";
  brenmoor::HardwareComponent component_back;
  EXPECT_FALSE(component_back.ParseFromString(component.SerializeAsString()));
  // This protobuf release names the map's entry type ("...PropertiesEntry.value").
  EXPECT_NE(LibraryLog::Text().find("brenmoor.HardwareComponent."), std::string::npos)
      << LibraryLog::Text();
}

// Three ways to be malformed: a cut-off end, a length that promises more than is there, and a tag
// that names no valid field.
TEST(MessageWire, MalformedBytesFailToParse) {
  brenmoor::TelemetrySnapshot snapshot;
  snapshot.mutable_cpu()->add_core_usages(12.0);
  snapshot.add_top_processes()->set_name("worker");
  const std::string bytes = snapshot.SerializeAsString();

  brenmoor::TelemetrySnapshot received;
  // The process entry is the last record, as top_processes has number 8 and cpu number 2. Its
  // length still counts the byte that was cut, so the payload runs past the end.
  EXPECT_FALSE(received.ParseFromString(bytes.substr(0, bytes.size() - 1)));
  EXPECT_FALSE(received.ParseFromString("\x0A\x7F" "short"));  // length past the end
  // The explicit length matters: a plain literal would give an empty string, and empty input
  // parses as a default message.
  EXPECT_FALSE(received.ParseFromString(std::string("\x00", 1)));  // field number 0
}

}  // namespace
