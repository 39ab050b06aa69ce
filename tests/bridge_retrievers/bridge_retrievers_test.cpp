/*
 * Checks the texts that the bridge's retrievers give back, from a missing server to full sensor
 * readings. Figures start in a fake hardware source, pass through the telemetry service and its
 * gRPC server, and reach the bridge through one global slot that the retrievers look up. The first
 * fixture builds that chain in two steps, so a test can run with the slot empty or filled; the
 * second puts a real HTTP server in front and reads the same figures over loopback. Tests that
 * touch the source or the server have to start the server first. The storage and fallback tests
 * use no fixture.
 */
#include "Core/service-engine/host/bridge_retrievers.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Bridge/browser/grpc-server/fake_hardware_source.h"
#include "Bridge/browser/grpc-server/fake_inventory_database.h"
#include "Platform/dns/dns.h"
#include "Core/hardware-monitoring/process-monitoring/executable_checks.h"
#include "Platform/executable_trust/executable_trust.h"
#include "Platform/process_table/fake_process_table.h"
#include "Platform/process_table/process_table.h"
#include "Platform/runtime/fake_runtime.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/http-server/grpc_bridge.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Core/service-engine/host/service_host.h"
#include "tests/bridge_retrievers/offline_resolver.h"
#include "tests/http_server/http_client.h"
#include "tests/support/temp_folder.h"

namespace {

using brenmoor::service::FakeHardwareSource;
using brenmoor::service::GrpcBridge;
using brenmoor::service::GrpcServer;

// Compared as exact text, so spacing counts: there is no blank after the colon, unlike in the
// fallback texts further down.
constexpr const char* kServerGone = "{\"error\":\"gRPC server not available\"}";

// Fails the running test when the text is not strict JSON, but does not stop it: the caller goes
// on with whatever value was parsed, so later checks may fail as well.
Json::Value ParseStrict(const std::string& text) {
  Json::CharReaderBuilder builder;
  // strictMode overwrites the builder's settings, and a reader takes them over when it is made, so
  // this has to come before newCharReader.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << "\n" << text;
  return value;
}

// Every getter of the bridge that the service host fills, by name.
struct Getter {
  // More than a label: the fallback test picks its expected text by this name, so renaming a row
  // can change what is expected of it.
  const char* name;
  std::function<std::string(GrpcBridge&)> call;
};

// One row for each getter, with fixed arguments where one is needed (a limit of 5, the view
// "cpu"). A new getter needs a row here to be covered by the empty-slot and fallback tests. The
// shared text is dereferenced, so that getter must return a non-null pointer even when there is no
// server. VerifyProcess has its own answer and is tested apart.
std::vector<Getter> AllGetters() {
  return {
      {"sensors", [](GrpcBridge& b) { return b.GetSensors(); }},
      {"processes", [](GrpcBridge& b) { return b.GetProcesses(); }},
      {"telemetry", [](GrpcBridge& b) { return b.GetTelemetry(); }},
      {"shared telemetry text", [](GrpcBridge& b) { return *b.GetTelemetryText(); }},
      {"inventory", [](GrpcBridge& b) { return b.GetInventory(); }},
      {"health predictions", [](GrpcBridge& b) { return b.GetHealthPredictions(); }},
      {"cpu processes", [](GrpcBridge& b) { return b.GetCpuProcesses(5); }},
      {"memory processes", [](GrpcBridge& b) { return b.GetMemoryProcesses(5); }},
      {"gpu processes", [](GrpcBridge& b) { return b.GetGpuProcesses(5); }},
      {"disk processes", [](GrpcBridge& b) { return b.GetDiskProcesses(5); }},
      {"network processes", [](GrpcBridge& b) { return b.GetNetworkProcesses(5); }},
      {"disk refresher", [](GrpcBridge& b) { return b.RefreshDisks(); }},
      {"system status", [](GrpcBridge& b) { return b.GetSystemStatus(); }},
      {"active view", [](GrpcBridge& b) { return b.SetActiveView("cpu"); }},
      {"che status", [](GrpcBridge& b) { return b.GetCHEStatus(); }},
      {"che statistics", [](GrpcBridge& b) { return b.GetCHEStatistics(); }},
      {"che learning progress", [](GrpcBridge& b) { return b.GetCHELearningProgress(); }},
      {"network telemetry", [](GrpcBridge& b) { return b.GetNetworkTelemetry(); }},
      {"che v2 ensemble", [](GrpcBridge& b) { return b.GetCHEv2Ensemble(); }},
      {"che v2 pipeline", [](GrpcBridge& b) { return b.GetCHEv2Pipeline(); }},
      {"che v2 thresholds", [](GrpcBridge& b) { return b.GetCHEv2Thresholds(); }},
      {"che v2 feedback", [](GrpcBridge& b) { return b.GetCHEv2Feedback(); }},
  };
}

// A telemetry host over a fake hardware source, put into the service host's
// slot as StartServices would; the collector never runs.
class RetrieverTest : public ::testing::Test {
 protected:
  // Installs the retrievers while the slot is still empty. They have to find a server that arrives
  // later, which is why starting one is a separate step.
  void SetUp() override {
    bridge_ = brenmoor::service::CreateGrpcBridge();
    Brenmoor::InstallTelemetryRetrievers(*bridge_);
  }
  // The slot is global and outlives the fixture; without emptying it, the next test would begin
  // with this test's server in place.
  void TearDown() override { Brenmoor::GrpcServerInstance.Take(); }

