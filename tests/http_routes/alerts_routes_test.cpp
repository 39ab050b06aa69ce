// The alerts routes over a real database: the list document, and the
// acknowledge, dismiss and suppress actions.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Bridge/browser/http-server/alerts_api.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Core/database/alert.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/database/database_rig.h"
#include "tests/http_server/http_client.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::service {
namespace {

using Brenmoor::Database::Alert;
using Brenmoor::Database::AlertSeverity;
using Brenmoor::Database::AlertStatus;
using Brenmoor::Database::AlertType;

// Drives the alerts routes through a running HTTP server and a real database, with the clock held
// at a fixed second. A test writes rows with Store, sends requests with Send and reads single
// fields back with Column, so the effect of an action is checked in the table and not just in the
// answer. The clock is set before the database is opened, and the expected timestamps and
// suppression ends are computed from kNow. The tests at the end need no server: they call the
// day-count reader and the JSON writers directly.
constexpr std::int64_t kNow = 1'800'000'000;  // Unix seconds of the fake clock

// Passes the text as a begin and end pointer, so its length does not depend on a terminating NUL.
// A parse error is recorded with the text, but the test goes on with whatever value was read.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << "\n" << text;
  return value;
}

// Sets just the identity and the texts. Status, severity, type, tier and figures keep the defaults
// of Alert, and tests that store the result unchanged expect the status "active". The timestamp is
// in Unix seconds, while the routes answer in milliseconds.
Alert MakeAlert(const std::string& id, std::int64_t timestamp) {
  Alert alert;
  alert.alert_id = id;
  alert.timestamp = timestamp;
  alert.component_type = "CPU";
  alert.component_id = "cpu0";
  alert.title = "High CPU";
  alert.description = "CPU is busy";
  return alert;
}

class AlertsRoutesTest : public ::testing::Test {
 protected:
  AlertsRoutesTest() : runtime_(std::make_shared<platform::FakeRuntime>()), run_(runtime_) {
    // The same runtime is shared with the database run, so Advance in a test moves the time that
    // decides when a suppression ends.
    runtime_->SetSystemNow(platform::SystemTime(std::chrono::seconds(kNow)));
  }

  void SetUp() override {
    run_.Open();
    HttpServerOptions options;
    options.receive_timeout = std::chrono::seconds(2);
    options.send_timeout = std::chrono::seconds(2);
    options.stop_wait = std::chrono::seconds(5);
    // The server gets a plain pointer to the database of run_. server_ is declared after run_ and
    // is therefore destroyed before it.
    options.database = &run_.db();
    server_ = std::make_unique<HttpServer>(options);
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    // BoundPort then tells which one it was.
    ASSERT_TRUE(server_->Start(0, (data_.program_data() / "ui").string()));
    port_ = server_->BoundPort();
  }

  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and then there may be no server yet.
    if (server_) server_->Stop();
  }

  // Writing an id that exists updates its row, which tests use to play the engine raising an alert
  // again. A failed ASSERT here leaves this helper but not the calling test.
  void Store(const Alert& alert) {
    const auto result = run_.db().UpsertDecisionAlert(alert);
    ASSERT_TRUE(result.success) << result.error;
  }

  testing::HttpReply Send(const std::string& method, const std::string& target, const std::string& body = "") {
    // The content type is sent just with a body, so the actions without one go out as bare POST
    // requests.
    const std::string headers = body.empty() ? "" : "Content-Type: application/json\r\n";
    return testing::Exchange(port_, testing::BuildRequest(method, target, port_, headers, body));
  }

  std::string Column(const std::string& id, const std::string& column) {
    std::vector<std::vector<std::string>> rows;
    // A column name cannot be a bound parameter, so it is joined into the text; the callers pass
    // fixed names. The id is bound, so an id such as "it's" needs no quoting.
    const auto result = run_.db().QueryRows("SELECT " + column + " FROM alerts WHERE alert_id = ?", {id}, rows);
    EXPECT_TRUE(result.success) << result.error;
    return rows.empty() ? "<none>" : rows[0][0];
  }

  testing::TempDataFolder data_;
  // Must stay above run_, whose constructor takes it.
  std::shared_ptr<platform::FakeRuntime> runtime_;
  testing::DatabaseRun run_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

