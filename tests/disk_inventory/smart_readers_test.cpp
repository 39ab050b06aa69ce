#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Core/hardware-monitoring/storage/cdi_smart_reader.h"
#include "Core/hardware-monitoring/storage/smart_data_provider.h"
#include "tests/disk_inventory/smart_fixture.h"

namespace brenmoor::hardware {
namespace {

// A parse error is recorded as a test failure but does not stop the test, so the caller still gets
// a value, possibly an incomplete one.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

// Reads the answer from the test data folder itself, not from the copy a SmartFixture makes, so
// these parser tests need neither a fixture nor a program run.
Json::Value Fixture(const char* name) {
  return Parse(brenmoor::testing::ReadFile(brenmoor::testing::TestDataFolder() / "smart" / "answers" / name));
}

TEST(SmartctlJsonTest, ReadsAnNvmeAnswer) {
  const DriveSmartInfo info = SmartDataProvider::ParseSmartctlJson(Fixture("nvme0n1.json"));
  EXPECT_TRUE(info.is_nvme);
  EXPECT_TRUE(info.smart_available);
  EXPECT_TRUE(info.smart_passed);
  EXPECT_TRUE(info.smart_health_known);
  EXPECT_EQ(info.device, "/dev/nvme0n1");
  EXPECT_EQ(info.model, "Fixture NVMe 1TB");
  EXPECT_EQ(info.temperature_celsius, 41);
  EXPECT_EQ(info.available_spare_threshold, 10);
  EXPECT_EQ(info.percentage_used, 3);
  EXPECT_EQ(info.data_units_read, 123456u);
  EXPECT_EQ(info.power_on_hours, 900u);
  EXPECT_EQ(info.unsafe_shutdowns, 7u);
  EXPECT_EQ(info.warning_temp_time, 2u);
  EXPECT_EQ(info.capacity_bytes, 1000204886016u);
  // 2000 units over 500 host writes: a factor of 4000 is no estimate.
  EXPECT_EQ(info.write_amplification, 0.0);
}

// smartctl's messages are objects; a failing disk's answer (exit status 24:
// bits 3 and 4) is read, and bit 3 marks it failed.
TEST(SmartctlJsonTest, ReadsAFailingAtaAnswer) {
  const DriveSmartInfo info = SmartDataProvider::ParseSmartctlJson(Fixture("sda.json"));
  EXPECT_FALSE(info.is_nvme);
  EXPECT_TRUE(info.smart_available);
  EXPECT_FALSE(info.smart_passed);
  EXPECT_TRUE(info.smart_health_known);
  EXPECT_EQ(info.model_family, "Fixture Family");
  EXPECT_EQ(info.form_factor, "3.5 inches");
  EXPECT_EQ(info.rotation_rate_rpm, 7200);
  EXPECT_EQ(info.reallocated_sectors, 2000u);
  EXPECT_EQ(info.pending_sectors, 12u);
  EXPECT_EQ(info.crc_error_count, 7u);
  EXPECT_EQ(info.power_on_hours, 12345u);  // power_on_time replaces attribute 9
  EXPECT_EQ(info.temperature_celsius, 35);
  EXPECT_EQ(info.temperature_lifetime_min, 30);
  EXPECT_EQ(info.temperature_lifetime_max, 45);
  // Stops the test here when the count differs, because the lines below index up to element 5.
  ASSERT_EQ(info.attributes.size(), 6u);
  EXPECT_EQ(info.attributes[0].status, "Critical");
  EXPECT_EQ(info.attributes[1].status, "OK");
  // 4294967301 is 2^32 + 5: a raw value cut to 32 bits would come out as 5.
  EXPECT_EQ(info.attributes[1].raw_value, 4294967301u);
  EXPECT_EQ(info.attributes[4].status, "Warning");
  EXPECT_EQ(info.attributes[5].status, "Unknown");  // no when_failed member
}

// JsonCpp throws when an array or a text is asked for a member by name and when a number does not
// fit the integer type it is read as. The documents put such values where the parser expects
// objects, counts and texts.
TEST(SmartctlJsonTest, OddShapesNeverThrow) {
  const char* documents[] = {
      R"([1, 2])",
      R"("text")",
      R"({"smartctl": {"messages": [{"string": "SMART support is: Available"}, 7, null, ["x"], {"severity": "x"}]}})",
      R"({"device": [], "temperature": "hot", "power_on_time": {"hours": -5}, "rotation_rate": 1e30,
          "ata_smart_attributes": {"table": [{"id": "x", "raw": {"value": -1}}, 5]},
          "smartctl": {"exit_status": "bad"}, "user_capacity": {"bytes": 1.5e300}})",
      R"({"device": {"protocol": "NVMe"}, "nvme_smart_health_information_log": {"data_units_written": 2000,
          "host_writes": 999, "critical_warning": {"a": 1}}})",
  };
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    EXPECT_NO_THROW(SmartDataProvider::ParseSmartctlJson(Parse(text)));
  }
  // The one usable message is enough to report SMART as available, although a number, a null, an
  // array and an object without a text follow it in the list.
  EXPECT_TRUE(SmartDataProvider::ParseSmartctlJson(Parse(documents[2])).smart_available);
  EXPECT_TRUE(SmartDataProvider::ParseSmartctlJson(Parse(documents[0])).device.empty());
}

