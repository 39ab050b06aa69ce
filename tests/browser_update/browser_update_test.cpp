/*
 * Checks the JSON that SSEBroadcaster sends to the browser, from single numbers up to a whole
 * pushed update. The tests follow the data's path: a snapshot and a view number become the sensors
 * object, BuildUpdate puts the view's process list behind it, PrepareProcessData asks a service
 * for that list, and BroadcastUpdate runs the chain and hands the text to a send callback. Sensor
 * texts pass through a strict parser before a test looks at them, so a case also fails when its
 * output is not valid JSON. Expected results are either literals here or files in the
 * browser_update test data folder.
 */
#include "Bridge/browser/browser-update/sse_broadcaster.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Bridge/browser/grpc-server/fake_hardware_source.h"
#include "Bridge/browser/grpc-server/fake_inventory_database.h"
#include "Platform/runtime/fake_runtime.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "tests/support/temp_folder.h"

namespace {

using brenmoor::utils::SSEBroadcaster;

// Both constants are used to show that a reading that is not finite cannot put a bare NaN or
// Infinity token into the output, which JSON does not allow.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string DataFile(const std::string& name) {
  return brenmoor::testing::ReadFile(brenmoor::testing::TestDataFolder() / "browser_update" / name);
}

// Reads a snapshot written in protobuf text format. The parse is checked with EXPECT because the
// ASSERT macros return without a value and so cannot be used in a function that returns one; after
// a bad parse the test goes on with whatever was read.
brenmoor::TelemetrySnapshot LoadSnapshot(const std::string& name) {
  brenmoor::TelemetrySnapshot snapshot;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(DataFile(name), &snapshot)) << name;
  return snapshot;
}

