#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <chrono>
#include <memory>
#include <optional>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CloudBackend/cloud_server.h"
#include "CloudBackend/cloud_store.h"
#include "CloudBackend/testing/self_signed_certificate.h"
#include "CloudBackend/testing/throwaway_postgres.h"
#include "Core/che/adaptive_threshold_manager.h"
#include "Core/che/che_engine.h"
#include "Core/che/cloud_advice_client.h"
#include "Core/che/cloud_connection.h"
#include "Core/che/cloud_exporter.h"
#include "Core/che/cloud_priors.h"
#include "Platform/http/http_client.h"
#include "Platform/registry/registry.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/cloud_client/patient_http_client.h"
#include "tests/che_persistence/persistence_fixture.h"
#include "tests/support/temp_folder.h"

namespace Brenmoor::CHE {

class CHEEngineTestPeer {
 public:
  static std::map<SystemState, std::set<std::string>> KnownProcesses(CHEEngine& e) {
    std::lock_guard lock(e.known_processes_mutex_);
    return e.known_processes_;
  }
};

namespace {

using brenmoor::platform::FakeRuntime;
using namespace std::chrono_literals;

// Both machines report this hardware, so they share one bucket.
constexpr char kBucket[] = "cpu_amd_ryzen_5__gpu_geforce_rtx__ssd";

using testing::Parse;
using testing::PatientHttpClient;

// The service and the real backend on loopback, with the store the
// parameter names: "sqlite" or "postgresql".
class CloudEndToEndTest : public PersistenceTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    PersistenceTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string kind = GetParam();
    if (kind == "postgresql") {
      const auto binaries = brenmoor::cloud::testing::ThrowawayPostgres::FindServerBinaries();
      if (!binaries) GTEST_SKIP() << brenmoor::cloud::testing::kPostgresMissing;
      postgres_ = std::make_unique<brenmoor::cloud::testing::ThrowawayPostgres>(*binaries,
                                                                                brenmoor::testing::TestCacheFolder());
      store_ = brenmoor::cloud::OpenPostgresStore(postgres_->ConnectionString());
    } else {
      store_ = brenmoor::cloud::OpenSqliteStore((backend_folder_.path() / "fleet.db").string());
    }
    // Both machines have reported for a while, so that the backend counts
    // them for their bucket: rollups of it received in four hours over the
    // day before, in a state the test does not look at.
    const std::int64_t start_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(start_.time_since_epoch()).count();
    for (const char* machine : {"machine-a", "machine-b"}) {
      for (const int hours_back : {30, 29, 28, 2}) {
        brenmoor::cloud::Rollup history;
        history.machine_hash = machine;
        history.bucket_key = kBucket;
        history.state = "Conferencing";
        history.sample_count = 1;
        history.received_ms = start_ms - std::int64_t{hours_back} * 3600000;
        history.ts_hour_ms = history.received_ms / 3600000 * 3600000;
        store_->AddRollup(history, std::nullopt);
      }
    }
    const auto certificate = brenmoor::cloud::MakeSelfSignedCertificate(backend_folder_.path());
    brenmoor::cloud::CloudServerOptions options;
    options.port = 0;
    options.certificate_file = certificate.certificate.string();
    options.key_file = certificate.key.string();
    options.store = store_;
    options.threads = 2;
    // Figures worked out afresh for every read, so that each rollup shows.
    options.figures_max_age_ms = 0;
    // The backend keeps the machines' clock: it takes only hours near its own.
    options.now_ms = [runtime = runtime_] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(runtime->SystemNow().time_since_epoch()).count();
    };
    server_ = std::make_unique<brenmoor::cloud::CloudServer>(options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;

    auto connection = std::make_shared<CloudConnection>();
    connection->base_url = "https://127.0.0.1:" + std::to_string(server_->port());
    connection->http =
        std::make_shared<PatientHttpClient>(brenmoor::platform::MakeCurlHttpClient({certificate.certificate.string()}));
    connection_ = connection;

    runtime_->SetSystemNow(start_);
    BecomeMachine("machine-a");
    CHEEngineOptions engine_options;
    engine_options.runtime = runtime_;
    engine_options.randomSeed = 7;
    engine_ = std::make_unique<CHEEngine>(engine_options);
    ASSERT_TRUE(engine_->Initialize(nullptr, facade_.get()));
    engine_->SetCloudConnection(connection_);
    state_ = engine_->GetCurrentStateName();
  }