// Host writes of 1..999 divided as whole numbers would divide by zero.
TEST(SmartctlJsonTest, WriteAmplificationInFloatingPoint) {
  struct Case {
    int host_writes;
    double expected;
  };
  // The factor is units * 1000 / host writes: 2000 * 1000 / 100000 = 20 and 2000 * 1000 / 40000 =
  // 50. For 500 host writes it would be 4000, which is dropped to 0. In whole numbers 500 / 1000
  // is 0, hence the division by zero.
  for (const Case& c : {Case{100000, 20.0}, Case{500, 0.0}, Case{40000, 50.0}}) {
    Json::Value document = Parse(R"({"device": {"protocol": "NVMe"}})");
    document["nvme_smart_health_information_log"]["data_units_written"] = 2000;
    document["nvme_smart_health_information_log"]["host_writes"] = c.host_writes;
    EXPECT_DOUBLE_EQ(SmartDataProvider::ParseSmartctlJson(document).write_amplification, c.expected) << c.host_writes;
  }
}

// Only bits 0 and 1 (command line, device open) make a run fail; any other
// status, a failing disk's included, is an answer.
TEST(SmartctlRunnerTest, ExitStatusRule) {
  testing::SmartFixture fixture;
  SmartDataProvider provider(fixture.Sources());
  ASSERT_TRUE(provider.smartctl_available);
  struct Case {
    int status;
    bool success;
  };
  // A run fails when status & 3 is not 0. So 36 (32 + 4) and 100 (64 + 32 + 4) succeed, while 10
  // (8 + 2) fails because bit 1 is set beside bit 3.
  for (const Case& c : {Case{0, true}, Case{4, true}, Case{8, true}, Case{16, true}, Case{24, true}, Case{36, true},
                        Case{100, true}, Case{1, false}, Case{2, false}, Case{3, false}, Case{10, false}}) {
    // Each round overwrites the answer of the same device, so the runs differ in nothing but the
    // status, which stands both in the JSON and in the exit code.
    fixture.Answer("sdx", R"({"smartctl": {"exit_status": )" + std::to_string(c.status) + "}}", c.status);
    const SmartctlResult result = provider.RunSmartctl({"-a", "-j", "/dev/sdx"});
    EXPECT_EQ(result.success, c.success) << c.status;
    if (!c.success) {
      // The message carries the whole status, not just the bits that made the run fail: 10 is
      // reported as 10, not as 2.
      EXPECT_EQ(result.error, "smartctl returned error status: " + std::to_string(c.status));
    }
  }
}

TEST(SmartctlRunnerTest, TextAndEmptyOutput) {
  testing::SmartFixture fixture;
  SmartDataProvider provider(fixture.Sources());
  fixture.Answer("sdt", "plain text\n", 0);
  const SmartctlResult text = provider.RunSmartctl({"-a", "/dev/sdt"});
  EXPECT_TRUE(text.success);
  // Output that is not JSON still counts as a success when the exit status is 0; the text is then
  // wrapped in a document under raw_output, line break included.
  EXPECT_EQ(text.document["raw_output"].asString(), "plain text\n");
  fixture.Answer("sdt", "plain text\n", 1);
  // For plain text with a failing status the error speaks of the format, not of the status as it
  // does for a JSON answer.
  EXPECT_EQ(provider.RunSmartctl({"-a", "/dev/sdt"}).error, "Output is not JSON format");
  fixture.Answer("sdt", "", 0);
  EXPECT_EQ(provider.RunSmartctl({"-a", "/dev/sdt"}).error, "Output is not JSON format");
  // Leading blanks and line breaks are skipped before the output is judged, so the brace sends
  // this text to the JSON parser. The wording after the prefix is the parser's, so the check
  // covers the start of the message alone.
  fixture.Answer("sdt", " \r\n{broken", 0);
  EXPECT_EQ(provider.RunSmartctl({"-a", "/dev/sdt"}).error.rfind("Failed to parse JSON: ", 0), 0u);
}

