// The JSON that the web API prints from generated messages: member names are
// read by the browser, so the print options are part of the contract.

#include "proto/message_json.h"

#include <gtest/gtest.h>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hardware_service.pb.h"
#include "telemetry.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::MessageFactory;
using google::protobuf::Struct;
using google::protobuf::Value;

// Prints a message that is expected to be printable. A failure is recorded with EXPECT, since
// gtest's fatal assertions need a function returning void, and the caller then goes on with an
// empty string.
std::string Json(const google::protobuf::Message& message) {
  std::string error;
  const auto json = brenmoor::MessageToJson(message, &error);
  EXPECT_TRUE(json.has_value()) << error;
  return json.value_or("");
}

// Reads printed JSON back as a plain object, to look members up by name.
Struct Members(const std::string& json) {
  // Struct takes any JSON object and keeps the kind of each value, so a quoted "0" reads back as a
  // string and a bare 0 as a number. The tests below rely on that difference.
  Struct object;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &object).ok()) << json;
  return object;
}

// Splits on whitespace into a set, so the order in the table does not matter and an empty text
// gives an empty set.
std::set<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// Prints the default instance of each listed type and checks how many members appear and which of
// them are quoted. Singular sub-messages are left out when absent, so TelemetrySnapshot, with nine
// fields, prints five: timestamp, cpu, ram and motherboard are missing.
TEST(MessageJson, DefaultMessagesPrintEveryMemberWithoutPresence) {
  struct Case {
    const char* message;
    // The declared field count less the singular sub-message fields, for example 33 - 2 = 31 for
    // MotherboardTelemetry.
    int members;
    const char* quoted_zeros;  // the 64-bit members, printed as "0"
  };
  const Case cases[] = {
      {"brenmoor.CpuTelemetry", 16, ""},
      {"brenmoor.MemoryModuleInfo", 15, "capacityBytes"},
      {"brenmoor.RamTelemetry", 22,
       "availableMb pageFileUsageMb pageFileTotalMb totalMb usedMb virtualTotalMb virtualUsedMb "
       "virtualAvailableMb pagedPoolMb nonpagedPoolMb committedMb cachedMb"},
      {"brenmoor.GpuTelemetry", 27, "vramUsageMb vramTotalMb"},
      {"brenmoor.FanSpeed", 8, ""},                // no currentCurve
      {"brenmoor.FanControlCapabilities", 6, ""},  // no fanCurve
      {"brenmoor.StorageTelemetry", 96,
       "totalGb usedGb freeGb dataUnitsRead dataUnitsWritten hostReadCommands hostWriteCommands "
       "controllerBusyTimeMinutes totalBytesWritten totalBytesRead"},
      {"brenmoor.SmartAttribute", 8, "rawValue"},
      {"brenmoor.MotherboardFanSensor", 11, ""},   // no currentCurve
      {"brenmoor.VoltageSensor", 8, ""},  // zero limits take no bytes but still print
      {"brenmoor.MotherboardTelemetry", 31, ""},   // no rgbStatus, no msiFeatures
      {"brenmoor.BatteryInfo", 14, ""},
      {"brenmoor.NetworkTelemetry", 39,
       "linkSpeedMbps bytesSent bytesReceived packetsSent packetsReceived errorsSent errorsReceived "
       "packetsDiscardedIn packetsDiscardedOut multicastPacketsIn multicastPacketsOut "
       "broadcastPacketsIn broadcastPacketsOut"},
      {"brenmoor.ProcessMetrics", 22,
       "memoryMb uptimeSeconds privateMemoryMb privateWorkingSetMb networkTotalRecvBytes "
       "networkTotalSendBytes"},
      {"brenmoor.TelemetrySnapshot", 5, ""},  // only the lists and the map
      {"brenmoor.HardwareComponent", 5, ""},
      {"brenmoor.HardwareInventory", 1, ""},
      {"brenmoor.GetHardwareInventoryResponse", 1, ""},
      {"brenmoor.HealthCheckResponse", 3, "uptimeSeconds"},
      {"brenmoor.GetCpuProcessesResponse", 2, "timestampMs"},
      {"brenmoor.GetMemoryProcessesResponse", 2, "timestampMs"},
      {"brenmoor.GetGpuProcessesResponse", 2, "timestampMs"},
      {"brenmoor.GetDiskProcessesResponse", 2, "timestampMs"},
      {"brenmoor.GetNetworkProcessesResponse", 2, "timestampMs"},
      {"brenmoor.DecisionRecord", 13, "firstDetectedMs lastUpdatedMs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Descriptor* type = DescriptorPool::generated_pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(type, nullptr);
    // The prototype is the type's shared default instance, owned by the factory, so nothing is
    // allocated or freed here.
    const std::string json = Json(*MessageFactory::generated_factory()->GetPrototype(type));
    // No default value contains a space or a line break, so either one would have to come from
    // formatting.
    EXPECT_EQ(json.find_first_of(" \n"), std::string::npos) << "compact: " << json;
    const Struct object = Members(json);
    EXPECT_EQ(object.fields_size(), c.members) << json;

    // Collects the members whose value is the string "0". A 32-bit zero reads back as a number and
    // an empty string as "", so neither gets in.
    std::set<std::string> quoted;
    for (const auto& [name, value] : object.fields()) {
      if (value.kind_case() == Value::kStringValue && value.string_value() == "0") quoted.insert(name);
      // Absent sub-messages never print; the only objects are maps.
      if (value.kind_case() == Value::kStructValue) {
        EXPECT_EQ(value.struct_value().fields_size(), 0) << name;
      }
      if (value.kind_case() == Value::kListValue) {
        // An empty repeated field prints as [] and is not left out.
        EXPECT_EQ(value.list_value().values_size(), 0) << name;
      }
      EXPECT_NE(value.kind_case(), Value::kNullValue) << name;
    }
    // Set equality works both ways: a 64-bit member that loses its quotes fails, and so does a
    // narrower member that gains them.
    EXPECT_EQ(quoted, Words(c.quoted_zeros));
  }
}

// Each case builds one message and looks for pieces of its text, so members that are not named in
// a case can change without breaking it.
TEST(MessageJson, PrintsValuesAsTheMappingSays) {
  struct Case {
    const char* name;
    // Run inside the loop, so a failure while printing is reported under the case's name.
    std::function<std::string()> print;
    std::vector<std::string> expected;  // fragments of the printed text
  };
  const Case cases[] = {
      {"memory sizes",
       [] {
         brenmoor::RamTelemetry ram;
         ram.set_total_mb(16384);
         ram.set_module_count(2);
         // This field is signed, unlike total_mb, and a negative 64-bit value is quoted in the
         // same way.
         ram.set_committed_mb(-7);
         return Json(ram);
       },
       {R"("totalMb":"16384")", R"("moduleCount":2)", R"("committedMb":"-7")"}},
      {"largest unsigned 64-bit value",
       [] {
         brenmoor::SmartAttribute attribute;
         // 2^64 - 1 has more digits than a double can hold exactly; as a string it keeps all
         // twenty.
         attribute.set_raw_value(std::numeric_limits<std::uint64_t>::max());
         return Json(attribute);
       },
       {R"("rawValue":"18446744073709551615")"}},
      {"negative thresholds",
       [] {
         brenmoor::StorageTelemetry drive;
         drive.set_temperature_warning_threshold(-5);
         // The underscore before 60c is dropped, but a digit has no upper case, so the name
         // becomes timeAbove60cMinutes with a small c.
         drive.set_time_above_60c_minutes(3);
         return Json(drive);
       },
       {R"("temperatureWarningThreshold":-5)", R"("timeAbove60cMinutes":3)"}},
      {"graphics adapter",
       [] {
         brenmoor::GpuTelemetry gpu;
         gpu.set_device_id("GPU0");
         gpu.set_vram_total_mb(8192);
         // The expected fragment shows that an element of a list prints its defaults too: the
         // empty fanId stands before rpm. The unset pcieGeneration prints as 0 in the same way.
         gpu.add_fan_speeds()->set_rpm(1200);
         return Json(gpu);
       },
       {R"("deviceId":"GPU0")", R"("vramTotalMb":"8192")", R"("pcieGeneration":0)",
        R"("fanSpeeds":[{"fanId":"","rpm":1200,)"}},
      {"health status by name",
       [] {
         brenmoor::HealthCheckResponse response;
         // An enum prints as its value name, not its number; the next case shows that the zero
         // value prints as UNKNOWN.
         response.set_status(brenmoor::HealthCheckResponse::SERVING);
         response.set_uptime_seconds(3600);
         return Json(response);
       },
       {R"("status":"SERVING")", R"("uptimeSeconds":"3600")"}},
      {"default health status", [] { return Json(brenmoor::HealthCheckResponse()); },
       {R"("status":"UNKNOWN")", R"("version":"")"}},
      {"decision record",
       [] {
         brenmoor::DecisionRecord record;
         record.set_first_detected_ms(1700000000123);
         // 0.75 is exact in binary, so the printed digits are not subject to rounding.
         record.set_confidence(0.75);
         record.add_reason_codes("cpu_high");
         return Json(record);
       },
       {R"("firstDetectedMs":"1700000000123")", R"("confidence":0.75)",
        R"("reasonCodes":["cpu_high"])"}},
      {"data sources",
       [] {
         brenmoor::TelemetrySnapshot snapshot;
         (*snapshot.mutable_data_sources())["CPU"] = "LHM";
         // A map prints as an object with its keys as member names, while the empty lists beside
         // it still print as [].
         return Json(snapshot);
       },
       {R"("dataSources":{"CPU":"LHM"})", R"("gpus":[])", R"("topProcesses":[])"}},
      {"empty process list", [] { return Json(brenmoor::GetNetworkProcessesResponse()); },
       {R"({"processes":[],"timestampMs":"0"})"}},
      {"empty inventory", [] { return Json(brenmoor::HardwareInventory()); },
       {R"({"components":[]})"}},
      {"inventory component",
       [] {
         // Map keys are data and stay as written: sensor_count keeps its underscore, while the
         // field component_type becomes componentType.
         brenmoor::HardwareComponent component;
         component.set_component_type("CPU");
         (*component.mutable_properties())["sensor_count"] = "28";
         return Json(component);
       },
       {R"("componentType":"CPU")", R"("properties":{"sensor_count":"28"})"}},
      {"whole-second timestamp",
       [] {
         brenmoor::HardwareInventory inventory;
         inventory.mutable_timestamp()->set_seconds(1704164645);  // 2024-01-02 03:04:05 UTC
         return Json(inventory);
       },
       {R"("timestamp":"2024-01-02T03:04:05Z")"}},
      {"half-second timestamp",
       [] {
         brenmoor::TelemetrySnapshot snapshot;
         snapshot.mutable_timestamp()->set_seconds(1704164645);
         // Fractions of a second print in groups of three digits, so half a second is .500 and a
         // whole second has no fraction.
         snapshot.mutable_timestamp()->set_nanos(500000000);
         return Json(snapshot);
       },
       {R"("timestamp":"2024-01-02T03:04:05.500Z")"}},
      {"non-finite doubles",
       [] {
         brenmoor::CpuTelemetry cpu;
         // JSON numbers have no spelling for infinity or NaN, so both come out as quoted words and
         // a reader must accept a string in these members.
         cpu.set_utilization_percent(std::numeric_limits<double>::infinity());
         cpu.set_temperature_celsius(std::nan(""));
         return Json(cpu);
       },
       {R"("utilizationPercent":"Infinity")", R"("temperatureCelsius":"NaN")"}},
      {"float battery readings",
       [] {
         brenmoor::BatteryInfo battery;
         // 87.5 is exact in a float, so it prints without a tail of extra digits.
         battery.set_charge_percent(87.5f);
         battery.set_time_remaining_minutes(-1);
         return Json(battery);
       },
       {R"("chargePercent":87.5)", R"("timeRemainingMinutes":-1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string json = c.print();
    for (const std::string& fragment : c.expected) {
      EXPECT_NE(json.find(fragment), std::string::npos) << fragment << " not in " << json;
    }
  }
}

// Presence decides whether a singular sub-message prints, not whether it holds anything other than
// defaults.
TEST(MessageJson, SubMessagesPrintOnlyWhenPresent) {
  brenmoor::TelemetrySnapshot snapshot;
  EXPECT_FALSE(Members(Json(snapshot)).fields().contains("cpu"));

  // Calling the mutable accessor is enough to make cpu present, even though nothing is set in it.
  snapshot.mutable_cpu();
  const Struct with_cpu = Members(Json(snapshot));
  // Fatal, because at() on a missing key would end the test program.
  ASSERT_TRUE(with_cpu.fields().contains("cpu"));
  // Refers into with_cpu, which is a named object for that reason; a reference into a temporary
  // Struct would dangle.
  const Struct& cpu = with_cpu.fields().at("cpu").struct_value();
  EXPECT_EQ(cpu.fields_size(), 16);
  EXPECT_EQ(cpu.fields().at("coreUsages").list_value().values_size(), 0);
  EXPECT_FALSE(cpu.fields().at("turboBoostEnabled").bool_value());
  EXPECT_FALSE(with_cpu.fields().contains("ram"));
  EXPECT_FALSE(with_cpu.fields().contains("motherboard"));

  brenmoor::FanControlCapabilities fan;
  EXPECT_FALSE(Members(Json(fan)).fields().contains("fanCurve"));
  // Adding the first point also creates the curve and makes it present.
  fan.mutable_fan_curve()->add_temperature_points(40);
  fan.mutable_fan_curve()->add_speed_points(30);
  const Struct with_curve = Members(Json(fan));
  ASSERT_TRUE(with_curve.fields().contains("fanCurve"));
  const Struct& curve = with_curve.fields().at("fanCurve").struct_value();
  EXPECT_EQ(curve.fields().at("temperaturePoints").list_value().values(0).number_value(), 40);
  EXPECT_EQ(curve.fields().at("speedPoints").list_value().values(0).number_value(), 30);
  // Inside a present sub-message the unset members print their defaults, as they do at the top
  // level.
  EXPECT_EQ(curve.fields().at("curveType").string_value(), "");

  brenmoor::MotherboardTelemetry board;
  board.mutable_rgb_status()->set_mode("Unknown");
  const Struct with_rgb = Members(Json(board));
  EXPECT_TRUE(with_rgb.fields().contains("rgbStatus"));
  EXPECT_FALSE(with_rgb.fields().contains("msiFeatures"));
}

// A refusal gives nullopt and a reason, and a later success with the same string clears that
// reason.
TEST(MessageJson, RefusedMessageGivesNoTextAndTheReason) {
  brenmoor::TelemetrySnapshot snapshot;
  // A valid member ahead of the bad timestamp in the printing: the result must still be nullopt,
  // not the part that could be printed.
  snapshot.mutable_cpu()->set_utilization_percent(5);
  // Far outside the years RFC 3339 can write.
  snapshot.mutable_timestamp()->set_seconds(-99999999999999);
  // Starts with old text to show that a failing call puts its own reason in place of it.
  std::string error = "stale";
  EXPECT_EQ(brenmoor::MessageToJson(snapshot, &error), std::nullopt);
  EXPECT_NE(error.find("Timestamp"), std::string::npos) << error;

  // The same call without a place for the reason is still safe.
  EXPECT_EQ(brenmoor::MessageToJson(snapshot), std::nullopt);

  // Setting zero keeps the timestamp present, so it prints as the epoch and is not left out.
  snapshot.mutable_timestamp()->set_seconds(0);
  const auto json = brenmoor::MessageToJson(snapshot, &error);
  ASSERT_TRUE(json.has_value());
  // The string still held the reason of the refused call, so success has to empty it.
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(json->front(), '{');
  EXPECT_NE(json->find(R"("timestamp":"1970-01-01T00:00:00Z")"), std::string::npos) << *json;
}

}  // namespace
