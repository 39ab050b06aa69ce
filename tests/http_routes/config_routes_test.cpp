// The configuration routes against a configuration file of their own.
#include <json/json.h>

#include <map>
#include <memory>
#include <string>

#include "Core/shared-utils/src/config/config_manager.h"
#include "tests/http_routes/routes_fixture.h"

namespace brenmoor::service {
namespace {

namespace fs = std::filesystem;

// Checks reading and saving settings over HTTP against a configuration file in the test's own
// folder. The configuration manager is a singleton shared by server and tests, so a test can look
// at the answer, the manager's values and the bytes of the file. RestoreFixture brings file and
// manager back to the same start before each case of a table. Most tests post something that must
// be refused, and then show that the file is unchanged, because a request is stored as a whole or
// not at all.
Json::Value ParseJson(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors << "\n" << text;
  return root;
}

// Builds on the shared routes fixture and adds the configuration folder. ConfigFile depends on
// config_folder_, so the folder has to be set before a file is written or read.
class ConfigRoutesTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    config_folder_ = data_.data_folder() / "config";
    RestoreFixture();
    // The manager outlives a single test, so it is pointed at the folder of this one. The fixture
    // has been written before, so the file is there by now.
    Brenmoor::ConfigManager::GetInstance().Initialize(config_folder_);
  }

  void RestoreFixture() {
    // The file comes first, then the reload: in the other order the manager would keep the values
    // of the case before.
    testing::WriteFile(ConfigFile(), Fixture());
    Brenmoor::ConfigManager::GetInstance().Reload();
  }

  fs::path ConfigFile() const { return config_folder_ / "brenmoor.conf"; }
  // Read from the test data and not from the working copy, so it can serve as the expected content
  // after a refused request.
  static std::string Fixture() { return testing::ReadFile(testing::TestDataFolder() / "http_routes" / "brenmoor.conf"); }

  fs::path config_folder_;
};

// The document without its two last members, the save count and the run
// (checked on their own below).
std::string WithoutRevision(const std::string& body) {
  // Searches from the end, because the two members stand last. {"a":1,"revision":3,"run":9}
  // becomes {"a":1}, with the cut brace put back. A body without a revision is returned whole.
  const auto at = body.rfind(",\"revision\":");
  return at == std::string::npos ? body : body.substr(0, at) + "}";
}

TEST_F(ConfigRoutesTest, GetAnswersTheSchemaWithTheRawValues) {
  const auto reply = Send("GET", "/api/config");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("content-type"), "application/json");
  const Json::Value answer = ParseJson(reply.body);
  // Save count and run change from one test run to the next, so just their types are checked:
  // unsigned for the count, signed for the run.
  EXPECT_TRUE(answer["revision"].isUInt64() && answer["run"].isInt64()) << reply.body;
  // Fixes the whole document, including the order of sections and options. The values are shown as
  // the file has them, even those not among the options, such as "xx" for the language or the
  // quote in the date format. A setting that the file lacks shows its default, as TEMP_UNIT does
  // with "c".
  EXPECT_EQ(
      WithoutRevision(reply.body),
      R"({"sections":[)"
      R"({"id":"general","titleKey":"settings.general","descriptionKey":"settings.applicationConfiguration"},)"
      R"({"id":"monitoring","titleKey":"settings.monitoring","descriptionKey":"settings.applicationConfiguration"},)"
      R"({"id":"alerts","titleKey":"settings.alerts","descriptionKey":"settings.applicationConfiguration"},)"
      R"({"id":"appearance","titleKey":"settings.appearance","descriptionKey":"settings.applicationConfiguration"}],)"
      R"("options":[)"
      R"({"key":"LANGUAGE","section":"appearance","type":"enum","labelKey":"settings.language","tooltipKey":"settings.language","defaultValue":"en","options":["en","el"]},)"
      R"({"key":"TEMP_UNIT","section":"appearance","type":"enum","labelKey":"settings.temperatureUnit","tooltipKey":"settings.temperatureUnit","defaultValue":"c","options":["c","f"]},)"
      R"({"key":"DATE_FORMAT","section":"appearance","type":"enum","labelKey":"config.dateFormat.label","tooltipKey":"config.dateFormat.tooltip","defaultValue":"dmy","options":["dmy","mdy","ymd"]},)"
      R"({"key":"START_WITH_WINDOWS","section":"general","type":"boolean","labelKey":"settings.startWithWindows","tooltipKey":"settings.startWithWindows","defaultValue":"true"},)"
      R"({"key":"SHOW_TRAY_ICON","section":"appearance","type":"boolean","labelKey":"settings.showInTray","tooltipKey":"settings.showInTray","defaultValue":"true"},)"
      R"({"key":"MINIMIZE_TO_TRAY","section":"appearance","type":"boolean","labelKey":"settings.minimizeToTray","tooltipKey":"settings.minimizeToTray","defaultValue":"true"},)"
      R"({"key":"SHOW_TOOLTIPS","section":"appearance","type":"boolean","labelKey":"settings.showTooltips","tooltipKey":"settings.showTooltips","defaultValue":"true"},)"
      R"({"key":"ENABLE_ALERTS","section":"alerts","type":"boolean","labelKey":"settings.enableAlerts","tooltipKey":"settings.enableAlerts","defaultValue":"true"},)"
      R"({"key":"CPU_TEMP_THRESHOLD","section":"alerts","type":"int","labelKey":"settings.cpuTempThreshold","tooltipKey":"settings.cpuTempThreshold","defaultValue":"80"},)"
      R"({"key":"GPU_TEMP_THRESHOLD","section":"alerts","type":"int","labelKey":"settings.gpuTempThreshold","tooltipKey":"settings.gpuTempThreshold","defaultValue":"85"},)"
      R"({"key":"HARDWARE_POLL_MS","section":"monitoring","type":"int","labelKey":"settings.updateInterval","tooltipKey":"settings.updateInterval","defaultValue":"1000"}],)"
      R"("values":{"LANGUAGE":"xx","TEMP_UNIT":"c","DATE_FORMAT":"d\"m","START_WITH_WINDOWS":"true",)"
      R"("SHOW_TRAY_ICON":"true","MINIMIZE_TO_TRAY":"true","SHOW_TOOLTIPS":"true","ENABLE_ALERTS":"true",)"
      R"("CPU_TEMP_THRESHOLD":"70","GPU_TEMP_THRESHOLD":"85","HARDWARE_POLL_MS":"1000"},"updatedKeys":[]})");
}