TEST(SmartctlRunnerTest, NoSmartctlFound) {
  testing::SmartFixture fixture;
  SmartSources sources = fixture.Sources();
  // A folder that exists but holds answers instead of the program, so the search itself has to
  // come up empty.
  sources.search_path = (fixture.tools() / "answers").string();
  SmartDataProvider provider(sources);
  EXPECT_FALSE(provider.smartctl_available);
  EXPECT_EQ(provider.last_error, "No working smartctl.exe found (tried both 64-bit and 32-bit versions)");
  EXPECT_EQ(provider.RunSmartctl({"-a"}).error.empty(), false);
}

// A drive is asked under its own device node only: no guessed names, no
// Windows device names; an unreadable one costs its two tries.
TEST(SmartDataProviderTest, AsksTheDrivesOwnDeviceNode) {
  testing::SmartFixture fixture;
  SmartDataProvider provider(fixture.Sources());
  // The lower-case letter is accepted, and the result carries the name as the caller wrote it, not
  // the device node that was asked.
  const DriveSmartInfo c = provider.ReadDriveSmart("c:");
  EXPECT_EQ(c.device, "c:");
  EXPECT_EQ(c.model, "Fixture NVMe 1TB");
  EXPECT_TRUE(c.smart_passed);

  const DriveSmartInfo d = provider.ReadDriveSmart("D:");
  EXPECT_EQ(d.device, "D:");
  EXPECT_TRUE(d.smart_available);
  EXPECT_FALSE(d.smart_passed);

  EXPECT_EQ(provider.ReadDriveSmart("Q:").device, "Q:");  // no such drive: no run

  // One scan, then a single run for each drive that exists. The failing disk behind D: gets no
  // second try, since its non-zero exit status still is an answer.
  EXPECT_EQ(fixture.Calls(), (std::vector<std::string>{"--scan --json", "-a -j /dev/nvme0n1", "-a -j /dev/sda"}));

  const DriveSmartInfo unreadable = provider.QuerySmartctl("/dev/sdb");
  EXPECT_EQ(unreadable.device, "/dev/sdb");
  EXPECT_FALSE(unreadable.smart_available);
  // The three runs so far plus two tries for /dev/sdb.
  EXPECT_EQ(fixture.Calls().size(), 5u);
}