// The writer ends its text at the last brace, while a stored file may end in a newline, so line
// ends are cut from the expected text before the two are compared byte for byte.
std::string WithoutTrailingNewline(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// What a browser's JSON.parse needs: strict JSON, no NaN or Infinity tokens,
// no duplicate keys, and (since the writer puts no whitespace anywhere) not
// one raw byte below 0x20.
Json::Value ParseStrict(const std::string& text) {
  // This loop is stricter than JSON itself, which allows tabs and newlines between tokens. A
  // control byte found here is therefore either unescaped text or unexpected whitespace.
  for (std::size_t i = 0; i < text.size(); ++i) {
    EXPECT_GE(static_cast<unsigned char>(text[i]), 0x20) << "raw control byte at " << i << " in " << text;
  }
  Json::CharReaderBuilder builder;
  // Strict mode also rejects comments, text after the root value and a root that is neither object
  // nor array. It overwrites the builder's settings, so any change to a single setting has to come
  // after it.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["allowSpecialFloats"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << "\n" << text;
  return value;
}

// Returns the raw text and uses the parse just for the checks it makes. Tests of member order need
// the text, because a parsed Json::Value keeps its members sorted by name and loses the order they
// were written in.
std::string Sensors(int view, const brenmoor::TelemetrySnapshot& snapshot) {
  const std::string text = SSEBroadcaster::SnapshotToJson(view, snapshot);
  ParseStrict(text);
  return text;
}

// ---- the written form, view by view ----

TEST(SnapshotToJson, WritesEachViewsSectionsAndFieldsInOrder) {
  // One snapshot is rendered eight times and compared with view_0.json to view_7.json. The
  // comparison is on bytes, so a change to field order, number format or escaping in the writer
  // needs the same change in these files.
  const auto snapshot = LoadSnapshot("machine.textproto");
  // 7 stands for any number outside the seven views.
  for (int view = 0; view <= 7; ++view) {
    SCOPED_TRACE("view " + std::to_string(view));
    const std::string expected = WithoutTrailingNewline(DataFile("view_" + std::to_string(view) + ".json"));
    // Stops at a blank expectation file, so that the failure points at the test data and not at
    // the writer.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Sensors(view, snapshot), expected);
  }
}

TEST(SnapshotToJson, SectionsFollowTheView) {
  brenmoor::TelemetrySnapshot snapshot;
  // Two graphics cards and two adapters are added so that views which write just the first can be
  // told from views which list them all. The one drive has a colon in its id, which is what makes
  // storageDriveLetters appear in view 0.
  snapshot.mutable_cpu()->set_utilization_percent(1);
  snapshot.mutable_ram()->set_utilization_percent(2);
  snapshot.add_gpus()->set_device_id("gpu-a");
  snapshot.add_gpus()->set_device_id("gpu-b");
  snapshot.add_network_adapters()->set_adapter_id("eth0");
  snapshot.add_network_adapters()->set_adapter_id("eth1");
  snapshot.add_storage_devices()->set_device_id("C:");

  struct Case {
    int view;
    std::vector<std::string> members;
  };
  // The names are in alphabetical order because getMemberNames returns them sorted; the written
  // order is checked by the file comparison above. Views -1 and 42 show that an unknown number is
  // no error: it gives the adapter section alone.
  const Case cases[] = {
      {0, {"cpu", "gpus", "networkAdapters", "ram", "storageDriveLetters", "storageSummary"}},
      {1, {"cpu", "networkAdapters"}},
      {2, {"gpus", "networkAdapters"}},
      {3, {"networkAdapters", "ram"}},
      {4, {"networkAdapters"}},
      {5, {"networkAdapters", "storageDevices"}},
      {6, {"cpu", "networkAdapters"}},  // no motherboard message in this snapshot
      {-1, {"networkAdapters"}},
      {42, {"networkAdapters"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("view " + std::to_string(c.view));
    const auto value = ParseStrict(Sensors(c.view, snapshot));
    EXPECT_EQ(value.getMemberNames(), c.members);
    // View 4 lists both adapters, the other views write one. In the same way view 2 lists both
    // cards and the dashboard one.
    const unsigned adapters = c.view == 4 ? 2u : 1u;
    EXPECT_EQ(value["networkAdapters"].size(), adapters);
    if (value.isMember("gpus")) {
      EXPECT_EQ(value["gpus"].size(), c.view == 2 ? 2u : 1u);
    }
  }
}

TEST(SnapshotToJson, EmptySnapshotStillWritesCpuRamAndStorageSummary) {
  const brenmoor::TelemetrySnapshot empty;
  EXPECT_EQ(Sensors(0, empty),
            "{\"cpu\":{\"utilizationPercent\":0},\"ram\":{\"utilizationPercent\":0},\"storageSummary\":"
            "{\"totalCapacityGB\":0,\"totalUsedGB\":0,\"totalFreeGB\":0,\"avgTemp\":0,\"diskCount\":0,"
            "\"usagePercent\":0}}");
  // Lists without entries are left out with their key, so the disk and network views of an empty
  // snapshot have no members at all. A reader has to accept a missing key where it might expect an
  // empty array.
  EXPECT_EQ(Sensors(5, empty), "{}");
  EXPECT_EQ(Sensors(4, empty), "{}");
}

TEST(SnapshotToJson, MotherboardViewWritesEmptyVoltageListAndCounts) {
  brenmoor::TelemetrySnapshot snapshot;
  // Calling the mutable accessor is enough to mark the message as present, even with no field set.
  // Without it the section would be missing, as in the view 6 case of SectionsFollowTheView.
  snapshot.mutable_motherboard();
  EXPECT_EQ(Sensors(6, snapshot),
            "{\"cpu\":{\"utilizationPercent\":0},\"motherboard\":{\"enhancedFans\":[],\"systemFans\":[],"
            "\"voltageSensors\":[],\"voltageSensorsCount\":0,\"batteriesCount\":0,\"sensorsTotal\":0}}");
  // The dashboard leaves the sensor lists out but keeps the fans and counts.
  const std::string dashboard = Sensors(0, snapshot);
  // The searched text runs from systemFans straight to voltageSensorsCount, which proves the
  // sensor list is absent. The commas at both ends show that the section stands between other
  // members.
  EXPECT_NE(dashboard.find(",\"motherboard\":{\"enhancedFans\":[],\"systemFans\":[],"
                           "\"voltageSensorsCount\":0,\"batteriesCount\":0,\"sensorsTotal\":0},"),
            std::string::npos)
      << dashboard;
}

// ---- numbers ----

TEST(SnapshotToJson, NumbersUseSixSignificantDigitsAndNonFiniteBecomesZero) {
  struct Case {
    double value;
    const char* written;
  };
  // Exponent form starts below 0.0001 and at seven digits before the point: 123456 is written in
  // full, 1234567 becomes 1.23457e+06 and 0.00001 becomes 1e-05. Rounding to six digits can carry,
  // so 99.99999 is written as 100.
  const Case cases[] = {
      {1234567.0, "1.23457e+06"}, {0.5, "0.5"},   {3200.0, "3200"},     {45.5, "45.5"},
      {0.0001, "0.0001"},         {0.00001, "1e-05"}, {-2.25, "-2.25"}, {123456.0, "123456"},
      {99.99999, "100"},          {kNaN, "0"},    {kInf, "0"},          {-kInf, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    brenmoor::TelemetrySnapshot snapshot;
    snapshot.mutable_cpu()->set_utilization_percent(c.value);
    EXPECT_EQ(Sensors(1, snapshot), std::string("{\"cpu\":{\"utilizationPercent\":") + c.written + "}}");
  }
}

TEST(SnapshotToJson, ConditionsTreatNaNAndInfinityAsTheyCompare) {
  brenmoor::TelemetrySnapshot snapshot;
  auto* cpu = snapshot.mutable_cpu();
  cpu->set_utilization_percent(kNaN);
  cpu->set_temperature_celsius(kInf);  // > 0 holds: written, as 0
  cpu->set_frequency_ghz(kNaN);        // > 0 fails: left out
  cpu->set_power_watts(-kInf);         // > 0 fails
  // List entries have no condition on them: a bad value becomes 0 and keeps its place, so the 50
  // is still the third core. Dropping it would shift the cores that follow.
  cpu->add_core_usages(kNaN);
  cpu->add_core_usages(kInf);
  cpu->add_core_usages(50);
  EXPECT_EQ(Sensors(1, snapshot),
            "{\"cpu\":{\"utilizationPercent\":0,\"temperatureCelsius\":0,\"coreUsages\":[0,0,50]}}");

  // Voltage limits are tested with != 0 rather than > 0, which NaN and infinity both pass. Both
  // limits are therefore written, with the value 0.
  brenmoor::TelemetrySnapshot board;
  auto* sensor = board.mutable_motherboard()->add_voltage_sensors();
  sensor->set_voltage_volts(kNaN);
  sensor->set_min_voltage(kNaN);  // != 0 holds: written, as 0
  sensor->set_max_voltage(kInf);
  const auto value = ParseStrict(Sensors(6, board));
  const auto& written = value["motherboard"]["voltageSensors"][0];
  EXPECT_EQ(written.getMemberNames(), (std::vector<std::string>{"maxVoltage", "minVoltage", "voltageVolts"}));
  EXPECT_EQ(written["minVoltage"].asDouble(), 0.0);
  EXPECT_EQ(written["maxVoltage"].asDouble(), 0.0);
}

TEST(SnapshotToJson, UnreadableGraphicsMemoryIsZeroNotEighteenQuintillion) {
  struct Case {
    std::uint64_t vram_usage_mb;
    const char* member;  // nullptr: not written
  };
  // As an unsigned value -5 is 18446744073709551611, so a small negative number arrives as a huge
  // one. Zero is treated like these and gives no member, while 12345678 is still accepted as a
  // real amount.
  const Case cases[] = {
      {std::numeric_limits<std::uint64_t>::max(), nullptr},  // -1 widened: not available
      {static_cast<std::uint64_t>(-5), nullptr},
      {0, nullptr},
      {4096, "\"vramUsageMb\":4096"},
      {12345678, "\"vramUsageMb\":1.23457e+07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vram_usage_mb);
    brenmoor::TelemetrySnapshot snapshot;
    auto* gpu = snapshot.add_gpus();
    gpu->set_device_id("GPU0");
    gpu->set_vram_usage_mb(c.vram_usage_mb);
    for (const int view : {0, 2}) {
      const std::string text = Sensors(view, snapshot);
      // Either widened negative would be written as 1.84467e+19 with six digits, which is why this
      // exponent is searched for.
      EXPECT_EQ(text.find("e+19"), std::string::npos) << text;
      if (c.member) {
        EXPECT_NE(text.find(c.member), std::string::npos) << text;
      } else {
        EXPECT_EQ(text.find("vramUsageMb"), std::string::npos) << text;
      }
    }
  }
}

// ---- texts ----

TEST(SnapshotToJson, TextsEscapeQuotesBackslashesAndEveryControlByte) {
  struct Case {
    std::string raw;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\drive", "\"C:\\\\drive\""},
      {"a\tb\nc\rd", "\"a\\tb\\nc\\rd\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001F\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    brenmoor::TelemetrySnapshot snapshot;
    snapshot.add_network_adapters()->set_adapter_id(c.raw);
    const std::string text = Sensors(4, snapshot);
    // The full text is compared, which also fixes that the three rates are written when they are 0
    // while other unset adapter fields are left out.
    EXPECT_EQ(text, "{\"networkAdapters\":[{\"adapterId\":" + c.written +
                        ",\"throughputMbps\":0,\"uploadMbps\":0,\"downloadMbps\":0}]}");
    // Reading the text back must give the original bytes, so an escape that is valid JSON but
    // stands for another character fails here.
    EXPECT_EQ(ParseStrict(text)["networkAdapters"][0]["adapterId"].asString(), c.raw);
  }
}

TEST(SnapshotToJson, EveryTextFieldOfTheDiskViewIsEscaped) {
  // A drive model read from the device can hold anything.
  brenmoor::TelemetrySnapshot snapshot;
  auto* device = snapshot.add_storage_devices();
  // The three fields hold different kinds of trouble: a quote, a backslash and a control byte
  // here, then a newline, then an escape character. One field written without escaping makes the
  // strict parse fail.
  device->set_device_id("\"\\\x02");
  device->set_model("line\nbreak");
  device->set_smart_status("\x1b[31mBAD");
  const auto value = ParseStrict(Sensors(5, snapshot));
  EXPECT_EQ(value["storageDevices"][0]["deviceId"].asString(), "\"\\\x02");
  EXPECT_EQ(value["storageDevices"][0]["model"].asString(), "line\nbreak");
  EXPECT_EQ(value["storageDevices"][0]["smartStatus"].asString(), "\x1b[31mBAD");
}

// ---- memory modules ----

TEST(SnapshotToJson, ModuleCapacityComesFromTheTextOrTheByteCount) {
  struct Case {
    std::string capacity;
    std::uint64_t bytes;
    const char* written;  // nullptr: no member
  };
  // The byte count is divided by 1024 cubed and rounded to the nearest whole number: 1073741823 is
  // one byte short of 1 GiB and gives 1 GB, while 500000000 is about 0.47 and gives 0 GB. A
  // capacity text wins over the byte count, and a count of 0 with no text counts as unknown.
  const Case cases[] = {
      {"", 8589934592ULL, "8 GB"},
      {"", 17179869184ULL, "16 GB"},
      {"", 1610612736ULL, "2 GB"},  // 1.5 GiB rounds up
      {"", 1073741823ULL, "1 GB"},
      {"", 500000000ULL, "0 GB"},
      {"32 GB", 8589934592ULL, "32 GB"},
      {"", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    brenmoor::TelemetrySnapshot snapshot;
    auto* module = snapshot.mutable_ram()->add_modules();
    module->set_capacity(c.capacity);
    module->set_capacity_bytes(c.bytes);
    const auto value = ParseStrict(Sensors(3, snapshot));
    const auto& written = value["ram"]["modules"][0];
    if (c.written) {
      EXPECT_EQ(written["capacity"].asString(), c.written);
    } else {
      // A module about which nothing is known still gets an empty object, so the array keeps its
      // length and order.
      EXPECT_EQ(written, Json::Value(Json::objectValue));
    }
  }
}

// ---- dashboard storage ----

TEST(SnapshotToJson, StorageSummaryTakesTheLeadingNumberOfEachValue) {
  struct Case {
    std::string value;
    std::int64_t avg_temp;
  };
  // Reading stops at the first character that does not fit, so 41.7 gives 41 without rounding and
  // -3C gives -3. Text without a leading number gives 0, and so does a number too large for 64
  // bits, which is not cut to the largest value.
  const Case cases[] = {
      {"41.7", 41},  {" 38", 38}, {"+7", 7},   {"-3C", -3}, {"abc", 0},
      {"", 0},       {"+-4", 0},  {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    brenmoor::TelemetrySnapshot snapshot;
    (*snapshot.mutable_data_sources())["storage_avg_temp"] = c.value;
    const auto value = ParseStrict(Sensors(0, snapshot));
    EXPECT_EQ(value["storageSummary"]["avgTemp"].asInt64(), c.avg_temp);
    // The parsed number does not replace the source text: the same entry also appears unchanged
    // under dataSources, even when it is empty or is not a number.
    EXPECT_EQ(value["dataSources"]["storage_avg_temp"].asString(), c.value);
  }

  struct PercentCase {
    std::string value;
    const char* written;
  };
  // Here the fraction is kept and a percent sign after it is ignored. 1e999 is too large for a
  // double, and nan and inf are not finite, so these become 0 like text without a number.
  const PercentCase percents[] = {{"42.96", "42.96"}, {"55.25%", "55.25"}, {"x1", "0"}, {"1e999", "0"},
                                  {"nan", "0"},       {"inf", "0"}};
  for (const auto& c : percents) {
    SCOPED_TRACE(c.value);
    brenmoor::TelemetrySnapshot snapshot;
    (*snapshot.mutable_data_sources())["storage_usage_percent"] = c.value;
    const std::string text = Sensors(0, snapshot);
    // The closing brace belongs to the search: it fixes usagePercent as the last member of the
    // summary and keeps an expected 0 from matching the start of a longer number such as 0.5.
    EXPECT_NE(text.find(std::string("\"usagePercent\":") + c.written + "}"), std::string::npos) << text;
  }
}

TEST(SnapshotToJson, DataSourcesListOnlyStorageKeys) {
  brenmoor::TelemetrySnapshot snapshot;
  // Keys must begin with storage_, underscore included and in lower case. These three miss it in
  // different ways, and with no match the whole dataSources member is left out.
  auto& sources = *snapshot.mutable_data_sources();
  sources["CPU"] = "LHM";
  sources["storage"] = "too short";
  sources["Storage_x"] = "wrong case";
  EXPECT_EQ(ParseStrict(Sensors(0, snapshot)).isMember("dataSources"), false);

  // The earlier entries stay in the map, so the second rendering also shows them being filtered
  // out next to keys that match. The prefix alone is enough, and a newline in a key is escaped and
  // read back intact.
  sources["storage_"] = "bare prefix";
  sources["storage_smart\n"] = "odd key";
  const auto value = ParseStrict(Sensors(0, snapshot));
  EXPECT_EQ(value["dataSources"].getMemberNames(), (std::vector<std::string>{"storage_", "storage_smart\n"}));
}

// Readings the sensor service has not renewed reach the browser with their
// age in every view, whatever else the view shows; fresh ones add nothing.
TEST(SnapshotToJson, EveryViewSaysWhenTheSensorReadingsAreOld) {
  const auto fresh = LoadSnapshot("machine.textproto");
  // This is a separate copy, so the entry added to it does not reach the fresh snapshot, and the
  // two differ in that entry alone.
  auto old = fresh;
  (*old.mutable_data_sources())["Sensors"] = "LibreHardwareMonitor not answering; last readings 12 s old";
  for (int view = 0; view <= 7; ++view) {
    SCOPED_TRACE("view " + std::to_string(view));
    EXPECT_EQ(ParseStrict(Sensors(view, old))["sensorStatus"].asString(),
              "LibreHardwareMonitor not answering; last readings 12 s old");
    EXPECT_FALSE(ParseStrict(Sensors(view, fresh)).isMember("sensorStatus"));
  }
}

TEST(SnapshotToJson, DriveLettersAreTheIdsWithAColon) {
  brenmoor::TelemetrySnapshot snapshot;
  // The ids are mixed on purpose: those without a colon are skipped and the others keep their
  // order in the snapshot.
  for (const char* id : {"C:", "PhysicalDrive0", "D:", "nvme0n1"}) snapshot.add_storage_devices()->set_device_id(id);
  const auto value = ParseStrict(Sensors(0, snapshot));
  ASSERT_EQ(value["storageDriveLetters"].size(), 2u);
  EXPECT_EQ(value["storageDriveLetters"][0].asString(), "C:");
  EXPECT_EQ(value["storageDriveLetters"][1].asString(), "D:");
}

// ---- the update object ----

brenmoor::ProcessMetrics Process(std::uint32_t pid, const std::string& name) {
  // The values are fixed and just pid and name vary, so a test can tell by the name which list an
  // entry came from. Fields not set here, such as the GPU engine, show how defaults are written.
  brenmoor::ProcessMetrics process;
  process.set_pid(pid);
  process.set_name(name);
  process.set_cpu_percent(12.5);
  process.set_memory_mb(300);
  return process;
}

TEST(BuildUpdate, AddsOnlyTheActiveViewsProcessList) {
  // All four lists are filled for each case, so the view number alone decides which one appears. A
  // wrong choice shows up as a wrong member or a wrong process name.
  brenmoor::TelemetrySnapshot snapshot;
  snapshot.mutable_cpu()->set_utilization_percent(5);
  brenmoor::GetCpuProcessesResponse cpu;
  brenmoor::GetMemoryProcessesResponse memory;
  brenmoor::GetGpuProcessesResponse gpu;
  brenmoor::GetNetworkProcessesResponse network;
  *cpu.add_processes() = Process(10, "cpu-hog");
  cpu.set_timestamp_ms(1700000000123ULL);
  *memory.add_processes() = Process(11, "mem-hog");
  *gpu.add_processes() = Process(12, "gpu-hog");
  *network.add_processes() = Process(13, "net-hog");

  struct Case {
    int view;
    std::vector<std::string> members;
    const char* process_name;
  };
  const Case cases[] = {
      {0, {"sensors"}, nullptr},
      {1, {"cpuProcesses", "sensors"}, "cpu-hog"},
      {2, {"gpuProcesses", "sensors"}, "gpu-hog"},
      {3, {"memoryProcesses", "sensors"}, "mem-hog"},
      {4, {"networkProcesses", "sensors"}, "net-hog"},
      {5, {"sensors"}, nullptr},
      {6, {"sensors"}, nullptr},
      {9, {"sensors"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("view " + std::to_string(c.view));
    const std::string text = SSEBroadcaster::BuildUpdate(c.view, snapshot, cpu, memory, gpu, network);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // sensors comes first, with the same bytes that SnapshotToJson gives on its own.
    EXPECT_EQ(text.rfind("{\"sensors\":" + SSEBroadcaster::SnapshotToJson(c.view, snapshot), 0), 0u) << text;
    const auto value = ParseStrict(text);
    EXPECT_EQ(value.getMemberNames(), c.members);
    if (c.process_name) {
      // The member names are sorted, and each of the four process list names comes before sensors,
      // so the first one is the list.
      const auto& list = value[c.members[0]];
      EXPECT_EQ(list["processes"][0]["name"].asString(), c.process_name);
      // Every field printed, 64-bit counts as strings.
      EXPECT_EQ(list["processes"][0]["memoryMb"].asString(), "300");
      // Process does not set this field, so its presence proves that defaults are written in
      // process entries, unlike many sensor fields, which are left out when they are 0.
      EXPECT_TRUE(list["processes"][0].isMember("gpuEngine"));
      EXPECT_TRUE(list["timestampMs"].isString());
    }
  }
  const auto with_cpu = ParseStrict(SSEBroadcaster::BuildUpdate(1, snapshot, cpu, memory, gpu, network));
  EXPECT_EQ(with_cpu["cpuProcesses"]["timestampMs"].asString(), "1700000000123");
}

TEST(BuildUpdate, EmptyProcessListStillCarriesItsMembers) {
  const brenmoor::TelemetrySnapshot snapshot;
  // An empty list keeps its key here, while the empty sensors object shows that empty sensor lists
  // lose theirs.
  const std::string text = SSEBroadcaster::BuildUpdate(4, snapshot, {}, {}, {}, {});
  EXPECT_EQ(text, "{\"sensors\":{},\"networkProcesses\":{\"processes\":[],\"timestampMs\":\"0\"}}");
}

TEST(BuildUpdate, ProcessNamesWithControlBytesStayValidJson) {
  const brenmoor::TelemetrySnapshot snapshot;
  brenmoor::GetCpuProcessesResponse cpu;
  *cpu.add_processes() = Process(1, "tab\there\x01");
  // The NaN must not come out as a bare token, or the strict parse on the next line fails.
  cpu.mutable_processes(0)->set_gpu_percent(kNaN);
  const auto value = ParseStrict(SSEBroadcaster::BuildUpdate(1, snapshot, cpu, {}, {}, {}));
  EXPECT_EQ(value["cpuProcesses"]["processes"][0]["name"].asString(), "tab\there\x01");
}

// ---- fetching the process list and pushing ----

// Stands for the telemetry service: records which handler ran and with what
// limit, and answers `count` processes.
struct RecordingService {
  // Calls are kept in order, each with the handler's short name and the limit it was asked for.
  std::vector<std::pair<std::string, unsigned>> calls;
  int count = 3;
  bool fail = false;

  // One template serves all four handlers because each response type has an add_processes that
  // returns a ProcessMetrics. The limit is recorded but not applied, so the number of entries is
  // set by count alone.
  template <typename Response>
  grpc::Status Answer(const char* kind, unsigned limit, Response* response) {
    // The call is recorded before the possible throw, so a failed fetch leaves a trace too.
    calls.emplace_back(kind, limit);
    if (fail) throw std::runtime_error("process table unreadable");
    for (int i = 0; i < count; ++i) *response->add_processes() = Process(100 + i, std::string(kind) + "-p");
    return grpc::Status::OK;
  }
  grpc::Status GetCpuProcesses(grpc::ServerContext*, const brenmoor::GetCpuProcessesRequest* r,
                               brenmoor::GetCpuProcessesResponse* out) {
    return Answer("cpu", r->limit(), out);
  }
  grpc::Status GetGpuProcesses(grpc::ServerContext*, const brenmoor::GetGpuProcessesRequest* r,
                               brenmoor::GetGpuProcessesResponse* out) {
    return Answer("gpu", r->limit(), out);
  }
  grpc::Status GetMemoryProcesses(grpc::ServerContext*, const brenmoor::GetMemoryProcessesRequest* r,
                                  brenmoor::GetMemoryProcessesResponse* out) {
    return Answer("memory", r->limit(), out);
  }
  grpc::Status GetNetworkProcesses(grpc::ServerContext*, const brenmoor::GetNetworkProcessesRequest* r,
                                   brenmoor::GetNetworkProcessesResponse* out) {
    return Answer("network", r->limit(), out);
  }
};

TEST(PrepareProcessData, FetchesTheViewsListWithItsLimit) {
  struct Case {
    int view;
    const char* kind;  // nullptr: nothing fetched
    unsigned limit;
  };
  // The limits differ by view: 80 for processor, 40 for graphics and memory, 10 for network. These
  // numbers are the contract with the page, and FetchesFromTheTelemetryService below depends on
  // the 80.
  const Case cases[] = {{0, nullptr, 0},     {1, "cpu", 80},    {2, "gpu", 40},      {3, "memory", 40},
                        {4, "network", 10},  {5, nullptr, 0},   {6, nullptr, 0},     {-1, nullptr, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("view " + std::to_string(c.view));
    RecordingService service;
    brenmoor::GetCpuProcessesResponse cpu;
    brenmoor::GetMemoryProcessesResponse memory;
    brenmoor::GetGpuProcessesResponse gpu;
    brenmoor::GetNetworkProcessesResponse network;
    SSEBroadcaster::PrepareProcessData(&service, c.view, &cpu, &memory, &gpu, &network);
    // The sum covers all four responses, so it would exceed the service's 3 entries if a second
    // list were filled as well.
    const int filled = cpu.processes_size() + memory.processes_size() + gpu.processes_size() +
                       network.processes_size();
    if (c.kind) {
      // This has to stop the test on failure, because the next lines read the first element of the
      // vector.
      ASSERT_EQ(service.calls.size(), 1u);
      EXPECT_EQ(service.calls[0].first, c.kind);
      EXPECT_EQ(service.calls[0].second, c.limit);
      EXPECT_EQ(filled, service.count);
    } else {
      EXPECT_TRUE(service.calls.empty());
      EXPECT_EQ(filled, 0);
    }
  }
  brenmoor::GetCpuProcessesResponse cpu;
  // A null service means that nothing is fetched and the responses stay untouched. The template
  // argument is spelled out because the service type cannot be deduced from nullptr.
  SSEBroadcaster::PrepareProcessData<RecordingService>(nullptr, 1, &cpu, nullptr, nullptr, nullptr);
  EXPECT_EQ(cpu.processes_size(), 0);
}

TEST(BroadcastUpdate, SendsOneUpdateOrNothingAndNeverThrows) {
  brenmoor::TelemetrySnapshot snapshot;
  snapshot.mutable_cpu()->set_utilization_percent(kNaN);
  std::vector<std::string> sent;
  const auto send = [&sent](const std::string& json) { sent.push_back(json); };

  RecordingService service;
  SSEBroadcaster::BroadcastUpdate(3, snapshot, &service, send);
  ASSERT_EQ(sent.size(), 1u);
  const auto value = ParseStrict(sent[0]);
  EXPECT_EQ(value["memoryProcesses"]["processes"].size(), 3u);
  EXPECT_EQ(value["sensors"]["ram"]["utilizationPercent"].asDouble(), 0.0);

  sent.clear();
  // Without a service nothing is sent, not even for view 0, which needs no process list.
  SSEBroadcaster::BroadcastUpdate<RecordingService>(0, snapshot, nullptr, send);
  EXPECT_TRUE(sent.empty());

  RecordingService failing;
  failing.fail = true;
  // An error while fetching drops the whole update: the exception stays inside BroadcastUpdate and
  // no update with sensors alone is sent in its place.
  EXPECT_NO_THROW(SSEBroadcaster::BroadcastUpdate(1, snapshot, &failing, send));
  EXPECT_TRUE(sent.empty());

  // An exception from the callback is held back in the same way, so a caller that broadcasts
  // repeatedly is not ended by one failed send.
  EXPECT_NO_THROW(SSEBroadcaster::BroadcastUpdate(
      0, snapshot, &service, [](const std::string&) { throw std::runtime_error("client list gone"); }));
}

// The real telemetry service answers through the same handlers.
TEST(BroadcastUpdate, FetchesFromTheTelemetryService) {
  // The factory below sets this pointer while the service receives the unique_ptr and with it the
  // ownership. It must therefore not be deleted here, and it can be used only once the factory has
  // run and while the service keeps the source.
  brenmoor::service::FakeHardwareSource* source = nullptr;
  brenmoor::service::TelemetryServiceOptions options;
  options.runtime = std::make_shared<brenmoor::platform::FakeRuntime>();
  options.database = std::make_shared<brenmoor::service::FakeInventoryDatabase>();
  options.read_config = [] { return Brenmoor::ConfigSnapshot{}; };
  options.read_os_version = [] { return brenmoor::service::OsVersion{"Debian", "6.1", "x64"}; };
  brenmoor::service::HardwareMonitorServiceImpl service(
      [&source] {
        auto fake = std::make_unique<brenmoor::service::FakeHardwareSource>();
        source = fake.get();
        return fake;
      },
      options);
  // A hundred processes are more than the limit of 80 for view 1, so the cut can be seen in the
  // result.
  std::vector<brenmoor::hardware::ProcessInfo> processes(100);
  for (std::size_t i = 0; i < processes.size(); ++i) {
    processes[i].pid = static_cast<std::uint32_t>(1000 + i);
    processes[i].name = "worker" + std::to_string(i);
  }
  source->SetProcesses(0, processes);

  std::string sent;
  SSEBroadcaster::BroadcastUpdate(1, brenmoor::TelemetrySnapshot{}, &service,
                                  [&sent](const std::string& json) { sent = json; });
  const auto value = ParseStrict(sent);
  // The real handler applies the limit it is given, unlike RecordingService: 80 of the 100 remain,
  // with worker0 still first.
  EXPECT_EQ(value["cpuProcesses"]["processes"].size(), 80u);
  EXPECT_EQ(value["cpuProcesses"]["processes"][0]["name"].asString(), "worker0");
}

}  // namespace