TEST_F(ConfigRoutesTest, PostStoresTheMembersAndAnswersTheValuesReadBack) {
  struct Case {
    std::string name;
    std::string body;
    // Also holds values the request did not touch, such as LANGUAGE "xx" in the first case, to
    // show that a save leaves other settings alone.
    std::map<std::string, std::string> values;  // expected in the answer and in the manager
  };
  // Keys are stored in upper case however they were sent. Numbers lose sign, leading zeros and an
  // empty fraction: "+75" becomes 75, "0090" becomes 90 and 2000.0 becomes 2000. Booleans sent
  // without quotes are stored as words.
  const Case cases[] = {
      {"lower-case key", R"({"temp_unit":"f"})", {{"TEMP_UNIT", "f"}, {"LANGUAGE", "xx"}}},
      {"numbers and booleans", R"({"CPU_TEMP_THRESHOLD": 75, "ENABLE_ALERTS": false})",
       {{"CPU_TEMP_THRESHOLD", "75"}, {"ENABLE_ALERTS", "false"}}},
      // Only the first letter of a temperature unit counts, so the rest is
      // stored as the JSON text means it.
      {"escaped quote", R"({"TEMP_UNIT":"f\"b"})", {{"TEMP_UNIT", R"(f"b)"}}},
      {"values the typed configuration takes", R"({"HARDWARE_POLL_MS":"2000","CPU_TEMP_THRESHOLD":"75","TEMP_UNIT":"F"})",
       {{"HARDWARE_POLL_MS", "2000"}, {"CPU_TEMP_THRESHOLD", "75"}, {"TEMP_UNIT", "F"}}},
      {"an empty object changes nothing", "{ }", {{"LANGUAGE", "xx"}, {"CPU_TEMP_THRESHOLD", "70"}}},
      // Numbers are stored in one form, whoever wrote them.
      {"numbers in canonical form", R"({"CPU_TEMP_THRESHOLD":"+75","GPU_TEMP_THRESHOLD":"0090","HARDWARE_POLL_MS":2000.0})",
       {{"CPU_TEMP_THRESHOLD", "75"}, {"GPU_TEMP_THRESHOLD", "90"}, {"HARDWARE_POLL_MS", "2000"}}},
  };
  auto& manager = Brenmoor::ConfigManager::GetInstance();
  for (const auto& c : cases) {
    // Without this a case would start from the values saved by the one before it.
    RestoreFixture();
    const auto reply = Send("POST", "/api/config", c.body);
    ASSERT_EQ(reply.status, 200) << c.name << ": " << reply.body;
    const Json::Value answer = ParseJson(reply.body);
    // The member stays an empty array even when settings were changed, so it cannot be used to
    // learn what was saved.
    EXPECT_TRUE(answer["updatedKeys"].isArray() && answer["updatedKeys"].empty()) << c.name;
    // The answer holds the full set of eleven page settings, not just the posted ones.
    EXPECT_EQ(answer["values"].size(), 11u) << c.name;
    for (const auto& [key, value] : c.values) {
      // Reads the manager as well, so an answer that merely repeated the request would not pass.
      EXPECT_EQ(manager.GetValue(key).value_or("<missing>"), value) << c.name << ": " << key;
      if (answer["values"].isMember(key)) {
        EXPECT_EQ(answer["values"][key].asString(), value) << c.name << ": " << key;
      }
    }
  }
}