// A device node smartctl refuses as a command it cannot take (a virtual
// disk of no type it knows: exit status 1) is asked again only when the
// program was replaced or an hour has passed; a device that could not be
// opened (exit status 2) is asked every time.
TEST(SmartDataProviderTest, RefusedDeviceIsAskedAgainOnlyForANewProgramOrAfterAnHour) {
  testing::SmartFixture fixture;
  SmartDataProvider provider(fixture.Sources());
  ASSERT_TRUE(provider.smartctl_available);
  fixture.Answer("vda",
                 R"({"smartctl":{"exit_status":1,"messages":[{"string":"/dev/vda: Unable to detect device type",)"
                 R"("severity":"error"}]},"local_time":{"time_t":1}})",
                 1);
  // Counts logged command lines that end in the node. The space in front makes the node a whole
  // argument, and the scan, which names no node, is left out.
  const auto runs_for = [&fixture](const std::string& node) {
    std::size_t count = 0;
    for (const std::string& call : fixture.Calls()) count += call.ends_with(" " + node) ? 1 : 0;
    return count;
  };
  const auto expect_nothing = [](const DriveSmartInfo& info) {
    EXPECT_EQ(info.device, "/dev/vda");
    EXPECT_EQ(info.model, "");
    EXPECT_FALSE(info.smart_available);
    EXPECT_FALSE(info.is_nvme);
  };

  expect_nothing(provider.QuerySmartctl("/dev/vda"));  // -a, then -i
  EXPECT_EQ(runs_for("/dev/vda"), 2u);
  expect_nothing(provider.QuerySmartctl("/dev/vda"));
  fixture.runtime->Advance(std::chrono::minutes(59));
  expect_nothing(provider.QuerySmartctl("/dev/vda"));
  EXPECT_EQ(runs_for("/dev/vda"), 2u);

  // This brings the clock to exactly 60 minutes after the refusal, which is already enough: two
  // more runs make four. The new refusal starts another hour, so the query after it adds none.
  fixture.runtime->Advance(std::chrono::minutes(1));
  expect_nothing(provider.QuerySmartctl("/dev/vda"));
  EXPECT_EQ(runs_for("/dev/vda"), 4u);
  expect_nothing(provider.QuerySmartctl("/dev/vda"));
  EXPECT_EQ(runs_for("/dev/vda"), 4u);

  // A new smartctl (another size and time) may know the device.
  const std::string program = brenmoor::testing::ReadFile(fixture.tools() / "smartctl");
  // The content changes while the clock stands still, so the two further runs can come from
  // nothing but the changed program.
  brenmoor::testing::WriteFile(fixture.tools() / "smartctl", program + "# upgraded\n");
  // Sets the mode to owner access alone, so the rewritten program can be executed and no other
  // account may write to it.
  std::filesystem::permissions(fixture.tools() / "smartctl", std::filesystem::perms::owner_all);
  expect_nothing(provider.QuerySmartctl("/dev/vda"));
  EXPECT_EQ(runs_for("/dev/vda"), 6u);

  // The device answers once the program knows it.
  fixture.Answer("vda", brenmoor::testing::ReadFile(fixture.tools() / "answers" / "sda.json"), 0);
  // The refusal recorded for the upgraded program still holds, so the new answer is not seen until
  // its hour has passed.
  fixture.runtime->Advance(std::chrono::hours(1));
  EXPECT_TRUE(provider.QuerySmartctl("/dev/vda").smart_available);

  provider.QuerySmartctl("/dev/sdb");  // no such device: open failed
  provider.QuerySmartctl("/dev/sdb");
  // Two queries of two tries each with no time between them: a failed open is not remembered.
  EXPECT_EQ(runs_for("/dev/sdb"), 4u);
}

TEST(CdiSmartReaderTest, ReadsTheLibrarysDisks) {
  CdiLibraryOptions options;
  options.candidates = {FAKE_CDI_LIBRARY};
  options.runtime = std::make_shared<platform::FakeRuntime>(platform::FakeRuntime::Waits::ReturnAtOnce);
  CdiSmartReader reader(options);
  ASSERT_TRUE(reader.Usable()) << reader.last_error;
  ASSERT_EQ(reader.GetDiskCount(), 3);

  const DriveSmartInfo first = reader.ReadDisk(0);
  EXPECT_EQ(first.model, "Fixture SATA 2TB");
  EXPECT_EQ(first.serial_number, "WD-FIXTURE42");
  EXPECT_TRUE(first.smart_available);
  EXPECT_FALSE(first.smart_passed);
  EXPECT_TRUE(first.smart_health_known);
  // The library reports 476940 MiB, and 476940 * 1048576 is 500107837440 bytes.
  EXPECT_EQ(first.capacity_bytes, 500107837440u);
  EXPECT_EQ(first.temperature_celsius, 35);
  EXPECT_EQ(first.power_cycles, 321u);

  const DriveSmartInfo second = reader.ReadDisk(1);
  EXPECT_TRUE(second.smart_available);  // it has a model
  EXPECT_FALSE(second.smart_health_known);  // health value 7 tells nothing
  EXPECT_EQ(second.temperature_celsius, 0);  // 100 is no reading

  // 99 is kept where 100 was dropped to 0 above, which fixes the upper limit of a reading.
  EXPECT_EQ(reader.ReadDisk(2).temperature_celsius, 99);
  // One past the last disk: cdi_update_smart gives 0 for index 3, and the reader answers with an
  // empty record.
  EXPECT_TRUE(reader.ReadDisk(3).model.empty());
  // No disk lists any letter, so nothing matches, and the record comes back with just the name
  // that was asked for.
  EXPECT_EQ(reader.FindDisk("Z:").device, "Z:");
}