  void TearDown() override {
    engine_.reset();
    if (server_) server_->Stop();
    PersistenceTest::TearDown();
  }

  // The history now describes machine `id` with the bucket's hardware,
  // company and user names included, as the identity row holds them.
  void BecomeMachine(const std::string& id) {
    Exec("DELETE FROM hardware_components");
    Exec("DELETE FROM hardware_inventory_snapshots");
    Exec("DELETE FROM machine_identity");
    // Installed at the machines' own time: the table's default would take
    // the real clock, which the backend refuses as far from the test's.
    const std::string installed =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(start_.time_since_epoch()).count());
    Exec("INSERT INTO machine_identity (machine_id, company_name, user_name, user_full_name, computer_name, "
         "hostname, windows_version, installation_date, last_seen) VALUES ('" + id + "', 'Acme Ltd', 'jdoe', "
         "'Jane Doe', 'DESK-" + id + "', 'desk', 'Debian 12', " + installed + ", " + installed + ")");
    Exec("INSERT INTO hardware_inventory_snapshots (snapshot_id, machine_id, snapshot_hash) VALUES ('s-" + id +
         "', '" + id + "', 'h-" + id + "')");
    Exec("INSERT INTO hardware_components (snapshot_id, component_type, component_index, model, properties) VALUES "
         "('s-" + id + "', 'CPU', 0, 'Ryzen 5', '{\"name\":\"AMD Ryzen 5 5600X\"}'), "
         "('s-" + id + "', 'GPU', 0, 'RTX', '{\"name\":\"GeForce RTX 3060\"}'), "
         "('s-" + id + "', 'Disk', 0, 'WD', '{\"model\":\"WD Blue\",\"disk_type\":\"SSD\"}'), "
         "('s-" + id + "', 'Memory', 0, NULL, '{\"capacity_gb\":16}')");
  }

  // A second machine of the bucket: its own exporter and connection.
  std::unique_ptr<CloudExporter> SecondMachineExporter() {
    CloudExporterOptions options;
    options.runtime = runtime_;
    options.database = facade_.get();
    options.connection = [c = connection_] { return c; };
    options.config = [] { return ConfigSnapshot{}; };
    options.registry = brenmoor::platform::Registry::InFolder(registry_folder_.path());
    options.executable_folder = registry_folder_.path();
    options.signatures = [](int) {
      return std::string("[{\"process_name\":\"render.exe\",\"avg_cpu_usage\":35,\"execution_count\":12}]");
    };
    return std::make_unique<CloudExporter>(std::move(options));
  }

  static void Feed(CloudExporter& exporter, double cpu, const std::string& state, double net = 1) {
    exporter.AddSample(cpu, 20, 45, 4, net, 55, 50, state);
    exporter.ProcessPendingSamples();
  }

  // What the machines sent in the test, without the history before it.
  std::vector<brenmoor::cloud::Rollup> Stored() {
    return store_->LoadRollups(
        kBucket, std::chrono::duration_cast<std::chrono::milliseconds>(start_.time_since_epoch()).count(), 1000);
  }

  // 10:20 UTC: the hour turns 40 minutes later in every whole-hour zone.
  const brenmoor::platform::SystemTime start_ = brenmoor::platform::SystemTime(std::chrono::seconds(1772878800));
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  brenmoor::testing::TempFolder backend_folder_;
  brenmoor::testing::TempFolder registry_folder_;
  std::unique_ptr<brenmoor::cloud::testing::ThrowawayPostgres> postgres_;
  std::shared_ptr<brenmoor::cloud::CloudStore> store_;
  std::unique_ptr<brenmoor::cloud::CloudServer> server_;
  std::shared_ptr<const CloudConnection> connection_;
  std::unique_ptr<CHEEngine> engine_;
  std::string state_;
};