// A page may get the answers of a read and a save in either order: each
// says how many saves of this run came before it, so the newest is known.
TEST_F(ConfigRoutesTest, EachAnswerCountsTheSavesBeforeItAndNamesTheRun) {
  const Json::Value first = ParseJson(Send("GET", "/api/config").body);
  // Earlier tests in the same process may have saved already, so the steps count from here and not
  // from zero.
  const Json::UInt64 start = first["revision"].asUInt64();
  const Json::Int64 run = first["run"].asInt64();
  struct Step {
    std::string method;
    std::string body;
    int status;
    Json::UInt64 saves;  // after `start`
  };
  // The count in an answer includes the save it reports: the first POST answers 1, and the GET
  // after it still 1. The refused POST leaves it at 1, so the next good one answers 2.
  const Step steps[] = {
      {"GET", "", 200, 0},
      {"POST", R"({"CPU_TEMP_THRESHOLD":"75"})", 200, 1},
      {"GET", "", 200, 1},
      {"POST", R"({"CPU_TEMP_THRESHOLD":"-5x"})", 400, 1},  // refused: nothing saved
      {"POST", R"({"TEMP_UNIT":"f"})", 200, 2},
      {"GET", "", 200, 2},
  };
  for (const auto& step : steps) {
    const auto reply = Send(step.method, "/api/config", step.body);
    ASSERT_EQ(reply.status, step.status) << step.method << " " << step.body << ": " << reply.body;
    // A refusal answers with an error document and no count, so a further GET has to show that the
    // count stood still.
    if (step.status != 200) {
      const Json::Value next = ParseJson(Send("GET", "/api/config").body);
      EXPECT_EQ(next["revision"].asUInt64(), start + step.saves) << "after the refused " << step.body;
      continue;
    }
    const Json::Value answer = ParseJson(reply.body);
    EXPECT_EQ(answer["revision"].asUInt64(), start + step.saves) << step.method << " " << step.body;
    // The run stays the same through reads and saves; a page can compare counts just within one
    // run.
    EXPECT_EQ(answer["run"].asInt64(), run) << step.method << " " << step.body;
  }
}

TEST_F(ConfigRoutesTest, PostRefusesMembersThatWouldChangeTheFilesLines) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // The file holds one KEY=value per line. A line feed in a value would add a line of its own,
  // here LANGUAGE=el; an equals sign would move the end of the key, and a leading # would turn the
  // line into a comment. The escapes take effect once the JSON is decoded, so the decoded text has
  // to be checked.
  const Case cases[] = {
      {"no body", "", R"({"error":"Empty body"})"},
      {"line feed in a value", R"({"TEMP_UNIT":"f\nLANGUAGE=el"})", R"({"error":"Invalid value for TEMP_UNIT"})"},
      {"carriage return in a value", R"({"TEMP_UNIT":"f\rX"})", R"({"error":"Invalid value for TEMP_UNIT"})"},
      {"NUL in a value", R"({"TEMP_UNIT":"f\u0000x"})", R"({"error":"Invalid value for TEMP_UNIT"})"},
      {"equals sign in a key", R"({"LANGUAGE=el":"1"})", R"({"error":"Invalid configuration key"})"},
      {"blank in a key", R"({"TEMP UNIT":"f"})", R"({"error":"Invalid configuration key"})"},
      {"line feed in a key", "{\"A\nB\":\"1\"}", R"({"error":"Invalid configuration key"})"},
      {"empty key", R"({"":"1"})", R"({"error":"Invalid configuration key"})"},
      {"comment key", R"({"#X":"1"})", R"({"error":"Invalid configuration key"})"},
      {"one bad member refuses all", R"({"LANGUAGE":"el","BAD KEY":"1"})", R"({"error":"Invalid configuration key"})"},
  };
  auto& manager = Brenmoor::ConfigManager::GetInstance();
  for (const auto& c : cases) {
    RestoreFixture();
    const auto reply = Send("POST", "/api/config", c.body);
    EXPECT_EQ(reply.status, 400) << c.name;
    EXPECT_EQ(reply.Header("content-type"), "application/json") << c.name;
    EXPECT_EQ(reply.body, c.error) << c.name;
    EXPECT_EQ(testing::ReadFile(ConfigFile()), Fixture()) << c.name;
    // Loads the file again, so the value below is what is on disk and not what the manager still
    // had in memory.
    manager.Reload();
    EXPECT_EQ(manager.GetValue("LANGUAGE").value_or(""), "xx") << c.name;
  }
}