  // Builds the server with a fixed configuration, OS version and clock, then fills the slot. Tests
  // use source_ directly after this returns, so both nested factories have to have run by then.
  void StartServer() {
    brenmoor::service::TelemetryServiceOptions options;
    options.runtime = runtime_;
    options.database = std::make_shared<brenmoor::service::FakeInventoryDatabase>();
    options.read_config = [] { return Brenmoor::ConfigSnapshot{}; };
    options.read_os_version = [] { return brenmoor::service::OsVersion{"Debian GNU/Linux 12", "6.1.0", "x64"}; };
    // The options are captured by value because they are a local of this function, while the
    // fixture is captured by pointer. The server therefore must not call its factory once the
    // fixture is gone.
    server_ = std::make_shared<GrpcServer>([this, options] {
      return std::make_unique<brenmoor::service::HardwareMonitorServiceImpl>(
          [this] {
            auto fake = std::make_unique<FakeHardwareSource>();
            // Keeps a plain pointer before ownership moves to the service, so that tests can
            // change the readings later. It holds only as long as the service keeps the source.
            source_ = fake.get();
            return fake;
          },
          options);
    });
    Brenmoor::GrpcServerInstance.Set(server_);
  }

  // Makes a list whose CPU share falls strictly with the index: 25 entries run from 50 down to 26,
  // with pids 100 to 124. The entry named stem + "0" is thus first both in list order and by CPU.
  static std::vector<brenmoor::hardware::ProcessInfo> ProcessesNamed(const std::string& stem, int count) {
    std::vector<brenmoor::hardware::ProcessInfo> list(count);
    for (int i = 0; i < count; ++i) {
      list[i].pid = static_cast<std::uint32_t>(100 + i);
      list[i].name = stem + std::to_string(i);
      list[i].cpu_percent = 50.0 - i;
    }
    return list;
  }