TEST_F(AlertsRoutesTest, EmptyListHasCountZeroAndTheCurrentTime) {
  const auto reply = Send("GET", "/api/alerts");
  ASSERT_EQ(reply.status, 200);
  // Compares the exact text, so member order and the lack of blanks count too. The time is in
  // milliseconds: 1,800,000,000 s becomes 1,800,000,000,000.
  EXPECT_EQ(reply.body, "{\"alerts\":[],\"count\":0,\"timestamp\":" + std::to_string(kNow * 1000) + "}");
}

TEST_F(AlertsRoutesTest, ListShowsOpenAlertsNewestFirstAsValidJson) {
  // The older of the two listed alerts, stored first. It must come out second, so the order cannot
  // be that of insertion.
  Alert greek = MakeAlert("a-1", kNow - 10);
  greek.title = "Υψηλή θερμοκρασία \"CPU\"";
  // A tab, a line feed, Greek letters and a control character, each of which the JSON has to carry
  // without loss.
  greek.description = "line\tone\nΑιτία: φόρτος\x01";
  greek.severity = AlertSeverity::Critical;
  greek.alert_type = AlertType::Anomaly;
  greek.current_value = 12.3456;
  greek.threshold_value = 3;
  // The nearest double to 2.675 lies slightly below it, so two decimals give 2.67 and not 2.68.
  greek.baseline_value = 2.675;
  greek.recommended_action = "Κλείστε την εφαρμογή";
  greek.tier = "early_warning";
  Store(greek);
  Alert acknowledged = MakeAlert("a-2", kNow - 5);
  acknowledged.status = AlertStatus::Acknowledged;
  Store(acknowledged);
  Alert resolved = MakeAlert("a-3", kNow);
  resolved.status = AlertStatus::Resolved;
  Store(resolved);
  Alert suppressed = MakeAlert("a-4", kNow);
  suppressed.status = AlertStatus::Suppressed;
  // The end has to lie in the future, because a suppressed alert is listed again once its end is
  // reached.
  suppressed.suppressed_until = kNow + 3600;
  Store(suppressed);

  const auto reply = Send("GET", "/api/alerts");
  ASSERT_EQ(reply.status, 200);
  const Json::Value doc = Parse(reply.body);
  // Four rows are stored and two remain: the resolved and the suppressed alert are left out, the
  // acknowledged one stays.
  ASSERT_EQ(doc["count"].asInt(), 2);
  ASSERT_EQ(doc["alerts"].size(), 2u);
  EXPECT_EQ(doc["alerts"][0]["id"].asString(), "a-2");
  EXPECT_TRUE(doc["alerts"][0]["acknowledged"].asBool());
  EXPECT_EQ(doc["alerts"][0]["status"].asString(), "acknowledged");
  // An alert without a recommended action has no such member at all, rather than an empty string.
  EXPECT_FALSE(doc["alerts"][0].isMember("recommendedAction"));

  const Json::Value& first = doc["alerts"][1];
  EXPECT_EQ(first["title"].asString(), greek.title);
  EXPECT_EQ(first["message"].asString(), greek.description);
  EXPECT_EQ(first["recommendedAction"].asString(), greek.recommended_action);
  EXPECT_EQ(first["type"].asString(), "critical");
  EXPECT_EQ(first["severity"].asString(), "critical");
  EXPECT_EQ(first["tier"].asString(), "early_warning") << "an early warning of critical severity";
  EXPECT_EQ(doc["alerts"][0]["tier"].asString(), "alarm") << "the tier of a row written without one";
  EXPECT_EQ(first["alertType"].asString(), "anomaly");
  EXPECT_EQ(first["timestampMs"].asInt64(), (kNow - 10) * 1000);
  // Looks at the raw text, because a parsed number no longer shows its two decimals: 3.00 would
  // read as 3.
  EXPECT_NE(reply.body.find("\"currentValue\":12.35,\"thresholdValue\":3.00,\"baselineValue\":2.67,"),
            std::string::npos);
  EXPECT_NE(reply.body.find("line\\tone\\n"), std::string::npos);
  EXPECT_NE(reply.body.find("\\u0001"), std::string::npos);
}