// A known key with a value that a load would refuse is refused at once, and
// nothing of the request is written: not even its valid members.
// Only exactly one JSON object is a settings change: anything else is refused
// and the file is not even rewritten.
TEST_F(ConfigRoutesTest, PostRefusesABodyThatIsNotExactlyOneJsonObject) {
  // Several of these begin with a good object and would pass a reader that stops at its end.
  // Others are forms that tolerant JSON readers let through: a repeated key, a trailing comma, a
  // number with a plus sign, a value without quotes.
  const std::string bodies[] = {
      "{",
      "[1]",
      R"({"TEMP_UNIT":"f"}garbage)",
      R"({"TEMP_UNIT":"f"}{"TEMP_UNIT":"c"})",
      R"("TEMP_UNIT")",
      "no quotes here",
      "{\"TEMP_UNIT\":  f \n}",
      R"({"TEMP_UNIT":"f","TEMP_UNIT":"c"})",
      R"({"TEMP_UNIT":"f",})",
      R"({"CPU_TEMP_THRESHOLD":+75})",
  };
  for (const auto& body : bodies) {
    RestoreFixture();
    // Taken after the fixture is written. Equal content alone would not show a rewrite with the
    // same bytes, but a changed write time does.
    const auto before = fs::last_write_time(ConfigFile());
    const auto reply = Send("POST", "/api/config", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.body, R"({"error":"The body must be one JSON object"})") << body;
    EXPECT_EQ(testing::ReadFile(ConfigFile()), Fixture()) << body;
    EXPECT_EQ(fs::last_write_time(ConfigFile()), before) << body;
  }
}