TEST_P(CloudEndToEndTest, RollupsReachTheStoreAndTheFleetShapesPriorsAndAdvice) {
  // ---- The first machine's rollups, on the engine's own exporter ----------
  CloudExporter& exporter = engine_->GetCloudExporter();
  Feed(exporter, 80.0, state_);  // the start-up flush
  std::vector<brenmoor::cloud::Rollup> stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].machine_hash, "machine-a");
  EXPECT_EQ(stored[0].state, state_);
  EXPECT_EQ(stored[0].sample_count, 1);
  EXPECT_EQ(stored[0].values[brenmoor::cloud::kCpuP50], 80.0);

  // Within the hour nothing leaves; the sample that sees the next hour
  // takes the finished one with it.
  const std::int64_t first_hour = stored[0].ts_hour_ms;
  for (double cpu : {70.0, 75.0, 90.0}) {
    runtime_->Advance(10min);  // the system clock with it
    Feed(exporter, cpu, state_);
  }
  EXPECT_EQ(Stored().size(), 1u);
  runtime_->SetSystemNow(start_ + 45min);
  Feed(exporter, 85.0, state_);
  // It belongs to the hour the exporter started in, where the machine
  // counts once: the hourly rollup takes the place of the start-up one.
  stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ts_hour_ms, first_hour);
  EXPECT_EQ(stored[0].sample_count, 4);
  EXPECT_EQ(stored[0].values[brenmoor::cloud::kCpuP95], 85.0);  // position 2 of 70, 75, 85, 90

  // The summary that rode on the first rollup left without the names of
  // the user or the company, and the backend kept none of the machine's.
  for (const char* text : {"Acme", "Jane", "jdoe"}) {
    EXPECT_EQ(exporter.SummaryJson().find(text), std::string::npos) << text;
  }
  const std::optional<brenmoor::cloud::MachineRecord> machine = store_->LoadMachine("machine-a");
  ASSERT_TRUE(machine);
  EXPECT_EQ(machine->bucket_key, kBucket);
  const Json::Value summary = Parse(machine->summary_json);
  EXPECT_EQ(summary["cpu_model"].asString(), "AMD Ryzen 5 5600X");
  for (const char* text : {"Acme", "Jane", "jdoe", "DESK-"}) {
    EXPECT_EQ(machine->summary_json.find(text), std::string::npos) << text;
  }

  // ---- Priors with the first machine alone ----------------------------------
  auto thresholds = CreateAdaptiveThresholdManager(runtime_);
  const SystemState state = state_ == "Idle"      ? SystemState::IDLE
                            : state_ == "Gaming"  ? SystemState::GAMING
                            : state_ == "Working" ? SystemState::WORKING
                                                  : SystemState::STREAMING;
  ASSERT_TRUE(FetchCloudPriors(thresholds.get(), *engine_, *engine_->GetCloudConnection(), facade_.get()));
  const ThresholdSet alone = thresholds->GetThreshold("CPU", "utilization_percent", state);
  EXPECT_EQ(alone.warning_threshold, 85.0);  // the machine's one rollup of its hour
  EXPECT_EQ(alone.samples_collected, 4);
  EXPECT_TRUE(CHEEngineTestPeer::KnownProcesses(*engine_).empty());

  // ---- Advice before and after the fleet has the signal ---------------------
  CloudAdviceClientOptions advice_options;
  advice_options.runtime = runtime_;
  advice_options.engine = engine_.get();
  advice_options.database = facade_.get();
  advice_options.connection = [this] { return engine_->GetCloudConnection(); };
  CloudAdviceClient advice(advice_options);
  ProposedEvent event;
  event.componentType = "GPU";
  event.metricName = "temperature";  // no rollup carries it: no fleet texts
  event.value = 91.0;
  event.reference = 60.0;
  std::string english = "local", greek = "topiko";
  double warn = 0, crit = 0;
  EXPECT_FALSE(advice.TryFetchCloudAdvice(event, english, greek, warn, crit));
  EXPECT_EQ(english, "local");

  // ---- A second machine of the same bucket ----------------------------------
  BecomeMachine("machine-b");
  auto second = SecondMachineExporter();
  // A busier machine: its start-up rollup (95 alone) and then, for the same
  // hour, 97 and 96, which take its place.
  Feed(*second, 95.0, state_);
  Feed(*second, 97.0, state_);
  runtime_->SetSystemNow(start_ + 2h);
  Feed(*second, 96.0, state_);
  stored = Stored();
  ASSERT_EQ(stored.size(), 2u);
  const auto from_b = std::find_if(stored.begin(), stored.end(), [](const auto& r) { return r.machine_hash == "machine-b"; });
  ASSERT_NE(from_b, stored.end());
  EXPECT_EQ(from_b->sample_count, 2);
  EXPECT_EQ(from_b->values[brenmoor::cloud::kCpuP95], 96.0);  // position 0 of 96, 97

  // Two machines, one voice each: the 90th percentile of their peaks 85 and
  // 96, by nearest rank, is the lower one.
  ASSERT_TRUE(FetchCloudPriors(thresholds.get(), *engine_, *engine_->GetCloudConnection(), facade_.get()));
  const ThresholdSet fleet = thresholds->GetThreshold("CPU", "utilization_percent", state);
  EXPECT_EQ(fleet.warning_threshold, 85.0);
  EXPECT_EQ(fleet.samples_collected, 4 + 2);
  const auto known = CHEEngineTestPeer::KnownProcesses(*engine_);
  ASSERT_EQ(known.count(state), 1u);
  EXPECT_EQ(known.at(state), std::set<std::string>{"render"});

  event.componentType = "CPU";
  event.metricName = "utilization";
  english.clear();
  greek.clear();
  ASSERT_TRUE(advice.TryFetchCloudAdvice(event, english, greek, warn, crit));
  EXPECT_NE(english.find("Similar machines (2)"), std::string::npos) << english;
  EXPECT_FALSE(greek.empty());
  EXPECT_EQ(warn, fleet.warning_threshold);
  EXPECT_GE(crit, warn);
  english.clear();
  ASSERT_TRUE(advice.TryFetchCloudAdvice(event, english, greek, warn, crit));
  EXPECT_NE(english.find("Similar machines (2)"), std::string::npos);
  EXPECT_EQ(advice.GetCounters().calls, 2);
  EXPECT_EQ(advice.GetCounters().cacheHits, 1);

  // ---- The engine's counters ------------------------------------------------
  const Json::Value stats = Parse(engine_->GetCloudStatsJson());
  EXPECT_EQ(stats["rollup_flushes"].asInt(), 2);  // the engine's exporter only
  EXPECT_EQ(stats["rollup_samples_total"].asInt(), 5);
  EXPECT_EQ(stats["advice_success"].asInt(), 2);
  EXPECT_EQ(stats["advice_cache_hits"].asInt(), 1);
  EXPECT_GT(stats["last_success_ms"].asInt64(), 0);
  EXPECT_GT(stats["conn_last_ok_ms"].asInt64(), 0);
  EXPECT_EQ(stats["conn_last_err_ms"].asInt64(), 0);
  EXPECT_EQ(stats["last_failure_ms"].asInt64(), 0);
}

// The advice client reads numbers as digits, "-" and "." only: a figure the
// backend wrote in exponent notation would arrive a hundred thousand times
// too large.
TEST_P(CloudEndToEndTest, TinyFleetFiguresReachTheAdviceClientAsTheyAre) {
  CloudExporter& exporter = engine_->GetCloudExporter();
  Feed(exporter, 10.0, state_, 0.00002);  // an idle network, in MB/s
  ASSERT_EQ(Stored().size(), 1u);

  CloudAdviceClientOptions options;
  options.runtime = runtime_;
  options.engine = engine_.get();
  options.database = facade_.get();
  options.connection = [this] { return engine_->GetCloudConnection(); };
  CloudAdviceClient advice(options);
  ProposedEvent event;
  event.componentType = "Network";
  event.metricName = "download_mbps";
  event.value = 0.5;
  event.reference = 0.00001;
  std::string english, greek;
  double warn = -1, crit = -1;
  ASSERT_TRUE(advice.TryFetchCloudAdvice(event, english, greek, warn, crit));
  EXPECT_NEAR(warn, 0.00002, 1e-9);
  EXPECT_NEAR(crit, 0.00002, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Stores, CloudEndToEndTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace Brenmoor::CHE