TEST_F(AlertsRoutesTest, OnlyTheHundredNewestAreListed) {
  // The timestamps rise with i, so bulk-149 is the newest and the hundred listed reach back to
  // bulk-50.
  for (int i = 0; i < 150; ++i) Store(MakeAlert("bulk-" + std::to_string(i), kNow - 1000 + i));
  const Json::Value doc = Parse(Send("GET", "/api/alerts").body);
  EXPECT_EQ(doc["count"].asInt(), 100);
  EXPECT_EQ(doc["alerts"][0]["id"].asString(), "bulk-149");
}

TEST_F(AlertsRoutesTest, ClosedDatabaseGivesTheErrorDocument) {
  // The server keeps running over the closed database. The answer still has status 200, so a
  // reader has to look for the error member.
  run_.db().Shutdown();
  const auto reply = Send("GET", "/api/alerts");
  ASSERT_EQ(reply.status, 200);
  const Json::Value doc = Parse(reply.body);
  EXPECT_EQ(doc["alerts"].size(), 0u);
  EXPECT_FALSE(doc["error"].asString().empty());
  EXPECT_FALSE(doc.isMember("count"));
}

TEST_F(AlertsRoutesTest, ActionPathsAnswerAsTheyShould) {
  Store(MakeAlert("keep", kNow));
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // The path is taken apart before any lookup: without an action, or with one not spelled exactly,
  // the answer is 400 whether or not the alert exists. An empty id is looked up like others and
  // gives 404. An id of 300 characters is refused as invalid before it can count as not found.
  const std::vector<Case> cases = {
      {"/api/alerts/", 400, R"({"error":"Missing action"})"},
      {"/api/alerts/abc", 400, R"({"error":"Missing action"})"},
      {"/api/alerts/abc/Acknowledge", 400, R"({"error":"Unknown action"})"},
      {"/api/alerts/abc/dismiss/now", 400, R"({"error":"Unknown action"})"},
      {"/api/alerts/nobody/acknowledge", 404, R"({"error":"Alert not found"})"},
      {"/api/alerts/nobody/dismiss", 404, R"({"error":"Alert not found"})"},
      {"/api/alerts/nobody/suppress", 404, R"({"error":"Alert not found"})"},
      {"/api/alerts//dismiss", 404, R"({"error":"Alert not found"})"},
      // A decoded NUL would cut the id at the database: "keep" is not meant.
      {"/api/alerts/keep%00/dismiss", 400, R"({"error":"Invalid alert id"})"},
      {"/api/alerts/keep%00x/suppress", 400, R"({"error":"Invalid alert id"})"},
      {"/api/alerts/" + std::string(300, 'k') + "/acknowledge", 400, R"({"error":"Invalid alert id"})"},
  };
  for (const auto& c : cases) {
    const auto reply = Send("POST", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
  // The refused requests left the one stored alert as it was, including those whose id begins with
  // "keep".
  EXPECT_EQ(Column("keep", "status"), "active");
  EXPECT_EQ(Column("keep", "suppressed_until"), "0");
}

TEST_F(AlertsRoutesTest, SuppressRefusesADayCountThatIsNoWholePositiveNumber) {
  Store(MakeAlert("keep", kNow));
  // A day count has to be whole, at least 1 and within an int: 99999999999 is above 2147483647.
  // Text with anything besides digits is refused as a whole, so "14abc" is not read as 14.
  const std::vector<std::string> bodies = {
      R"({"days":-2})", R"({"days":0})", R"({"days":"x1"})", R"({"days":"14abc"})",
      R"({"days":99999999999})", R"({"days":1.5})", R"({"days":""})",
  };
  for (const auto& body : bodies) {
    const auto reply = Send("POST", "/api/alerts/keep/suppress", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.body, R"({"error":"Invalid day count"})") << body;
  }
  EXPECT_EQ(Column("keep", "status"), "active");
  EXPECT_EQ(Column("keep", "suppressed_until"), "0");
}

// A suppressed alert stays out of the list until its end, also when the
// engine raises it again meanwhile, and then shows again.
TEST_F(AlertsRoutesTest, SuppressionHidesTheAlertUntilItsEnd) {
  Store(MakeAlert("hot", kNow));
  // Gives "id:status" in the order of the list, so one comparison checks presence, order and
  // status.
  const auto listed = [this] {
    std::vector<std::string> ids;
    const Json::Value doc = Parse(Send("GET", "/api/alerts").body);
    for (const auto& alert : doc["alerts"]) ids.push_back(alert["id"].asString() + ":" + alert["status"].asString());
    return ids;
  };
  ASSERT_EQ(Send("POST", "/api/alerts/hot/suppress", R"({"days":1})").status, 200);
  EXPECT_TRUE(listed().empty());

  runtime_->Advance(std::chrono::hours(23));
  // The new alert says active, but the upsert must keep the suppression already in the row: status
  // and end both survive.
  Store(MakeAlert("hot", kNow + 23 * 3600));  // raised again by the engine
  EXPECT_TRUE(listed().empty());
  // One day from the request, not from the second raising: 1,800,000,000 + 86,400 = 1,800,086,400.
  EXPECT_EQ(Column("hot", "suppressed_until"), std::to_string(kNow + 86400));

  // Now 24 hours have passed and the clock stands exactly on the stored end. The end itself is no
  // longer suppressed, and the list shows the alert as active before the engine has stored it
  // again.
  runtime_->Advance(std::chrono::hours(1));
  EXPECT_EQ(listed(), std::vector<std::string>{"hot:active"});
  // Raised again after the end: an ordinary active alert.
  Store(MakeAlert("hot", kNow + 86400));
  EXPECT_EQ(Column("hot", "status"), "active");
  EXPECT_EQ(listed(), std::vector<std::string>{"hot:active"});
}

TEST_F(AlertsRoutesTest, AcknowledgeDismissAndSuppressChangeOnlyTheirAlert) {
  Store(MakeAlert("it's", kNow));
  // Equals "it's" up to the quote. If the quote ended the id somewhere on the way, this row would
  // be changed instead.
  Store(MakeAlert("it", kNow));
  Store(MakeAlert("other", kNow));

  EXPECT_EQ(Send("POST", "/api/alerts/other/acknowledge").status, 200);
  EXPECT_EQ(Column("other", "status"), "acknowledged");

  // %27 is the quote in percent-encoded form, so the route has to decode the id before it looks it
  // up.
  EXPECT_EQ(Send("POST", "/api/alerts/it%27s/suppress", R"({"days":30})").status, 200);
  EXPECT_EQ(Column("it's", "status"), "suppressed");
  EXPECT_EQ(Column("it's", "suppressed_until"), std::to_string(kNow + 30 * 86400));
  EXPECT_EQ(Column("it", "status"), "active");

  EXPECT_EQ(Send("POST", "/api/alerts/it%27s/dismiss").status, 200);
  // Dismissing deletes the row instead of giving it another status.
  EXPECT_EQ(Column("it's", "status"), "<none>");
  EXPECT_EQ(Column("it", "status"), "active");
}

TEST_F(AlertsRoutesTest, HugeSuppressCountsDoNotWrapAround) {
  Store(MakeAlert("far", kNow));
  Store(MakeAlert("past", kNow));
  EXPECT_EQ(Send("POST", "/api/alerts/far/suppress", R"({"days":2147483647})").status, 200);
  // 2147483647 days are 185,542,587,100,800 seconds, far too many for 32 bits. The end is held at
  // this fixed limit and does not become a time in the past.
  EXPECT_EQ(Column("far", "suppressed_until"), "253402300799");
  // A count written as a string of digits is as good as a number.
  EXPECT_EQ(Send("POST", "/api/alerts/past/suppress", R"({"days":"2"})").status, 200);
  EXPECT_EQ(Column("past", "suppressed_until"), std::to_string(kNow + 2 * 86400));
}

TEST(SuppressDaysTest, BodyGivesTheDayCount) {
  struct Case {
    std::string body;
    std::optional<int> days;  // nothing: refused
  };
  // A missing count and a bad one differ: an empty body or one without "days" gives the default of
  // 7, while a count that is present but not a whole positive number gives nothing, which the
  // route answers with 400.
  const std::vector<Case> cases = {
      {R"({"days":30})", 30},
      {R"({"days":"14"})", 14},
      {R"({"days": 3 })", 3},
      {R"({"days":"14abc"})", std::nullopt},
      {R"({"days":"x1"})", std::nullopt},
      {"", 7},
      {R"({"days":-2})", std::nullopt},
      {R"({"days":0})", std::nullopt},
      {R"({"days":"","other":5})", 5},
      {R"({"days":99999999999})", std::nullopt},
      {R"({"weeks":3})", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadSuppressDays(c.body), c.days) << c.body;
}

TEST(AlertJsonTest, EscapingKeepsUtf8AndReplacesBrokenBytes) {
  EXPECT_EQ(EscapeAlertJson("Ωμέγα"), "Ωμέγα");
  EXPECT_EQ(EscapeAlertJson("a\"b\\c\b\f\r\x1f"), "a\\\"b\\\\c\\u0008\\u000C\\r\\u001F");
  // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, the three bytes EF BF BD, and the
  // text after it is kept.
  EXPECT_EQ(EscapeAlertJson(std::string("x\xff") + "y"), "x\xEF\xBF\xBDy");
}

TEST(AlertJsonTest, TheUnitOfTheFiguresComesFromTheDetails) {
  struct Case {
    std::string details;
    std::string units;
  };
  // The unit runs from "units=" to the next comma or the end of the text, and may stand first or
  // later. The name must match from its start, so "subunits=GB" gives no unit.
  const Case cases[] = {
      {"metric=cpu_temperature, value=91.5, reference=80, units=C, severity=2", "C"},
      {"metric=usage, value=97.5, reference=90, units=%", "%"},
      {"units=Mbps, severity=1", "Mbps"},
      {"metric=x, subunits=GB, value=1", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    Alert alert = MakeAlert("u", 1);
    alert.technical_details = c.details;
    EXPECT_EQ(Parse(AlertToJson(alert))["metricUnits"].asString(), c.units) << c.details;
  }
}

TEST(AlertJsonTest, UnknownEnumerationsAndNonFiniteFigures) {
  Alert alert = MakeAlert("odd", 1);
  // Numbers outside the enumerations, as a damaged row could hold, have to fall back to a known
  // word.
  alert.alert_type = static_cast<AlertType>(7);
  alert.severity = static_cast<AlertSeverity>(9);
  // JSON has no notation for NaN or infinity, so both are written as 0.00; otherwise the document
  // would not parse.
  alert.current_value = std::numeric_limits<double>::quiet_NaN();
  alert.failure_probability = std::numeric_limits<double>::infinity();
  const std::string json = AlertToJson(alert);
  const Json::Value doc = Parse(json);
  EXPECT_EQ(doc["alertType"].asString(), "threshold");
  EXPECT_EQ(doc["severity"].asString(), "info");
  EXPECT_NE(json.find("\"currentValue\":0.00"), std::string::npos);
  EXPECT_NE(json.find("\"failureProbability\":0.00"), std::string::npos);
}

}  // namespace
}  // namespace brenmoor::service