TEST_F(ConfigRoutesTest, PostRefusesValuesTheConfigurationWouldNotTake) {
  struct Case {
    std::string body;
    std::string key;
  };
  // Words for numbers, numbers out of range (1 and 500), unknown choices, a nested object and null
  // are refused. A fraction is refused when it is not empty: 75.5 fails here, while 2000.0 is
  // accepted as 2000 above. The last case has a valid first member, which must not be saved
  // either.
  const Case cases[] = {
      {R"({"GPU_TEMP_THRESHOLD":"abc"})", "GPU_TEMP_THRESHOLD"},
      {R"({"HARDWARE_POLL_MS":1})", "HARDWARE_POLL_MS"},
      {R"({"LANGUAGE":"de"})", "LANGUAGE"},
      {R"({"TEMP_UNIT": {"nested": 1}})", "TEMP_UNIT"},
      {R"({"TEMP_UNIT": null})", "TEMP_UNIT"},
      {R"({"CPU_TEMP_THRESHOLD": 75.5})", "CPU_TEMP_THRESHOLD"},
      {R"({"CPU_TEMP_THRESHOLD":500})", "CPU_TEMP_THRESHOLD"},
      {R"({"hardware_poll_ms":"fast"})", "hardware_poll_ms"},
      {R"({"ENABLE_ALERTS":"perhaps"})", "ENABLE_ALERTS"},
      {R"({"TEMP_UNIT":"f","DATE_FORMAT":"iso"})", "DATE_FORMAT"},
  };
  for (const auto& c : cases) {
    RestoreFixture();
    const auto reply = Send("POST", "/api/config", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    // The error names the key as the request spelled it, so "hardware_poll_ms" comes back in lower
    // case.
    EXPECT_EQ(reply.body, R"({"error":"Invalid value for )" + c.key + R"("})") << c.body;
    EXPECT_EQ(testing::ReadFile(ConfigFile()), Fixture()) << c.body;
  }
}

TEST_F(ConfigRoutesTest, PostRefusesAnOversizedBodyOrFileAndWritesNothing) {
  // 65,536 letters plus 17 characters around them make 65,553 bytes, just above 64 KiB.
  const std::string just_over = R"({"TEMP_UNIT":"f)" + std::string(64 * 1024, 'x') + R"("})";
  // Fits as a body, but the file would grow beyond the same limit.
  const std::string file_too_large = R"({"TEMP_UNIT":"f)" + std::string(63 * 1024, 'x') + R"("})";
  for (const std::string& body : {just_over, file_too_large}) {
    RestoreFixture();
    const auto reply = Send("POST", "/api/config", body);
    EXPECT_EQ(reply.status, 413) << body.size();
    EXPECT_EQ(testing::ReadFile(ConfigFile()), Fixture()) << body.size();
  }
  RestoreFixture();
  // The same kind of value with 1,024 letters is accepted, so the two refusals above are due to
  // size and not to the value.
  EXPECT_EQ(Send("POST", "/api/config", R"({"TEMP_UNIT":"f)" + std::string(1024, 'x') + R"("})").status, 200);
}

// Any local account can post here: the keys that choose where the machine's
// figures go, which certificates are trusted, what is logged, and the
// developer switches change only in the file. The whole request is refused
// and nothing is written, not even its page settings.
TEST_F(ConfigRoutesTest, PostRefusesKeysOutsideThePagesSettingsAndWritesNothing) {
  struct Case {
    std::string body;
    std::string key;
  };
  // The key decides, not the value: the backend address is refused with http and with https, and
  // also in lower case. An unknown key such as MY_NOTE is refused too, so the page's settings form
  // a list of what may change, not of what may not.
  const Case cases[] = {
      {R"({"CLOUD_CA_FILE":"/tmp/evil-ca.pem"})", "CLOUD_CA_FILE"},
      {R"({"CLOUD_BACKEND_URL":"http://attacker.example"})", "CLOUD_BACKEND_URL"},
      {R"({"CLOUD_BACKEND_URL":"https://attacker.example"})", "CLOUD_BACKEND_URL"},
      {R"({"cloud_backend_url":"http://127.0.0.1:9"})", "cloud_backend_url"},
      {R"({"LOG_TO_FILES":"false"})", "LOG_TO_FILES"},
      {R"({"LOG_LEVEL":"OFF"})", "LOG_LEVEL"},
      {R"({"DEV_VERBOSE_CONSOLE":"true"})", "DEV_VERBOSE_CONSOLE"},
      {R"({"DEV_SANDBOX":"true"})", "DEV_SANDBOX"},
      {R"({"HTTP_PORT":"8130"})", "HTTP_PORT"},
      {R"({"MY_NOTE":"1"})", "MY_NOTE"},
      {R"({"TEMP_UNIT":"f","CLOUD_CA_FILE":"/tmp/evil-ca.pem"})", "CLOUD_CA_FILE"},
  };
  auto& manager = Brenmoor::ConfigManager::GetInstance();
  for (const auto& c : cases) {
    RestoreFixture();
    const auto reply = Send("POST", "/api/config", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    // A different message from that for a bad value, as another value would not help here.
    EXPECT_EQ(reply.body, R"({"error":"Setting )" + c.key + R"( can only be changed in the configuration file"})")
        << c.body;
    EXPECT_EQ(testing::ReadFile(ConfigFile()), Fixture()) << c.body;
    manager.Reload();
    // The fixture has no TEMP_UNIT. If the last case had saved its valid member before refusing
    // the other, the reload would find one.
    EXPECT_FALSE(manager.GetValue("TEMP_UNIT").has_value()) << c.body;
  }
}

// A write that fails saved nothing: the answer must say so and why, not
// show the unchanged values as if they were the new ones.
TEST_F(ConfigRoutesTest, PostThatCannotWriteTheFileAnswers500WithTheReason) {
  // Takes away the folder while server and manager keep running, so the value is valid and just
  // the write can fail.
  fs::remove_all(config_folder_);
  const auto reply = Send("POST", "/api/config", R"({"LANGUAGE":"el"})");
  EXPECT_EQ(reply.status, 500);
  // The reason is the system's own text for a missing path, appended to the message.
  EXPECT_EQ(reply.body, R"({"error":"Failed to write config file: No such file or directory"})");
  // The failed save must not create the folder and the file anew.
  EXPECT_FALSE(fs::exists(ConfigFile()));
}

}  // namespace
}  // namespace brenmoor::service