// Changes the working folder for one scope.
class WorkingFolderScope {
 public:
  // The old folder is read in the initializer, before the body changes it. The working folder
  // belongs to the whole process, so it must be put back before the next test.
  explicit WorkingFolderScope(const std::filesystem::path& folder) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~WorkingFolderScope() {
    // The overload with an error code does not throw; an exception leaving a destructor would end
    // the program.
    std::error_code ignored;
    std::filesystem::current_path(old_, ignored);
  }

 private:
  std::filesystem::path old_;
};

// The service runs as root: a program found through a relative folder of the
// search path (the working folder) or one that another account may replace
// is never run.
TEST(SmartctlRunnerTest, RunsNoProgramFromARelativeOrOpenFolder) {
  namespace fs = std::filesystem;
  testing::SmartFixture fixture;
  struct Case {
    const char* name;
    std::string search_path;
    fs::perms folder_mode;
    bool found;
  };
  // The program is the same in each case. The second differs from the first in the relative path
  // alone, the third in the folder's mode alone, so each refusal has one possible cause.
  const Case cases[] = {
      {"the folder by its full path", fixture.tools().string(), fs::perms(0755), true},
      {"the folder as the working folder", ".", fs::perms(0755), false},
      {"a folder every account may write", fixture.tools().string(), fs::perms(0777), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(fixture.tools(), c.folder_mode);
    // Declared inside the loop, so the old working folder is back before the fixture removes its
    // temporary folder.
    const WorkingFolderScope scope(fixture.tools());
    SmartSources sources = fixture.Sources();
    sources.search_path = c.search_path;
    SmartDataProvider provider(sources);
    EXPECT_EQ(provider.smartctl_available, c.found);
  }
}

// A library in the working folder is never loaded, and one that another
// account may replace is refused even where the reader looks.
TEST(CdiSmartReaderTest, LoadsNoLibraryFromTheWorkingFolderOrAnOpenFile) {
  namespace fs = std::filesystem;
  brenmoor::testing::TempFolder work;
  fs::copy_file(FAKE_CDI_LIBRARY, work.path() / "libcdi64.so");
  fs::copy_file(FAKE_CDI_LIBRARY, work.path() / "libcdi.so");
  const auto runtime = std::make_shared<platform::FakeRuntime>(platform::FakeRuntime::Waits::ReturnAtOnce);
  {
    const WorkingFolderScope scope(work.path());
    CdiLibraryOptions options;
    options.runtime = runtime;
    // The candidates stay at their defaults. Copies under both file names lie in the working
    // folder, so a default looked up there by its bare name would find one.
    CdiSmartReader reader(options);
    EXPECT_FALSE(reader.Usable());
    EXPECT_EQ(reader.library, nullptr);
  }
  struct Case {
    fs::perms mode;
    bool loaded;
  };
  // 0757 lets other accounts write and 0775 lets the group write; either one is enough for a
  // refusal. 0755 leaves writing to the owner and loads.
  for (const Case& c : {Case{fs::perms(0755), true}, Case{fs::perms(0757), false}, Case{fs::perms(0775), false}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    fs::permissions(work.path() / "libcdi64.so", c.mode);
    CdiLibraryOptions options;
    options.runtime = runtime;
    options.candidates = {work.path() / "libcdi64.so"};
    CdiSmartReader reader(options);
    EXPECT_EQ(reader.Usable(), c.loaded) << reader.last_error;
    if (!c.loaded) {
      EXPECT_EQ(reader.last_error.rfind("Refused to load " + (work.path() / "libcdi64.so").string(), 0), 0u);
    }
  }
}

TEST(CdiSmartReaderTest, MissingLibraryIsNotUsable) {
  CdiLibraryOptions options;
  options.candidates = {"/nonexistent/libcdi64.so"};
  CdiSmartReader reader(options);
  EXPECT_FALSE(reader.Usable());
  EXPECT_EQ(reader.last_error, "Failed to load libcdi.dll");
  // Without a library the count is 0, so a loop over the disks does nothing and needs no check of
  // Usable() first.
  EXPECT_EQ(reader.GetDiskCount(), 0);
}

}  // namespace
}  // namespace brenmoor::hardware