  // Declared first, so it is destroyed last, after the bridge and the server that are declared
  // below it.
  brenmoor::testing::TempDataFolder data_;
  // Shared with the service through its options; time moves when a test advances it, which makes
  // reuse of a snapshot predictable.
  std::shared_ptr<brenmoor::platform::FakeRuntime> runtime_ = std::make_shared<brenmoor::platform::FakeRuntime>();
  std::unique_ptr<GrpcBridge> bridge_;
  // A second owner beside the global slot. To let go of the server, a test has to empty the slot
  // and reset this as well.
  std::shared_ptr<GrpcServer> server_;
  // Not owned, and null until StartServer has run.
  FakeHardwareSource* source_ = nullptr;
};

TEST_F(RetrieverTest, EveryRetrieverAnswersServerNotAvailableWhenTheSlotIsEmpty) {
  for (const auto& getter : AllGetters()) {
    SCOPED_TRACE(getter.name);
    EXPECT_EQ(getter.call(*bridge_), kServerGone);
  }
  // No verifier is installed: the bridge's own answer, whatever is named.
  EXPECT_EQ(bridge_->VerifyProcess("a.exe", "/no/such/a"), "{\"error\":\"Process verifier not set\"}");
  // One path that does not exist, one that normally does and an empty one get the same answer, so
  // the text cannot depend on the file.
  EXPECT_EQ(bridge_->VerifyProcess("env", "/usr/bin/env"), "{\"error\":\"Process verifier not set\"}");
  EXPECT_EQ(bridge_->VerifyProcess("a.exe", ""), "{\"error\":\"Process verifier not set\"}");
}

// Goes from a filled slot to an empty one on the same bridge. A retriever that remembered the
// server from its first call would still answer with readings and fail here.
TEST_F(RetrieverTest, RetrieversReadTheSlotAtEachCall) {
  StartServer();
  EXPECT_NE(bridge_->GetSensors(), kServerGone);
  // The shut-down empties the slot while the bridge lives on.
  Brenmoor::GrpcServerInstance.Take();
  // Taking the server out of the slot dropped one reference; this drops the fixture's own. From
  // here on source_ must not be used.
  server_.reset();
  for (const auto& getter : AllGetters()) {
    SCOPED_TRACE(getter.name);
    EXPECT_EQ(getter.call(*bridge_), kServerGone);
  }
}

TEST_F(RetrieverTest, PrintedSnapshotsCarryEveryFieldAndEscapeFailures) {
  StartServer();
  brenmoor::hardware::CpuInfo cpu;
  // 42.5 has an exact binary form, so it can be compared for equality after the trip through JSON
  // text.
  cpu.utilization_percent = 42.5;
  source_->SetCpu(cpu);

  const auto sensors = ParseStrict(bridge_->GetSensors());
  EXPECT_EQ(sensors["cpu"]["utilizationPercent"].asDouble(), 42.5);
  // Fields without presence are printed at their default.
  EXPECT_TRUE(sensors["cpu"].isMember("coreUsages"));
  EXPECT_TRUE(sensors.isMember("dataSources"));

  EXPECT_TRUE(ParseStrict(bridge_->GetTelemetry()).isMember("cpu"));
  // The route's shared text is the same text, and within the snapshot's
  // reuse (the fake clock stands still) the same object every time.
  const auto shared = bridge_->GetTelemetryText();
  // Fatal on purpose, since the next check dereferences the pointer.
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(*shared, bridge_->GetTelemetry());
  // Compares addresses, not contents. The first pointer is still held, so its address cannot have
  // been reused for a new object.
  EXPECT_EQ(bridge_->GetTelemetryText().get(), shared.get());
  EXPECT_TRUE(ParseStrict(bridge_->GetProcesses()).isMember("topProcesses"));
  EXPECT_TRUE(ParseStrict(bridge_->GetInventory()).isMember("components"));

  // Before the first collection the sensors come straight from the source,
  // so its failure reaches the retriever; the message is escaped.
  source_->ThrowFrom("cpu", "bad \"cpu\" read\n");
  const std::string failed = bridge_->GetSensors();
  // The quotes and the line break of the thrown message must appear as escapes. Parsing the answer
  // afterwards has to bring back the raw message, which shows that nothing was escaped twice.
  EXPECT_EQ(failed, "{\"error\":\"Failed to get sensors: bad \\\"cpu\\\" read\\n\"}");
  EXPECT_EQ(ParseStrict(failed)["error"].asString(), "Failed to get sensors: bad \"cpu\" read\n");
}

TEST_F(RetrieverTest, ProcessListsHonourTheLimit) {
  StartServer();
  // The fake's views: 0 CPU, 1 GPU, 2 memory, 3 disk, 4 network.
  struct Case {
    const char* name;
    // The index under which the fake keeps this list; it must match the getter in the same row, or
    // the name check on the first entry fails.
    int source_view;
    std::function<std::string(GrpcBridge&, int)> call;
  };
  const Case cases[] = {
      {"cpu", 0, [](GrpcBridge& b, int n) { return b.GetCpuProcesses(n); }},
      {"gpu", 1, [](GrpcBridge& b, int n) { return b.GetGpuProcesses(n); }},
      {"memory", 2, [](GrpcBridge& b, int n) { return b.GetMemoryProcesses(n); }},
      {"disk", 3, [](GrpcBridge& b, int n) { return b.GetDiskProcesses(n); }},
      {"network", 4, [](GrpcBridge& b, int n) { return b.GetNetworkProcesses(n); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 25 entries are more than the default of 10, so the three limits below lead to three
    // different sizes: 10, 3 and 25.
    source_->SetProcesses(c.source_view, ProcessesNamed(c.name, 25));
    struct LimitCase {
      int limit;
      unsigned expected;
    };
    // 0 asks for 10; a negative limit becomes a huge count: every process.
    for (const LimitCase& l : {LimitCase{0, 10}, LimitCase{3, 3}, LimitCase{-1, 25}}) {
      SCOPED_TRACE(l.limit);
      const auto value = ParseStrict(c.call(*bridge_, l.limit));
      // jsoncpp returns member names sorted, so this list is alphabetical and says nothing about
      // the printed order.
      EXPECT_EQ(value.getMemberNames(), (std::vector<std::string>{"processes", "timestampMs"}));
      EXPECT_EQ(value["processes"].size(), l.expected);
      // A shortened list must keep the front: for the CPU view the first entry is "cpu0" under
      // each of the limits. The stem also proves that the getter read its own view.
      EXPECT_EQ(value["processes"][0]["name"].asString(), std::string(c.name) + "0");
      EXPECT_TRUE(value["timestampMs"].isString());
    }
  }
  // An empty view still prints its members.
  source_->SetProcesses(4, {});
  // View 4 held 25 entries from the loop and was just replaced by none. The array must still be
  // printed, so that a reader can go through it without testing for its presence.
  const auto empty = ParseStrict(bridge_->GetNetworkProcesses(10));
  EXPECT_TRUE(empty["processes"].isArray());
  EXPECT_EQ(empty["processes"].size(), 0u);
}

TEST_F(RetrieverTest, DiskRefresherResetsTheDiskCachesAndAnswersItsFixedText) {
  StartServer();
  // Counted relative to this value, so resets made while the server started do not matter.
  const int before = source_->disk_resets();
  EXPECT_EQ(bridge_->RefreshDisks(),
            "{\"status\":\"success\", \"message\":\"Disk data refreshed with baseline reset\"}");
  EXPECT_EQ(source_->disk_resets(), before + 1);
}

TEST_F(RetrieverTest, SystemStatusWritesTheSevenFlagsInOrder) {
  StartServer();
  // These two flags come from the fake, so the pattern below can demand true for them while it
  // leaves the machine's own flags open.
  source_->SetLHMReady(true);
  source_->SetDcmSensors(true);
  const std::string status = bridge_->GetSystemStatus();
  // The first five flags depend on the machine; the data folder's space on
  // its disk. This process never opened the database.
  static const std::regex shape(
      R"(\{"adminRights":(true|false),"lhmAvailable":true,"smartmonAvailable":(true|false),)"
      R"("cdiAvailable":(true|false),"adv":(true|false),"r0":(true|false),"dcm":true,)"
      R"("dataFolderFull":(true|false),"dataFolderFreeBytes":[0-9]+,"databaseOpen":false,)"
      R"("databaseError":"not opened yet","databaseSetAside":""\})");
  // regex_match has to cover the whole text, so an added, missing or moved member fails, not just
  // a wrong value.
  EXPECT_TRUE(std::regex_match(status, shape)) << status;

  // Flips both flags while the server keeps running: the status has to be built from the source at
  // the call, not kept from the first one.
  source_->SetLHMReady(false);
  source_->SetDcmSensors(false);
  const auto value = ParseStrict(bridge_->GetSystemStatus());
  EXPECT_FALSE(value["lhmAvailable"].asBool());
  EXPECT_FALSE(value["dcm"].asBool());
}

// The data folder counts as full below 32 MiB writable; a folder not made
// yet is measured on its nearest existing parent; the database's reason is
// told only while it is not open; a damaged database set aside at start is
// named, also once a new one is open.
TEST(StorageStatusTest, TellsTheDataFolderSpaceAndTheDatabaseState) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> free_bytes;  // none: the space cannot be asked
    Brenmoor::Database::DatabaseState database;
    // The expected text has no surrounding braces, because the function returns members to be
    // placed inside a larger object.
    std::string members;
  };
  // The limit is 32 * 1024 * 1024 = 33554432 bytes: one byte less is full, exactly that much is
  // not. Zero free bytes and unknown space both print 0, and only dataFolderFull tells them apart.
  // In the 5 GiB row the database is open, so its leftover error text must come out empty.
  const Case cases[] = {
      {"empty disk", 0, {true, "", ""},
       R"("dataFolderFull":true,"dataFolderFreeBytes":0,"databaseOpen":true,"databaseError":"","databaseSetAside":"")"},
      {"one byte short", 33554431, {false, "database or disk is full", ""},
       R"("dataFolderFull":true,"dataFolderFreeBytes":33554431,"databaseOpen":false,)"
       R"("databaseError":"database or disk is full","databaseSetAside":"")"},
      {"just enough", 33554432, {true, "", ""},
       R"("dataFolderFull":false,"dataFolderFreeBytes":33554432,"databaseOpen":true,"databaseError":"",)"
       R"("databaseSetAside":"")"},
      {"5 GiB", 5368709120, {true, "left from before", ""},
       R"("dataFolderFull":false,"dataFolderFreeBytes":5368709120,"databaseOpen":true,"databaseError":"",)"
       R"("databaseSetAside":"")"},
      {"unknown space", std::nullopt, {false, "unable to open \"x\"", ""},
       R"("dataFolderFull":false,"dataFolderFreeBytes":0,"databaseOpen":false,"databaseError":"unable to open \"x\"",)"
       R"("databaseSetAside":"")"},
      {"damaged database set aside", 5368709120,
       {true, "", "/var/lib/Brenmoor/database/brenmoor.db.corrupted_1765000000"},
       R"("dataFolderFull":false,"dataFolderFreeBytes":5368709120,"databaseOpen":true,"databaseError":"",)"
       R"("databaseSetAside":"/var/lib/Brenmoor/database/brenmoor.db.corrupted_1765000000")"},
  };
  const std::filesystem::path folder = "/var/lib/brenmoor-test/not-yet";
  for (const Case& c : cases) {
    // Records each path in the order it is asked, so the walk up the folders is checked as well as
    // its result.
    std::vector<std::filesystem::path> asked;
    Brenmoor::StorageStatusSources sources;
    sources.data_folder = folder;
    // Stands in for the disk. The folder itself never answers, so each case has to climb at least
    // one step; with known space its parent answers, with unknown space no path does.
    sources.query_space = [&](const std::filesystem::path& path) -> std::optional<brenmoor::platform::VolumeSpace> {
      asked.push_back(path);
      if (!c.free_bytes || path == folder) return std::nullopt;  // not there yet
      return brenmoor::platform::VolumeSpace{10'000'000'000, *c.free_bytes, *c.free_bytes};
    };
    sources.database = [&] { return c.database; };
    EXPECT_EQ(Brenmoor::StorageStatusMembers(sources), c.members) << c.name;
    // With known space the walk stops at the first answer, after two questions. Without any answer
    // it goes up to the root, five questions in all, and has to end there although the root has no
    // further parent.
    const std::vector<std::filesystem::path> expected =
        c.free_bytes ? std::vector<std::filesystem::path>{folder, folder.parent_path()}
                     : std::vector<std::filesystem::path>{folder, "/var/lib/brenmoor-test", "/var/lib", "/var", "/"};
    EXPECT_EQ(asked, expected) << c.name;
  }
}

TEST_F(RetrieverTest, ActiveViewSetterSwitchesTheViewAndPrefetchesItsProcesses) {
  StartServer();
  // All five views are filled, including disk, so a null list for "disk" comes from the setter and
  // not from an empty view. 15 entries are more than the 10 expected back.
  for (int view = 0; view < 5; ++view) source_->SetProcesses(view, ProcessesNamed("p", 15));

  struct Case {
    std::string name;
    std::string active_after;  // as the telemetry service reports it
    bool with_processes;
  };
  const Case cases[] = {
      {"cpu", "cpu", true},         {"memory", "memory", true}, {"gpu", "gpu", true},
      {"network", "network", true}, {"disk", "disk", false},    {"motherboard", "motherboard", false},
      {"dashboard", "dashboard", false},
      // Names are matched exactly: anything else is the dashboard.
      {"CPU", "dashboard", false},
      {"x\"}],\"success\":false,\"y\":\"\n", "dashboard", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = bridge_->SetActiveView(c.name);
    const auto value = ParseStrict(answer);
    // For the name with quotes, brackets and a line break this is the main check: unescaped, it
    // would end the message early and add members of its own, such as a second "success".
    EXPECT_EQ(value.getMemberNames(), (std::vector<std::string>{"message", "processes", "success"}));
    EXPECT_TRUE(value["success"].asBool());
    EXPECT_EQ(value["message"].asString(), "View set to " + c.name);
    // rfind with position 0 tests for a prefix. It pins the printed order, which the sorted member
    // names cannot show.
    EXPECT_EQ(answer.rfind("{\"success\":true,\"message\":", 0), 0u) << answer;
    if (c.with_processes) {
      // The outer member holds a whole process-list answer, whose own member of the same name is
      // the array.
      EXPECT_EQ(value["processes"]["processes"].size(), 10u);
    } else {
      // jsoncpp also reports a missing member as null, so the text search below makes sure that
      // null was really printed, and as the last member.
      EXPECT_TRUE(value["processes"].isNull());
      EXPECT_NE(answer.find(",\"processes\":null}"), std::string::npos) << answer;
    }
    EXPECT_EQ(server_->service()->GetActiveViewName(), c.active_after);
  }
}

// Compares each bridge getter with the server's own method behind it. The two texts come from
// separate calls, so figures that move between calls are masked first.
TEST_F(RetrieverTest, ServiceTextsArePassedOnUnchanged) {
  StartServer();
  struct Case {
    const char* name;
    std::string (GrpcBridge::*getter)();
    std::function<std::string()> direct;
  };
  const Case cases[] = {
      {"che status", &GrpcBridge::GetCHEStatus, [this] { return server_->GetCHEStatus(); }},
      {"che statistics", &GrpcBridge::GetCHEStatistics, [this] { return server_->GetCHEStatistics(); }},
      {"che learning", &GrpcBridge::GetCHELearningProgress, [this] { return server_->GetCHELearningProgress(); }},
      {"che v2 ensemble", &GrpcBridge::GetCHEv2Ensemble, [this] { return server_->GetCHEv2Ensemble(); }},
      // The pipeline figures are the statistics' stage counts.
      {"che v2 pipeline", &GrpcBridge::GetCHEv2Pipeline, [this] { return server_->GetCHEStatistics(); }},
      {"che v2 thresholds", &GrpcBridge::GetCHEv2Thresholds, [this] { return server_->GetCHEv2Thresholds(); }},
      {"che v2 feedback", &GrpcBridge::GetCHEv2Feedback, [this] { return server_->GetCHEv2Feedback(); }},
      {"network telemetry", &GrpcBridge::GetNetworkTelemetry, [this] { return server_->GetNetworkTelemetryJson(); }},
  };
  // The engine's smoothed processing time moves on every statistics call, and
  // so do the LSTM's gradient figure (the change of the loss since the last
  // call) and its learning rate (halved once the loss has stood still for ten
  // calls).
  const auto steady = [](std::string json) {
    // Replaces each such value up to the next comma: "processingTimeMs":0.5,"a":1 becomes
    // "processingTimeMs":_,"a":1. The result is no longer JSON and serves only for comparing text.
    // For a last member the match would take the closing brace too, equally on both sides.
    return std::regex_replace(json, std::regex("\"(processingTimeMs|lstmGradientNorm|lstmLearningRate)\":[^,]*"),
                              "\"$1\":_");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // unique_ptr offers no ->* operator, so the bridge is dereferenced before the member pointer
    // is applied.
    EXPECT_EQ(steady(((*bridge_).*(c.getter))()), steady(c.direct()));
  }
}

TEST_F(RetrieverTest, HealthPredictionsOfALearningEngineHaveNoPredictionsYet) {
  StartServer();
  const auto value = ParseStrict(bridge_->GetHealthPredictions());
  // The names are in jsoncpp's sorted order. The predictions member has to be there even though it
  // holds nothing yet.
  EXPECT_EQ(value.getMemberNames(),
            (std::vector<std::string>{"componentNames", "confidencePercentage", "initializationStatus",
                                      "learningStage", "predictions", "systemHealth"}));
  EXPECT_EQ(value["predictions"].size(), 0u);
  EXPECT_FALSE(value["learningStage"]["canMakePredictions"].asBool());
}

// The web API over a fake hardware source, as the service host wires it:
// the routes that serve figures from the sensor service's readings.
class SensorFigureRoutesTest : public RetrieverTest {
 protected:
  // The order matters: the base makes the bridge, StartServer makes the service, and only then can
  // the web server be tied to both.
  void SetUp() override {
    RetrieverTest::SetUp();
    StartServer();
    // Port 0 lets the system pick a free one, which the helpers read back through BoundPort. A
    // failed start leaves SetUp at this point, with nothing wired.
    ASSERT_TRUE(web_.Start(0, (data_.program_data() / "ui").string()));
    web_.SetGrpcBridge(bridge_.get());
    server_->service()->SetWebServer(&web_);
  }
  // Undoes the wiring in reverse. web_ belongs to this derived class and is destroyed before the
  // base's server_, so the service must drop its pointer first.
  void TearDown() override {
    server_->service()->SetWebServer(nullptr);
    web_.Stop();
    RetrieverTest::TearDown();
  }

  // Asks over a real loopback connection. A status other than 200 is recorded but does not stop
  // the test; the body is parsed all the same.
  Json::Value Get(const std::string& target) {
    const int port = web_.BoundPort();
    const auto reply = brenmoor::testing::Exchange(port, brenmoor::testing::BuildRequest("GET", target, port));
    EXPECT_EQ(reply.status, 200) << target << "\n" << reply.raw;
    return ParseStrict(reply.body);
  }

  // The update that a browser opening the stream gets first: the one the
  // last collector cycle pushed.
  Json::Value LatestPush() {
    const int port = web_.BoundPort();
    // The stream stays open after its first event, so the reply cannot be read to its end; the
    // socket is read up to known marks and then closed here.
    const int fd = brenmoor::testing::ConnectLoopback(port);
    brenmoor::testing::SendText(fd, brenmoor::testing::BuildRequest("GET", "/api/stream", port));
    const std::string start = "data: {\"sensors\"";
    std::string pending;
    brenmoor::testing::ReadUntil(fd, start, pending);
    // Drops the response headers and whatever else precedes the event. If the start was not found,
    // find returns npos and this clears the whole text.
    pending.erase(0, pending.find(start));
    // A blank line ends an event in the stream format.
    brenmoor::testing::ReadUntil(fd, "\n\n", pending);
    ::close(fd);
    const std::size_t end = pending.find("\n\n");
    EXPECT_NE(end, std::string::npos) << pending;
    // Cuts off the 6 characters of "data: " and the blank line. With 10 characters of JSON, end is
    // 16 and the cut takes 10 characters from position 6.
    return ParseStrict(pending.substr(6, end - 6));
  }

  // Declared in the derived class, so it is destroyed before the bridge and the server it points
  // to.
  brenmoor::service::HttpServer web_;
};

TEST_F(SensorFigureRoutesTest, FiguresFromOldSensorReadingsSayHowOldTheyAre) {
  using namespace std::chrono_literals;
  using brenmoor::hardware::LHMStatus;
  const std::string old_text = "LibreHardwareMonitor not answering; last readings 12 s old";
  struct Case {
    const char* what;
    LHMStatus status;
    std::optional<std::string> note;  // what every route says; none: the member is absent
  };
  // Each status carries a text, but only the old readings may bring up a note: a text alone is not
  // enough. The absent note after the first case also shows that an earlier one does not linger.
  const Case cases[] = {
      {"readings 12 s old", LHMStatus{false, false, old_text, 12s, true}, old_text},
      {"fresh readings", LHMStatus{false, true, "LibreHardwareMonitor ready", 800ms, false}, std::nullopt},
      {"no sensor service",
       LHMStatus{false, false, "LibreHardwareMonitor not available (PDH fallback active)", std::nullopt, false},
       std::nullopt},
  };
  // The member has a different name on each kind of route, so it is passed in. Where no note is
  // expected the member must be missing altogether; an empty string would fail.
  const auto expect_note = [](const Json::Value& holder, const char* member, const Case& c, const char* route) {
    if (c.note) {
      EXPECT_EQ(holder[member].asString(), *c.note) << c.what << ": " << route;
    } else {
      EXPECT_FALSE(holder.isMember(member)) << c.what << ": " << route << "\n" << holder.toStyledString();
    }
  };
  auto& service = *server_->service();
  for (const auto& c : cases) {
    // Set before the clock moves and the cycle runs, so that both the collected snapshot and the
    // pushed update are built from this case's status.
    source_->SetLHMStatus(c.status);
    // Past the quarter second in which requests share one collection.
    runtime_->Advance(1s);
    // Runs one cycle on the test's own thread. When it returns, the update that LatestPush reads
    // has been pushed, so no waiting is needed.
    auto state = service.StartCollectorState();
    service.RunCollectorCycle(state);

    expect_note(Get("/api/sensors")["dataSources"], "Sensors", c, "/api/sensors");
    expect_note(Get("/api/telemetry")["dataSources"], "Sensors", c, "/api/telemetry");
    expect_note(LatestPush()["sensors"], "sensorStatus", c, "/api/stream");
    // Kept in a named value because board points into it and is used after the loop.
    const Json::Value components = Get("/api/inventory")["components"];
    const Json::Value* board = nullptr;
    for (const auto& component : components) {
      if (component["componentType"].asString() == "Motherboard") board = &component;
    }
    // Fatal, as the pointer is dereferenced on the next line.
    ASSERT_NE(board, nullptr) << components.toStyledString();
    expect_note((*board)["properties"], "sensor_status", c, "/api/inventory");
  }
}

TEST(FallbackRetrievers, AnswerTheirFixedTexts) {
  auto bridge = brenmoor::service::CreateGrpcBridge();
  Brenmoor::InstallFallbackRetrievers(*bridge);
  const std::string unavailable =
      "{\"error\": \"gRPC server unavailable\", \"message\": \"Brenmoor service failed to start properly. Please "
      "check that port 50051 is not in use and try running as Administrator.\"}";
  const std::string no_processes =
      "{\"error\": \"gRPC server unavailable\", \"message\": \"Process monitoring requires the gRPC server to be "
      "running.\"}";
  // Starts from the general text and overrides it by name: "cpu processes" gets the
  // process-monitoring text, while plain "processes" keeps the general one. The disk refresher and
  // the view setter have texts of their own.
  for (const auto& getter : AllGetters()) {
    SCOPED_TRACE(getter.name);
    const std::string name = getter.name;
    std::string expected = unavailable;
    if (name.find("processes") != std::string::npos && name != "processes") expected = no_processes;
    if (name == "disk refresher") expected = "{\"status\":\"Disk refresh not available\"}";
    if (name == "active view") expected = "{\"error\":\"Active view setter not available\"}";
    EXPECT_EQ(getter.call(*bridge), expected);
    // Checks that the fixed text itself is valid JSON, which comparing strings does not show.
    ParseStrict(expected);
  }
  // A negative limit, which means every process when a server runs, changes nothing here.
  EXPECT_EQ(bridge->GetCpuProcesses(-1), no_processes);
  EXPECT_EQ(bridge->VerifyProcess("a", "b"), "{\"error\":\"Process verifier not set\"}");
}

}  // namespace
