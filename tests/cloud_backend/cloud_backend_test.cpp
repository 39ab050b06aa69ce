// The backend as the machines meet it: over HTTPS on loopback, with a
// certificate made for the test, against each of its two stores.

#include <arpa/inet.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <condition_variable>
#include <future>
#include <mutex>
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CloudBackend/cloud_server.h"
#include "CloudBackend/cloud_store.h"
#include "CloudBackend/machine_rate_limit.h"
#include "CloudBackend/payloads.h"
#include "CloudBackend/store_sql.h"
#include "CloudBackend/testing/self_signed_certificate.h"
#include "CloudBackend/testing/throwaway_postgres.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::cloud {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t kDayMs = 86400000;
// The hour the test machines report, and the backend's clock an hour later.
constexpr std::int64_t kHourStartMs = 1765580400000;
constexpr std::int64_t kTestNowMs = kHourStartMs + 3600000;
constexpr const char* kBucket = "cpu_intelr_coret_gpu_nvidia_gefor_ssd";
constexpr const char* kOtherBucket = "cpu_amd_ryzen_7__gpu_unk_hdd";

Json::Value Parse(const std::string& text) {
  Parsed<Json::Value> parsed = ParseJsonDocument(text);
  EXPECT_TRUE(parsed.value) << parsed.error << " in " << text;
  return parsed.value.value_or(Json::Value());
}

// A rollup as a machine's exporter writes it.
Json::Value MakeRollup(const std::string& machine, const std::string& state, double cpu_p95,
                       const std::string& bucket = kBucket) {
  Json::Value rollup(Json::objectValue);
  rollup["machine_hash"] = machine;
  rollup["bucket_key"] = bucket;
  rollup["ts_hour"] = Json::Int64{kHourStartMs};
  rollup["state"] = state;
  rollup["cpu_p50"] = cpu_p95 / 2;
  rollup["cpu_p95"] = cpu_p95;
  rollup["gpu_p50"] = 30.0;
  rollup["gpu_p95"] = 55.5;
  rollup["ram_p50"] = 41.0;
  rollup["ram_p95"] = 48.0;
  rollup["disk_r_mb_p95"] = 12.5;
  rollup["disk_w_mb_p95"] = 12.5;
  rollup["net_up_mb_p95"] = 0.75;
  rollup["net_dn_mb_p95"] = 0.75;
  rollup["cpu_temp_c_p50"] = 52.0;
  rollup["cpu_temp_c_p95"] = 71.0;
  rollup["sample_count"] = 360;
  return rollup;
}

Json::Value MakeSignature(const std::string& executable, const std::string& state, int support) {
  Json::Value signature(Json::objectValue);
  signature["executable"] = executable;
  signature["bucket_key"] = kBucket;
  signature["state"] = state;
  for (const char* name : kSignatureMetrics) signature[name] = 1.5;
  signature["support_count"] = support;
  return signature;
}

Json::Value MakeAdviceRequest(const std::string& state, double value) {
  Json::Value request(Json::objectValue);
  request["version"] = "1.0";
  request["machine_hash"] = "machine-a";
  request["bucket_key"] = kBucket;
  request["timestamp_ms"] = Json::Int64{1765580400000};
  request["state"] = state;
  request["component"] = "CPU";
  request["metric"] = "cpu_usage";
  request["value"] = value;
  request["baseline"] = 20.0;
  request["persistence_s"] = 60;
  return request;
}

// The prior the engine would apply for (component, metric, state), or null.
Json::Value FindPrior(const Json::Value& priors, const std::string& component, const std::string& metric,
                      const std::string& state) {
  for (const Json::Value& prior : priors["thresholds"]) {
    if (prior["component"].asString() == component && prior["metric"].asString() == metric &&
        prior["state"].asString() == state) {
      return prior;
    }
  }
  return Json::Value();
}

enum class StoreKind { kSqlite, kPostgres };

// Runs SQL text on the test's store as another program would, beside the
// backend's own connection.
void ExecuteRaw(StoreKind kind, const std::string& where, const std::string& text) {
  if (kind == StoreKind::kSqlite) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(where.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  } else {
    PGconn* connection = PQconnectdb(where.c_str());
    PGresult* result = PQexec(connection, text.c_str());
    EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(connection);
    PQclear(result);
    PQfinish(connection);
  }
}

// Opens a store on a throwaway PostgreSQL with a short time-out. The first
// connect of a loaded machine may take longer than it (the server forks a
// process for it), so the open is tried again a few times.
std::shared_ptr<CloudStore> OpenPostgresStoreOnALoadedMachine(const std::string& conninfo,
                                                             const StoreSettings& settings) {
  for (int attempt = 1;; ++attempt) {
    try {
      return OpenPostgresStore(conninfo, settings);
    } catch (const StoreError&) {
      if (attempt == 20) throw;
    }
  }
}

class CloudBackendTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam() == StoreKind::kPostgres) {
      const auto binaries = testing::ThrowawayPostgres::FindServerBinaries();
      if (!binaries) GTEST_SKIP() << testing::kPostgresMissing;
      postgres_ = std::make_unique<testing::ThrowawayPostgres>(*binaries, brenmoor::testing::TestCacheFolder());
    }
    OpenStore();
    StartServer(1024 * 1024);
  }

  // Opens the test's store, as a backend starting on it does. A loaded
  // machine may hold one statement past the product's one second, which
  // these tests do not try: theirs is a few seconds, under the client's.
  void OpenStore() {
    StoreSettings settings;
    settings.timeout = std::chrono::seconds(8);
    settings.connections = 2;
    store_ = GetParam() == StoreKind::kSqlite ? OpenSqliteStore(Where(), settings) : OpenPostgresStore(Where(), settings);
  }

  // Stops the server and lets the store go, so that a test may write the
  // store as an older backend left it.
  void CloseStore() {
    server_->Stop();
    server_.reset();
    store_.reset();
  }

  void TearDown() override {
    if (server_) server_->Stop();
  }

  void StartServer(std::size_t max_body) {
    certificate_ = MakeSelfSignedCertificate(folder_.path());
    CloudServerOptions options = Options();
    options.max_body_bytes = max_body;
    StartServerWith(options);
  }

  // The server's options as the tests start it: its clocks and threads on
  // the fake runtime, so that no deadline or retention pass comes unless a
  // test moves the clock.
  CloudServerOptions Options() {
    CloudServerOptions options;
    options.port = 0;
    options.certificate_file = certificate_.certificate.string();
    options.key_file = certificate_.key.string();
    options.store = store_;
    options.runtime = runtime_;
    options.now_ms = [this] { return now_ms_.load(); };
    // Figures worked out afresh for every read, so that a test sees each
    // rollup at once; the test of the cache sets its own age.
    options.figures_max_age_ms = 0;
    return options;
  }

  // Gives `machine` the standing that makes it count for `bucket`: rollups
  // of it received in as many distinct hours as it takes, the first a day
  // before the last and all a day or more before now. Written as the store
  // keeps it, so that the bucket holds only the rollups the test sends.
  void Establish(const std::string& machine, const std::string& bucket = kBucket) {
    const std::int64_t now_hour = now_ms_.load() / 3600000;
    ExecuteRaw(GetParam(), Where(),
               "INSERT INTO standing (machine_hash, bucket_key, first_hour, last_hour, hours_seen) VALUES ('" +
                   machine + "', '" + bucket + "', " + std::to_string(now_hour - 25 - sql::kEstablishedSpanHours) +
                   ", " + std::to_string(now_hour - 25) + ", " + std::to_string(sql::kEstablishedHours) +
                   ") ON CONFLICT (machine_hash, bucket_key) DO UPDATE SET first_hour = excluded.first_hour, "
                   "last_hour = excluded.last_hour, hours_seen = excluded.hours_seen");
  }

  // Where the test's store is: the SQLite file or the connection string.
  std::string Where() const {
    return GetParam() == StoreKind::kSqlite ? (folder_.path() / "fleet.db").string() : postgres_->ConnectionString();
  }

  void StartServerWith(const CloudServerOptions& options) {
    if (server_) server_->Stop();
    server_ = std::make_unique<CloudServer>(options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    // The retention pass at the start has run once it waits for its next turn.
    ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));
  }

  // A client that trusts only the test's certificate, as a machine pointed
  // at this backend with a configured CA file would.
  std::unique_ptr<httplib::SSLClient> Client() {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", server_->port());
    client->set_ca_cert_path(certificate_.certificate.c_str());
    client->enable_server_certificate_verification(true);
    client->set_connection_timeout(5, 0);
    client->set_read_timeout(10, 0);
    return client;
  }

  httplib::Result Post(const std::string& function, const std::string& body,
                       const char* content_type = "application/json; charset=utf-8") {
    return Client()->Post(("/functions/v1/" + function).c_str(), body, content_type);
  }

  // Posts `body` and expects the refusal every bad payload gets: 400, not ok,
  // with an error that names `error`.
  void ExpectRefused(const std::string& function, const std::string& body, const std::string& error) {
    SCOPED_TRACE(function + " " + body.substr(0, 160));
    httplib::Result result = Post(function, body);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
    EXPECT_THAT(result->body, HasSubstr("\"ok\":false"));
    EXPECT_THAT(Parse(result->body)["error"].asString(), HasSubstr(error));
  }

  // The answer text as it stands, for comparing one answer with a later one.
  std::string Answer(httplib::Result result) {
    EXPECT_TRUE(result);
    if (!result) return {};
    EXPECT_EQ(result->status, 200) << result->body;
    return result->body;
  }

  Json::Value Priors(const std::string& bucket = kBucket, const std::string& extra = "&days=7&top=20") {
    httplib::Result result = Client()->Get(("/functions/v1/priors?bucket_key=" + bucket + extra).c_str());
    EXPECT_TRUE(result);
    if (!result) return Json::Value();
    EXPECT_EQ(result->status, 200) << result->body;
    return Parse(result->body);
  }

  void PostRollup(const Json::Value& rollup) {
    httplib::Result result = Post("ingest-rollup", WriteCompactJson(rollup));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    // The exporter's acceptance test: these nine characters, as they stand.
    ASSERT_THAT(result->body, HasSubstr("\"ok\":true"));
  }

  brenmoor::testing::TempFolder folder_;
  std::unique_ptr<testing::ThrowawayPostgres> postgres_;
  std::shared_ptr<CloudStore> store_;
  CertificateFiles certificate_;
  std::shared_ptr<platform::FakeRuntime> runtime_ = std::make_shared<platform::FakeRuntime>();
  std::unique_ptr<CloudServer> server_;
  std::atomic<std::int64_t> now_ms_{kTestNowMs};
};

TEST_P(CloudBackendTest, StoresRollupsAndKeepsTheMachineSummaryWithoutNames) {
  Json::Value rollup = MakeRollup("machine-a", "Gaming", 91.5);
  Json::Value machine(Json::objectValue);
  machine["computer_name"] = "DESK-01";
  machine["user_name"] = "maria";
  machine["user_full_name"] = "Maria P.";
  machine["company_name"] = "Acme";
  machine["cpu_model"] = "Intel(R) Core(TM) i7-9700K CPU";
  machine["total_ram_gb"] = 32.0;
  machine["component_versions"]["service"] = "1.0.0";
  rollup["machine"] = machine;
  PostRollup(rollup);
  PostRollup(MakeRollup("machine-a", "Idle", 12.0));

  const std::vector<Rollup> stored = store_->LoadRollups(kBucket, 0, 100);
  ASSERT_EQ(stored.size(), 2u);
  const Rollup& gaming = stored[0].state == "Gaming" ? stored[0] : stored[1];
  EXPECT_EQ(gaming.machine_hash, "machine-a");
  EXPECT_EQ(gaming.ts_hour_ms, kHourStartMs);
  EXPECT_DOUBLE_EQ(gaming.values[kCpuP95], 91.5);
  EXPECT_DOUBLE_EQ(gaming.values[kNetUpP95], 0.75);
  EXPECT_EQ(gaming.sample_count, 360);
  EXPECT_EQ(gaming.received_ms, now_ms_.load());

  // The later rollup without a summary keeps the one stored before.
  const std::optional<MachineRecord> record = store_->LoadMachine("machine-a");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->bucket_key, kBucket);
  const Json::Value summary = Parse(record->summary_json);
  EXPECT_EQ(summary["cpu_model"].asString(), "Intel(R) Core(TM) i7-9700K CPU");
  EXPECT_EQ(summary["component_versions"]["service"].asString(), "1.0.0");
  for (const char* personal : {"computer_name", "user_name", "user_full_name", "company_name"}) {
    EXPECT_FALSE(summary.isMember(personal)) << personal;
  }
}

TEST_P(CloudBackendTest, RollupsFromASecondMachineChangeThePriorsTheFirstFetches) {
  for (const char* machine : {"machine-a", "machine-b0", "machine-b1", "machine-b2", "machine-b3", "machine-c"}) {
    Establish(machine);
  }
  PostRollup(MakeRollup("machine-a", "Gaming", 60.0));
  const Json::Value before = Priors();
  const Json::Value cpu_before = FindPrior(before, "CPU", "utilization_percent", "Gaming");
  ASSERT_TRUE(cpu_before.isObject()) << WriteCompactJson(before);
  EXPECT_DOUBLE_EQ(cpu_before["warn"].asDouble(), 60.0);
  EXPECT_EQ(cpu_before["n"].asInt(), 360);
  EXPECT_EQ(cpu_before["machines"].asInt(), 1);
  EXPECT_TRUE(FindPrior(before, "CPU", "utilization", "Gaming").isObject());
  EXPECT_TRUE(FindPrior(before, "Memory", "utilization_percent", "Gaming").isObject());
  EXPECT_TRUE(FindPrior(before, "CPU", "temperature", "Gaming").isObject());

  for (int machine = 0; machine < 4; ++machine) {
    PostRollup(MakeRollup("machine-b" + std::to_string(machine), "Gaming", 95.0));
  }
  // Another bucket's machines say nothing about this one.
  PostRollup(MakeRollup("machine-c", "Gaming", 5.0, kOtherBucket));

  const Json::Value after = Priors();
  const Json::Value cpu_after = FindPrior(after, "CPU", "utilization_percent", "Gaming");
  ASSERT_TRUE(cpu_after.isObject());
  EXPECT_DOUBLE_EQ(cpu_after["warn"].asDouble(), 95.0);
  EXPECT_GE(cpu_after["crit"].asDouble(), cpu_after["warn"].asDouble());
  EXPECT_LE(cpu_after["crit"].asDouble(), 100.0);
  EXPECT_EQ(cpu_after["n"].asInt(), 5 * 360);
  EXPECT_EQ(cpu_after["machines"].asInt(), 5);
  EXPECT_EQ(after["ttl_s"].asInt(), 3600);
}

TEST_P(CloudBackendTest, PriorsLookOnlyAsFarBackAsAsked) {
  Establish("machine-a");
  PostRollup(MakeRollup("machine-a", "Working", 70.0));
  now_ms_ += 8 * kDayMs;
  EXPECT_EQ(Priors(kBucket, "&days=7&top=20")["thresholds"].size(), 0u);
  EXPECT_GT(Priors(kBucket, "&days=30&top=20")["thresholds"].size(), 0u);
}

TEST_P(CloudBackendTest, KnownProcessesComeFromTheBucketsSignatures) {
  Establish("machine-a");
  Establish("machine-b");
  // Each payload follows its machine's rollup of the same state, as the
  // exporter sends them.
  Json::Value gaming_a(Json::arrayValue);
  gaming_a.append(MakeSignature("game.exe", "Gaming", 12));
  gaming_a.append(MakeSignature("launcher.exe", "Gaming", 3));
  Json::Value conferencing_a(Json::arrayValue);
  conferencing_a.append(MakeSignature("teams.exe", "Conferencing", 7));
  Json::Value gaming_b(Json::arrayValue);
  gaming_b.append(MakeSignature("game.exe", "Gaming", 4));
  const std::vector<std::pair<std::string, Json::Value>> sent = {
      {"machine-a", gaming_a}, {"machine-a", conferencing_a}, {"machine-b", gaming_b}};
  for (const auto& [machine, payload] : sent) {
    PostRollup(MakeRollup(machine, payload[0]["state"].asString(), 50.0));
    httplib::Result result = Post("ingest-signatures", WriteCompactJson(payload));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    EXPECT_THAT(result->body, HasSubstr("\"ok\":true"));
  }

  const Json::Value priors = Priors(kBucket, "&days=7&top=1");
  const Json::Value& gaming = priors["known_processes"]["Gaming"];
  ASSERT_EQ(gaming.size(), 1u) << WriteCompactJson(priors);
  EXPECT_EQ(gaming[0]["executable"].asString(), "game.exe");
  EXPECT_EQ(gaming[0]["support"].asInt(), 16);
  // Both machines post from the test's one address: one network.
  EXPECT_EQ(gaming[0]["reports"].asInt(), 1);
  EXPECT_EQ(priors["known_processes"]["Conferencing"][0]["executable"].asString(), "teams.exe");
  EXPECT_FALSE(priors["known_processes"].isMember("Idle"));
  EXPECT_EQ(Priors(kOtherBucket)["known_processes"].size(), 0u);

  // Three networks name tool.exe; one network of five machines names
  // other.exe: tool.exe comes first, and other.exe counts once.
  auto report = [&](const std::string& machine, const std::string& network, const std::string& executable) {
    Establish(machine);
    Rollup rollup;
    rollup.machine_hash = machine;
    rollup.bucket_key = kBucket;
    rollup.state = "Working";
    rollup.ts_hour_ms = kHourStartMs;
    rollup.received_ms = now_ms_.load();
    rollup.network = network;
    store_->AddRollup(rollup, std::nullopt);
    Signature signature;
    signature.machine_hash = machine;
    signature.executable = executable;
    signature.bucket_key = kBucket;
    signature.state = "Working";
    signature.support_count = 1;
    signature.received_ms = now_ms_.load();
    store_->AddSignatures({signature});
  };
  for (int i = 0; i < 3; ++i) report("tool-" + std::to_string(i), "198.51." + std::to_string(i) + ".0/24", "tool.exe");
  for (int i = 0; i < 5; ++i) report("crowd-" + std::to_string(i), "203.0.113.0/24", "other.exe");
  const Json::Value working = Priors(kBucket, "&days=7&top=20")["known_processes"]["Working"];
  ASSERT_EQ(working.size(), 2u) << WriteCompactJson(working);
  EXPECT_EQ(working[0]["executable"].asString(), "tool.exe");
  EXPECT_EQ(working[0]["reports"].asInt(), 3);
  EXPECT_EQ(working[1]["executable"].asString(), "other.exe");
  EXPECT_EQ(working[1]["reports"].asInt(), 1);
  EXPECT_EQ(working[1]["support"].asInt(), 5);
}

TEST_P(CloudBackendTest, AdviceAnswersFromTheFleetsData) {
  const std::string request = WriteCompactJson(MakeAdviceRequest("Gaming", 97.25));
  httplib::Result none = Post("advice", request);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200);
  // Nothing reported yet: no advice texts, so the machine keeps its own.
  EXPECT_THAT(none->body, Not(HasSubstr("recommended_action")));

  Establish("machine-b");
  Establish("machine-c");
  PostRollup(MakeRollup("machine-b", "Gaming", 80.0));
  PostRollup(MakeRollup("machine-c", "Gaming", 84.0));
  httplib::Result advice = Post("advice", request);
  ASSERT_TRUE(advice);
  ASSERT_EQ(advice->status, 200);
  const Json::Value answer = Parse(advice->body);
  const std::string en = answer["recommended_action_en"].asString();
  EXPECT_THAT(en, HasSubstr("97.2%"));
  // The 90th percentile of two peaks, by nearest rank, is the lower one.
  EXPECT_THAT(en, HasSubstr("peak at 80.0%"));
  EXPECT_THAT(en, HasSubstr("(2)"));
  EXPECT_THAT(answer["recommended_action_el"].asString(), HasSubstr("επεξεργαστή"));
  EXPECT_EQ(answer["cache_ttl_s"].asInt(), 900);
  const Json::Value prior = FindPrior(Priors(), "CPU", "utilization_percent", "Gaming");
  EXPECT_DOUBLE_EQ(answer["tuned_thresholds"]["warn"].asDouble(), prior["warn"].asDouble());
  EXPECT_DOUBLE_EQ(answer["tuned_thresholds"]["crit"].asDouble(), prior["crit"].asDouble());

  // The machines read the texts raw, up to the next quote, and find numbers
  // by name: the texts travel as UTF-8 without escapes, and only the tuned
  // thresholds carry a "warn".
  EXPECT_THAT(advice->body, Not(HasSubstr("\\u")));
  EXPECT_THAT(advice->body, HasSubstr("\"recommended_action_el\":\"Η χρήση"));
  EXPECT_EQ(advice->body.find("\"warn\":"), advice->body.rfind("\"warn\":"));

  // A value the fleet reaches too gets the calmer text.
  httplib::Result usual = Post("advice", WriteCompactJson(MakeAdviceRequest("Gaming", 50.0)));
  ASSERT_TRUE(usual);
  EXPECT_THAT(Parse(usual->body)["recommended_action_en"].asString(), HasSubstr("no action is needed"));
}

TEST_P(CloudBackendTest, RefusesMalformedPayloadsAndStoresNothing) {
  auto without = [](Json::Value value, const char* name) {
    value.removeMember(name);
    return WriteCompactJson(value);
  };
  auto with = [](Json::Value value, const char* name, Json::Value member) {
    value[name] = std::move(member);
    return WriteCompactJson(value);
  };
  const Json::Value rollup = MakeRollup("machine-a", "Gaming", 50.0);
  const std::string good = WriteCompactJson(rollup);
  Json::Value bad_signature(Json::arrayValue);
  bad_signature.append(MakeSignature("game.exe", "Gaming", 1));
  bad_signature.append(MakeSignature("", "Gaming", 1));

  struct Case {
    const char* function;
    std::string body;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"ingest-rollup", "", "empty"},
      {"ingest-rollup", "{\"machine_hash\":", "not valid JSON"},
      {"ingest-rollup", good + " trailing", "not valid JSON"},
      {"ingest-rollup", "[1,2]", "must be a JSON object"},
      {"ingest-rollup", without(rollup, "machine_hash"), "\"machine_hash\" must be a string"},
      {"ingest-rollup", with(rollup, "cpu_p95", "high"), "\"cpu_p95\" must be a number"},
      {"ingest-rollup", with(rollup, "bucket_key", "CPU i7/../x"), "not a hardware bucket key"},
      {"ingest-rollup", with(rollup, "state", "gaming"), "must be Idle, Working, Gaming or Conferencing"},
      {"ingest-rollup", with(rollup, "sample_count", -4), "\"sample_count\" must be a whole number from 0 to"},
      {"ingest-rollup", with(rollup, "ts_hour", 1.5), "\"ts_hour\" must be a whole number"},
      {"ingest-rollup", with(rollup, "machine", "DESK-01"), "\"machine\" must be an object"},
      // JSON has no NaN or infinity; neither a token nor an overflowing
      // exponent may smuggle one in.
      {"ingest-rollup", good.substr(0, good.size() - 1) + ",\"x\":NaN}", "not valid JSON"},
      {"ingest-rollup", good.substr(0, good.size() - 1) + ",\"x\":1e999}", ""},
      {"ingest-rollup", good.substr(0, good.size() - 1) + ",\"machine\":{\"total_ram_gb\":-1e400}}", ""},
      {"ingest-signatures", good, "must be a JSON array"},
      {"ingest-signatures", WriteCompactJson(bad_signature), "signature 1: \"executable\" must not be empty"},
      {"advice", "{}", "\"bucket_key\" must be a string"},
      {"advice", with(MakeAdviceRequest("Gaming", 1), "value", Json::Value()), "\"value\" must be a number"},
  };
  for (const Case& c : cases) ExpectRefused(c.function, c.body, c.error);
  EXPECT_TRUE(store_->LoadRollups(kBucket, 0, 100).empty());
  EXPECT_EQ(Priors()["known_processes"].size(), 0u);

  for (const char* query : {"bucket_key=", "bucket_key=Bad%20Key", "bucket_key=cpu_unk_gpu_unk_unk&days=0",
                            "bucket_key=cpu_unk_gpu_unk_unk&days=abc", "bucket_key=cpu_unk_gpu_unk_unk&top=1000"}) {
    httplib::Result result = Client()->Get((std::string("/functions/v1/priors?") + query).c_str());
    ASSERT_TRUE(result) << query;
    EXPECT_EQ(result->status, 400) << query;
    EXPECT_THAT(result->body, HasSubstr("\"ok\":false")) << query;
  }
}

// What one client on the network could send to spoil a bucket for every
// machine in it. Each is refused as a whole; the bucket's data, the
// machine's summary and the answers every machine of the bucket gets stay
// as they were.
TEST_P(CloudBackendTest, RefusesFiguresItCannotStoreSoundlyAndLeavesTheBucketAsItWas) {
  Establish("machine-a");
  Establish("machine-b");
  Json::Value seeded = MakeRollup("machine-a", "Gaming", 80.0);
  seeded["machine"]["cpu_model"] = "Intel(R) Core(TM) i7-9700K CPU";
  seeded["machine"]["gpu_count"] = 1;
  PostRollup(seeded);
  PostRollup(MakeRollup("machine-b", "Gaming", 84.0));
  Json::Value signatures(Json::arrayValue);
  signatures.append(MakeSignature("game.exe", "Gaming", 12));
  ASSERT_EQ(Answer(Post("ingest-signatures", WriteCompactJson(signatures))), "{\"ok\":true,\"stored\":1}");

  const std::string advice_request = WriteCompactJson(MakeAdviceRequest("Gaming", 97.25));
  const std::string priors_before = Answer(Client()->Get(
      (std::string("/functions/v1/priors?bucket_key=") + kBucket + "&days=7&top=20").c_str()));
  const std::string advice_before = Answer(Post("advice", advice_request));
  ASSERT_THAT(priors_before, HasSubstr("game.exe"));
  ASSERT_THAT(advice_before, HasSubstr("recommended_action_en"));
  const std::string summary_before = store_->LoadMachine("machine-a")->summary_json;

  auto rollup_with = [](const char* name, Json::Value member) {
    Json::Value rollup = MakeRollup("machine-a", "Gaming", 50.0);
    rollup[name] = std::move(member);
    return WriteCompactJson(rollup);
  };
  auto summary_with = [](const char* name, Json::Value member) {
    Json::Value rollup = MakeRollup("machine-a", "Gaming", 50.0);
    rollup["machine"]["cpu_model"] = "AMD Ryzen 7";
    rollup["machine"][name] = std::move(member);
    return WriteCompactJson(rollup);
  };
  auto versions_with = [](Json::Value service) {
    Json::Value rollup = MakeRollup("machine-a", "Gaming", 50.0);
    rollup["machine"]["component_versions"]["service"] = std::move(service);
    return WriteCompactJson(rollup);
  };
  // Raw bytes where JSON text would not carry them: the writer escapes.
  auto machine_hash_bytes = [](const std::string& bytes) {
    std::string body = WriteCompactJson(MakeRollup("@hash@", "Gaming", 50.0));
    return body.replace(body.find("@hash@"), 6, bytes);
  };
  auto signatures_with = [](Json::Value support, int copies) {
    Json::Value payload(Json::arrayValue);
    for (int i = 0; i < copies; ++i) {
      Json::Value signature = MakeSignature("game.exe", "Gaming", 1);
      signature["support_count"] = support;
      payload.append(signature);
    }
    return WriteCompactJson(payload);
  };
  auto signature_member = [](const char* name, Json::Value member) {
    Json::Value payload(Json::arrayValue);
    Json::Value signature = MakeSignature("game.exe", "Gaming", 1);
    signature[name] = std::move(member);
    payload.append(signature);
    return WriteCompactJson(payload);
  };
  const Json::Int64 two_to_62 = Json::Int64{1} << 62;
  const Json::Int64 now_ms = now_ms_.load();
  // Four kilobytes of zeros: within every body ceiling, and thousands of
  // values for the parser to build.
  std::string flat_array = "[0";
  for (int i = 0; i < 2000; ++i) flat_array += ",0";
  flat_array += "]";

  struct Case {
    const char* function;
    std::string body;
    const char* error;
  };
  const std::vector<Case> cases = {
      // Counts no sum of them may overflow.
      {"ingest-signatures", signatures_with(two_to_62, 1), "\"support_count\" must be a whole number from 0 to"},
      {"ingest-signatures", signatures_with(two_to_62, 3), "\"support_count\" must be a whole number from 0 to"},
      {"ingest-signatures", signatures_with(1000000001, 1), "\"support_count\" must be a whole number from 0 to"},
      {"ingest-rollup", rollup_with("sample_count", two_to_62), "\"sample_count\" must be a whole number from 0 to"},
      // Figures outside what a machine measures.
      {"ingest-rollup", rollup_with("cpu_p50", -1e300), "\"cpu_p50\" must be a percentage from 0 to 100"},
      {"ingest-rollup", rollup_with("ram_p95", 500), "\"ram_p95\" must be a percentage from 0 to 100"},
      {"ingest-rollup", rollup_with("cpu_p95", 1e308), "\"cpu_p95\" must be a percentage from 0 to 100"},
      {"ingest-rollup", rollup_with("gpu_p50", -0.001), "\"gpu_p50\" must be a percentage from 0 to 100"},
      {"ingest-rollup", rollup_with("disk_r_mb_p95", -1), "\"disk_r_mb_p95\" must be a rate from 0 to"},
      {"ingest-rollup", rollup_with("net_dn_mb_p95", 1e300), "\"net_dn_mb_p95\" must be a rate from 0 to"},
      {"ingest-rollup", rollup_with("cpu_temp_c_p95", 1e6), "\"cpu_temp_c_p95\" must be a temperature"},
      {"ingest-signatures", signature_member("cpu_p95", 250), "\"cpu_p95\" must be a percentage from 0 to 100"},
      {"ingest-signatures", signature_member("mem_mb_p50", -5), "\"mem_mb_p50\" must be a size from 0 to"},
      {"ingest-signatures", signature_member("net_mb_p95", 1e300), "\"net_mb_p95\" must be a rate from 0 to"},
      // Hours far from now.
      {"ingest-rollup", rollup_with("ts_hour", -5), "\"ts_hour\" must be a time in Unix milliseconds"},
      {"ingest-rollup", rollup_with("ts_hour", now_ms - 31 * kDayMs), "\"ts_hour\" must be a time"},
      {"ingest-rollup", rollup_with("ts_hour", now_ms + 2 * kDayMs), "\"ts_hour\" must be a time"},
      // An hour that has not begun: it would stand as the machine's newest.
      {"ingest-rollup", rollup_with("ts_hour", kHourStartMs + 2 * 3600000), "not past the current hour"},
      {"ingest-rollup", rollup_with("ts_hour", now_ms + 16 * 60000), "not past the current hour"},
      // Summary members of the wrong type or size.
      {"ingest-rollup", summary_with("gpu_count", "lots"), "\"machine\": \"gpu_count\" must be a whole number"},
      {"ingest-rollup", summary_with("cpu_model", 1e308), "\"machine\": \"cpu_model\" must be a string"},
      {"ingest-rollup", summary_with("installer_version", std::string(10 * 1024, '1')),
       "\"machine\": \"installer_version\" is longer than 256 bytes"},
      {"ingest-rollup", versions_with(std::string(10 * 1024, '1')),
       "\"component_versions.service\" is longer than 256 bytes"},
      {"ingest-rollup", versions_with(3), "\"component_versions.service\" must be a string"},
      {"ingest-rollup", summary_with("component_versions", "1.0"), "\"component_versions\" must be an object"},
      {"ingest-rollup", summary_with("total_ram_gb", -16), "\"machine\": \"total_ram_gb\" must be a size"},
      {"ingest-rollup", summary_with("last_seen", -5), "\"machine\": \"last_seen\" must be a time"},
      {"ingest-rollup", summary_with("installation_date", now_ms), "\"installation_date\" must be a time"},
      // Texts that are not UTF-8, or not text.
      {"ingest-rollup", machine_hash_bytes("m\xff\xfe"), "\"machine_hash\" is not valid UTF-8"},
      {"ingest-rollup", machine_hash_bytes("m\xc0\xaf"), "\"machine_hash\" is not valid UTF-8"},
      {"ingest-rollup", machine_hash_bytes("m\\udc00"), "\"machine_hash\" is not valid UTF-8"},
      {"ingest-rollup", machine_hash_bytes("m\\u0000"), "\"machine_hash\" holds control characters"},
      {"ingest-signatures", signature_member("executable", std::string("game\xe9.exe")),
       "\"executable\" is not valid UTF-8"},
      // Documents with more values than the payload has, nested or flat,
      // whole or inside an ignored member: refused before they are parsed.
      {"ingest-rollup", std::string(10000, '['), "more than 128 values"},
      {"ingest-rollup", rollup_with("extra", Parse(std::string(400, '[') + std::string(400, ']'))),
       "more than 128 values"},
      {"ingest-rollup", flat_array, "more than 128 values"},
      {"ingest-signatures", std::string(401, '[') + std::string(401, ']'), "more than 321 values"},
      {"advice", std::string(5000, '{'), "more than 64 values"},
  };
  for (const Case& c : cases) ExpectRefused(c.function, c.body, c.error);

  EXPECT_EQ(store_->LoadRollups(kBucket, 0, 100).size(), 2u);
  EXPECT_EQ(store_->LoadMachine("machine-a")->summary_json, summary_before);
  EXPECT_EQ(Answer(Client()->Get((std::string("/functions/v1/priors?bucket_key=") + kBucket + "&days=7&top=20").c_str())),
            priors_before);
  EXPECT_EQ(Answer(Post("advice", advice_request)), advice_before);
}

// A figure is read back as the very number that was stored, on both stores,
// the smallest numbers a double holds included.
TEST_P(CloudBackendTest, ReadsBackEveryFigureExactlyAsItWasSent) {
  Establish("machine-a");
  Json::Value rollup = MakeRollup("machine-a", "Gaming", 90.0);
  // Written as the machines write theirs, with every digit a double needs.
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  rollup["cpu_p50"] = 1e-320;                    // subnormal
  rollup["gpu_p50"] = 4.9406564584124654e-324;  // the least double above 0
  rollup["ram_p50"] = 2.2250738585072014e-308;  // the least normal one
  rollup["ram_p95"] = 0.1;
  rollup["gpu_p95"] = -0.0;
  rollup["disk_r_mb_p95"] = 1e6;
  rollup["cpu_temp_c_p50"] = -12.25;
  EXPECT_EQ(Answer(Post("ingest-rollup", Json::writeString(writer, rollup))), "{\"ok\":true}");

  const std::vector<Rollup> stored = store_->LoadRollups(kBucket, 0, 100);
  ASSERT_EQ(stored.size(), 1u);
  const std::array<double, kRollupMetrics.size()> sent = {
      1e-320, 90.0, 4.9406564584124654e-324, 0.0, 2.2250738585072014e-308, 0.1, 1e6, 12.5, 0.75, 0.75, -12.25,
      71.0};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(kRollupMetrics[i]);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(stored[0].values[i]), std::bit_cast<std::uint64_t>(sent[i]));
  }
  // The bucket's answers go on being given.
  EXPECT_TRUE(FindPrior(Priors(), "CPU", "utilization_percent", "Gaming").isObject());
  EXPECT_THAT(Answer(Post("advice", WriteCompactJson(MakeAdviceRequest("Gaming", 97.25)))),
              HasSubstr("peak at 90.0%"));
}

// Rows stored before counts were bounded (or by another writer of the
// store) may hold any count; the sums over them saturate instead of failing
// or wrapping, and the bucket keeps its answers.
TEST_P(CloudBackendTest, SumsOfStoredCountsNeverOverflow) {
  const std::int64_t two_to_62 = std::int64_t{1} << 62;
  std::vector<Signature> huge;
  for (int i = 0; i < 3; ++i) {
    Establish("machine-" + std::to_string(i));
    Signature signature;
    signature.machine_hash = "machine-" + std::to_string(i);
    signature.executable = "game.exe";
    signature.bucket_key = kBucket;
    signature.state = "Gaming";
    signature.support_count = two_to_62;
    signature.received_ms = now_ms_.load();
    huge.push_back(signature);
  }
  store_->AddSignatures(huge);
  for (int i = 0; i < 3; ++i) {
    Rollup rollup;
    rollup.machine_hash = "machine-" + std::to_string(i);
    rollup.bucket_key = kBucket;
    rollup.state = "Gaming";
    rollup.values[kCpuP50] = 40;
    rollup.values[kCpuP95] = 60;
    rollup.sample_count = two_to_62;
    rollup.received_ms = now_ms_.load();
    store_->AddRollup(rollup, std::nullopt);
  }

  const Json::Value priors = Priors();
  const Json::Value& gaming = priors["known_processes"]["Gaming"];
  ASSERT_EQ(gaming.size(), 1u) << WriteCompactJson(priors);
  EXPECT_EQ(gaming[0]["reports"].asInt64(), 3);
  EXPECT_EQ(gaming[0]["support"].asInt64(), std::numeric_limits<std::int64_t>::max());
  const Json::Value cpu = FindPrior(priors, "CPU", "utilization_percent", "Gaming");
  ASSERT_TRUE(cpu.isObject()) << WriteCompactJson(priors);
  EXPECT_EQ(cpu["n"].asInt64(), std::numeric_limits<int>::max());
  EXPECT_DOUBLE_EQ(cpu["warn"].asDouble(), 60.0);
}

TEST_P(CloudBackendTest, HoldsEachFunctionToItsBodyCeilingWhateverTheContentType) {
  // A valid rollup, padded with blanks to the size wanted; each from a
  // machine of its own, since a machine counts once an hour.
  int machines = 0;
  auto padded = [&](std::size_t size) {
    const std::string rollup = WriteCompactJson(MakeRollup("machine-" + std::to_string(machines++), "Idle", 10.0));
    return rollup + std::string(size - rollup.size(), ' ');
  };
  const std::string rollup = WriteCompactJson(MakeRollup("machine-a", "Idle", 10.0));
  struct Ceiling {
    const char* function;
    std::size_t bytes;
  };
  // A rollup with its summary is about 2 KB, 20 signatures under 12 KB.
  const Ceiling ceilings[] = {{"ingest-rollup", 16384}, {"ingest-signatures", 32768}, {"advice", 8192}};
  std::size_t taken = 0;
  // A form-encoded body is no exception: the library on its own would
  // refuse one above 8 KB, and say so with the figure of the real limit.
  for (const char* content_type : {"application/json; charset=utf-8", "application/x-www-form-urlencoded",
                                   "text/plain", "application/octet-stream"}) {
    SCOPED_TRACE(content_type);
    for (const Ceiling& ceiling : ceilings) {
      httplib::Result result = Post(ceiling.function, padded(ceiling.bytes + 1), content_type);
      ASSERT_TRUE(result) << ceiling.function;
      EXPECT_EQ(result->status, 413) << ceiling.function;
      EXPECT_THAT(Parse(result->body)["error"].asString(),
                  HasSubstr("larger than " + std::to_string(ceiling.bytes) + " bytes"))
          << ceiling.function;
    }
    httplib::Result result = Post("ingest-rollup", padded(16384), content_type);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200) << result->body;
    taken += 1;
  }
  EXPECT_EQ(store_->LoadRollups(kBucket, 0, 100).size(), taken);

  // A body sent in chunks has no length to refuse it by before it is read:
  // it is cut off at the ceiling.
  for (const std::size_t size : {std::size_t{16385}, std::size_t{16384}}) {
    const std::string body = padded(size);
    httplib::Result result = Client()->Post(
        "/functions/v1/ingest-rollup",
        [&body](std::size_t offset, httplib::DataSink& sink) {
          const std::size_t piece = std::min<std::size_t>(4 * 1024, body.size() - offset);
          sink.write(body.data() + offset, piece);
          if (offset + piece == body.size()) sink.done();
          return true;
        },
        "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, size > 16384 ? 413 : 200) << size;
  }
  taken += 1;
  EXPECT_EQ(store_->LoadRollups(kBucket, 0, 100).size(), taken);

  // The priors are asked without a body; one is refused.
  httplib::Result priors = Client()->Post((std::string("/functions/v1/priors?bucket_key=") + kBucket).c_str(),
                                          "{}", "application/json");
  ASSERT_TRUE(priors);
  EXPECT_EQ(priors->status, 405);

  // A multipart form is held to the same ceiling, and is never a rollup.
  const char* multipart = "multipart/form-data; boundary=x";
  httplib::Result large = Post("ingest-rollup", padded(16385), multipart);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 413);
  httplib::Result small = Post("ingest-rollup", rollup, multipart);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 400);
  EXPECT_THAT(Parse(small->body)["error"].asString(), HasSubstr("multipart"));
  EXPECT_EQ(store_->LoadRollups(kBucket, 0, 100).size(), taken);
}

TEST_P(CloudBackendTest, AnswersTheConnectivityProbeAndUnknownPaths) {
  httplib::Result probe = Client()->Options("/functions/v1/ingest-rollup");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status, 204);
  EXPECT_EQ(probe->get_header_value("Allow"), "POST, OPTIONS");

  httplib::Result unknown = Post("ingest-everything", "{}");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_THAT(unknown->body, HasSubstr("\"ok\":false"));
}

// Rollups kept in the store for one machine, bucket and state, oldest hour
// first, with the figure each holds.
std::vector<std::pair<std::int64_t, double>> StoredHours(CloudStore& store, const std::string& machine,
                                                         const std::string& state) {
  std::vector<std::pair<std::int64_t, double>> hours;
  for (const Rollup& rollup : store.LoadRollups(kBucket, 0, 100000)) {
    if (rollup.machine_hash == machine && rollup.state == state) {
      hours.emplace_back(rollup.ts_hour_ms, rollup.values[kCpuP95]);
    }
  }
  std::sort(hours.begin(), hours.end());
  return hours;
}

TEST_P(CloudBackendTest, AMachineCountsOncePerBucketStateAndHour) {
  Establish("machine-a");
  PostRollup(MakeRollup("machine-a", "Gaming", 40.0));
  // The exporter sends part of an hour early and the rest with the hourly
  // flush; the later rollup stands for the hour.
  PostRollup(MakeRollup("machine-a", "Gaming", 90.0));
  Json::Value earlier = MakeRollup("machine-a", "Gaming", 20.0);
  earlier["ts_hour"] = Json::Int64{kHourStartMs - 3600000};
  PostRollup(earlier);
  PostRollup(MakeRollup("machine-a", "Idle", 10.0));
  PostRollup(MakeRollup("machine-a", "Gaming", 30.0, kOtherBucket));

  using Hours = std::vector<std::pair<std::int64_t, double>>;
  EXPECT_EQ(StoredHours(*store_, "machine-a", "Gaming"), (Hours{{kHourStartMs - 3600000, 20.0}, {kHourStartMs, 90.0}}));
  EXPECT_EQ(StoredHours(*store_, "machine-a", "Idle"), (Hours{{kHourStartMs, 10.0}}));
  EXPECT_EQ(store_->LoadRollups(kOtherBucket, 0, 100).size(), 1u);

  // The priors speak with the machine's newest hour alone: the rollup sent
  // for an earlier hour afterwards does not replace it.
  const Json::Value cpu = FindPrior(Priors(), "CPU", "utilization_percent", "Gaming");
  ASSERT_TRUE(cpu.isObject());
  EXPECT_DOUBLE_EQ(cpu["warn"].asDouble(), 90.0);
  EXPECT_EQ(cpu["machines"].asInt(), 1);
  EXPECT_EQ(cpu["n"].asInt(), 360);
}

// Thirty machines report, and one more posts a thousand rollups for as many
// hours (past any rate limit, straight into the store): it moves the
// bucket's thresholds by its one place among 31 machines, no further.
TEST_P(CloudBackendTest, OneMachineMovesABucketsThresholdsByItsOneShareAlone) {
  // Machine i peaks at 20 + i and sits at half that.
  for (int i = 0; i < 30; ++i) Establish("machine-" + std::to_string(i));
  for (int i = 0; i < 30; ++i) PostRollup(MakeRollup("machine-" + std::to_string(i), "Working", 20.0 + i));
  const Json::Value before = FindPrior(Priors(), "CPU", "utilization_percent", "Working");
  ASSERT_TRUE(before.isObject());
  // Nearest rank: the peak is the 27th of the 30 peaks 20..49 (46), the
  // typical level the 15th of the halves 10..24.5 (17); critical is half the
  // swing of 29 above the peak.
  EXPECT_DOUBLE_EQ(before["warn"].asDouble(), 46.0);
  EXPECT_DOUBLE_EQ(before["crit"].asDouble(), 60.5);
  EXPECT_EQ(before["machines"].asInt(), 30);

  // The thirty posted from the test's one address, so one network; the loud
  // machine is of the same network.
  Rollup loud;
  loud.machine_hash = "machine-loud";
  loud.network = "127.0.0.0/24";
  loud.bucket_key = kBucket;
  loud.state = "Working";
  loud.values[kCpuP50] = 100;
  loud.values[kCpuP95] = 100;
  loud.sample_count = 360;
  // An hour each, the newest last, so that it counts for the bucket too.
  for (int i = 999; i >= 0; --i) {
    loud.ts_hour_ms = kHourStartMs - std::int64_t{i} * 3600000;
    loud.received_ms = now_ms_.load() - std::int64_t{i} * 3600000;
    store_->AddRollup(loud, std::nullopt);
  }
  const Json::Value after = FindPrior(Priors(), "CPU", "utilization_percent", "Working");
  ASSERT_TRUE(after.isObject());
  // Now the 28th of 31 peaks (47) and the 16th of 31 typical levels (17.5).
  EXPECT_DOUBLE_EQ(after["warn"].asDouble(), 47.0);
  EXPECT_DOUBLE_EQ(after["crit"].asDouble(), 61.75);
  EXPECT_EQ(after["machines"].asInt(), 31);
  EXPECT_EQ(after["n"].asInt(), 31 * 360);

  // The advice for the bucket says the same.
  Json::Value request = MakeAdviceRequest("Working", 97.25);
  const Json::Value advice = Parse(Answer(Post("advice", WriteCompactJson(request))));
  EXPECT_DOUBLE_EQ(advice["tuned_thresholds"]["warn"].asDouble(), 47.0);
  EXPECT_EQ(advice["fleet_machines"].asInt(), 31);
}

// An office of 200 behind one /24 (peaks 20, 20.25, .., 69.75, sitting at
// half), settled in its bucket for days, beside one settled home machine
// (15), and seven new ids at 100 that report five rollups over their first
// day: the bucket's thresholds move as with seven more machines, whether
// the seven come from one /24 or from seven, and an office whose top ten
// send over its IPv6 /48 keeps its own. A bucket held to 60 machines' weight
// past 60 machines gave 100 / 100 to the first two (each id a fifth of the
// office) and 68.25 / 90.5 to the last (its /48 weighing ten of sixty). The
// store tells newcomers from settled machines by when their standing began.
TEST_P(CloudBackendTest, NewcomersMoveAnOfficesThresholdsAsFewMachinesAndItsAddressFamiliesNotAtAll) {
  const std::int64_t now = now_ms_.load();
  // Rollups of one machine received the given hours before now, each of
  // its own hour, through the store as the front hands them over.
  auto report = [&](const std::string& bucket, const std::string& machine, const std::string& network,
                    double cpu_p95, const std::vector<int>& hours_back) {
    Rollup rollup;
    rollup.machine_hash = machine;
    rollup.bucket_key = bucket;
    rollup.state = "Working";
    rollup.network = network;
    rollup.values[kCpuP50] = cpu_p95 / 2;
    rollup.values[kCpuP95] = cpu_p95;
    rollup.sample_count = 360;
    for (const int back : hours_back) {
      rollup.received_ms = now - std::int64_t{back} * 3600000;
      rollup.ts_hour_ms = rollup.received_ms / 3600000 * 3600000;
      store_->AddRollup(rollup, std::nullopt);
    }
  };
  const std::vector<int> settled = {73, 49, 48, 1};
  const std::vector<int> newcomer = {26, 25, 24, 2, 1};

  // Thirty settled machines of their own networks (peaks 20..49) and a
  // hundred ids of one /24 at 0. New, the hundred weigh 30, as much as the
  // rest: W = 60, the peak at 0.9 x 59 = 53.1 is element 23 of the thirty
  // (43), crit 43 + 43 / 2. Once their first rollups lie two days back they
  // are machines: element floor(0.9 x 129) = 116, the thirty's 16th (36),
  // crit 36 + 36 / 2.
  for (const bool ids_settled : {false, true}) {
    const std::string bucket = ids_settled ? "thirty_and_settled_ids" : "thirty_and_new_ids";
    SCOPED_TRACE(bucket);
    for (int i = 0; i < 30; ++i) {
      report(bucket, "home-" + std::to_string(i), "198.51." + std::to_string(i) + ".0/24", 20 + i, settled);
    }
    for (int i = 0; i < 100; ++i) {
      report(bucket, "invented-" + std::to_string(i), "203.0.113.0/24", 0, ids_settled ? settled : newcomer);
    }
    const Json::Value prior = FindPrior(Priors(bucket), "CPU", "utilization_percent", "Working");
    ASSERT_TRUE(prior.isObject());
    EXPECT_EQ(prior["machines"].asInt(), 130);
    EXPECT_DOUBLE_EQ(prior["warn"].asDouble(), ids_settled ? 36.0 : 43.0);
    EXPECT_DOUBLE_EQ(prior["crit"].asDouble(), ids_settled ? 54.0 : 64.5);
  }

  struct Case {
    const char* bucket;
    std::function<std::string(int)> office_network;  // of office machine i
    std::function<std::string(int)> id_network;      // of new id i; none when null
    double warn;
    double crit;
  };
  const auto v4 = [](int) { return std::string("192.0.2.0/24"); };
  const std::vector<Case> cases = {
      // 208 machines: element floor(0.9 x 207) = 186 of the peaks, after
      // the home's, is office element 185 (66.25); element 103 of the levels
      // office element 102 (22.75); crit 66.25 + 43.5 / 2.
      {"newcomers_of_one_24", v4, [](int) { return std::string("203.0.113.0/24"); }, 66.25, 88.0},
      {"newcomers_of_seven_24s", v4, [](int i) { return "203.0." + std::to_string(i) + ".0/24"; }, 66.25, 88.0},
      // 201 machines: elements 180 (office 179, 64.75) and 100 (office 99,
      // 22.375); crit 64.75 + 42.375 / 2.
      {"office_over_two_families", [](int i) { return i < 190 ? std::string("192.0.2.0/24") : "2001:db8:7::/48"; },
       nullptr, 64.75, 85.9375},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bucket);
    for (int i = 0; i < 200; ++i) report(c.bucket, "office-" + std::to_string(i), c.office_network(i), 20 + i * 0.25, settled);
    report(c.bucket, "home", "198.51.100.0/24", 15, settled);
    if (c.id_network) {
      for (int i = 0; i < 7; ++i) report(c.bucket, "invented-" + std::to_string(i), c.id_network(i), 100, newcomer);
    }
    const Json::Value prior = FindPrior(Priors(c.bucket), "CPU", "utilization_percent", "Working");
    ASSERT_TRUE(prior.isObject());
    EXPECT_EQ(prior["machines"].asInt(), c.id_network ? 208 : 201);
    EXPECT_DOUBLE_EQ(prior["warn"].asDouble(), c.warn);
    EXPECT_DOUBLE_EQ(prior["crit"].asDouble(), c.crit);
  }
}

TEST_P(CloudBackendTest, AMachineThatSendsTooOftenIsToldToWaitWith429) {
  auto rollup_for_hour = [](const std::string& machine, int hours_back) {
    Json::Value rollup = MakeRollup(machine, "Working", 50.0);
    rollup["ts_hour"] = Json::Int64{kHourStartMs - std::int64_t{hours_back} * 3600000};
    return WriteCompactJson(rollup);
  };
  // Thirty at once are taken, as after a long time away.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(Answer(Post("ingest-rollup", rollup_for_hour("machine-a", i))), "{\"ok\":true}");
  httplib::Result refused = Post("ingest-rollup", rollup_for_hour("machine-a", 30));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  // Thirty an hour: one more every two minutes.
  EXPECT_EQ(refused->get_header_value("Retry-After"), "120");
  EXPECT_THAT(refused->body, Not(HasSubstr("\"ok\":true")));
  EXPECT_THAT(Parse(refused->body)["error"].asString(), HasSubstr("the next is taken in 120 s"));
  EXPECT_EQ(store_->LoadRollups(kBucket, 0, 100).size(), 30u);

  // Another machine is not held back by it; a payload refused as bad costs
  // the machine nothing.
  EXPECT_EQ(Answer(Post("ingest-rollup", rollup_for_hour("machine-b", 0))), "{\"ok\":true}");

  now_ms_ += 119 * 1000;
  httplib::Result early = Post("ingest-rollup", rollup_for_hour("machine-a", 30));
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 429);
  EXPECT_EQ(early->get_header_value("Retry-After"), "1");
  now_ms_ += 1000;
  EXPECT_EQ(Answer(Post("ingest-rollup", rollup_for_hour("machine-a", 30))), "{\"ok\":true}");
  EXPECT_EQ(store_->LoadRollups(kBucket, 0, 100).size(), 32u);
}

TEST_P(CloudBackendTest, DeletesWhatIsOlderThanNinetyDaysEveryHour) {
  const std::int64_t now = now_ms_.load();
  auto rollup = [&](const std::string& machine, std::int64_t received_ms) {
    Rollup row;
    row.machine_hash = machine;
    row.bucket_key = kBucket;
    row.state = "Idle";
    row.ts_hour_ms = received_ms / 3600000 * 3600000;
    row.values[kCpuP50] = 5;
    row.values[kCpuP95] = 10;
    row.sample_count = 360;
    row.received_ms = received_ms;
    store_->AddRollup(row, std::string("{\"cpu_model\":\"x\"}"));
  };
  Establish("machine-kept");
  Establish("machine-signing");
  auto signature = [&](const std::string& executable, std::int64_t received_ms) {
    Signature row;
    row.machine_hash = "machine-signing";
    row.executable = executable;
    row.bucket_key = kBucket;
    row.state = "Idle";
    row.support_count = 1;
    row.received_ms = received_ms;
    store_->AddSignatures({row});
  };
  // Just past 90 days, and just within them.
  rollup("machine-old", now - 90 * kDayMs - 1);
  rollup("machine-kept", now - 90 * kDayMs + 3600000);
  signature("old.exe", now - 90 * kDayMs - 1);
  signature("kept.exe", now - 90 * kDayMs + 3600000);

  // Nothing goes before the next pass is due.
  runtime_->Advance(std::chrono::minutes(59));
  EXPECT_EQ(store_->LoadRollups(kBucket, 0, 100).size(), 2u);

  runtime_->Advance(std::chrono::minutes(1));
  ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));
  const std::vector<Rollup> left = store_->LoadRollups(kBucket, 0, 100);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].machine_hash, "machine-kept");
  EXPECT_FALSE(store_->LoadMachine("machine-old"));
  EXPECT_TRUE(store_->LoadMachine("machine-kept"));
  const std::vector<KnownProcess> processes = store_->LoadKnownProcesses(kBucket, 0, 10);
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_EQ(processes[0].executable, "kept.exe");
  // The old machine no longer speaks in the priors of the longest window.
  const Json::Value cpu = FindPrior(Priors(kBucket, "&days=90&top=20"), "CPU", "utilization_percent", "Idle");
  EXPECT_EQ(cpu["machines"].asInt(), 1);

  // An hour later the next row past the age goes the same way.
  now_ms_ += 2 * 3600000;
  runtime_->Advance(std::chrono::hours(1));
  ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));
  EXPECT_TRUE(store_->LoadRollups(kBucket, 0, 100).empty());
  EXPECT_TRUE(store_->LoadKnownProcesses(kBucket, 0, 10).empty());
}

// A store whose time-out a turn of 2000 rows cannot keep (on a busy machine
// it took longer than a second; here the time-out is nil, and SQLite looks
// at the clock every thousand steps of a statement): the turns are tried
// again smaller and the pass goes on to the end, where one slow turn ended
// it with the rest of the old rows left for an hour.
TEST(CloudRetention, ASlowTurnIsTriedAgainSmallerAndThePassGoesOnToTheEnd) {
  brenmoor::testing::TempFolder folder;
  const std::string where = (folder.path() / "fleet.db").string();
  const std::int64_t now = kTestNowMs;
  {
    std::unique_ptr<CloudStore> store = OpenSqliteStore(where);
    for (int i = 0; i < 3000; ++i) {
      Rollup row;
      row.machine_hash = "machine-" + std::to_string(i % 100);
      row.bucket_key = kBucket;
      row.state = "Idle";
      // 2500 past the 90 days, 500 within them.
      row.received_ms = i < 2500 ? now - 91 * kDayMs - i * 60000 : now - i * 60000;
      row.ts_hour_ms = row.received_ms / 3600000 * 3600000;
      row.values[kCpuP95] = 10;
      row.sample_count = 360;
      store->AddRollup(row, std::nullopt);
    }
  }
  StoreSettings settings;
  settings.timeout = std::chrono::milliseconds(0);
  settings.runtime = std::make_shared<platform::FakeRuntime>();
  std::unique_ptr<CloudStore> store = OpenSqliteStore(where, settings);
  DeletedRows deleted;
  ASSERT_NO_THROW(deleted = store->DeleteOlderThan(now - 90 * kDayMs));
  EXPECT_EQ(deleted.rollups, 2500);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(where.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*), MIN(received_ms) FROM rollups", -1, &statement, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(statement, 0), 500);
  EXPECT_GE(sqlite3_column_int64(statement, 1), now - 90 * kDayMs);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

// The sizes of a pass's turns. Each row here costs half a millisecond of
// the backend's clock and a turn of more than 300 rows fails, so that a
// table of 10 000 old rows takes a turn of 500 (failed), then turns of 250
// (125 ms each, kept) until one is short. A turn past a quarter of the
// time-out halves the next, a quick one doubles it up to 2000, never past
// a size that failed. A store where every turn fails ends the pass with its
// error once three turns of one row have failed.
TEST(CloudRetention, TurnsKeepToAQuarterOfTheTimeOutAndNeverGrowPastASizeThatFailed) {
  platform::FakeRuntime runtime;
  std::int64_t left = 10000;
  std::vector<std::int64_t> sizes;
  auto slow = [&](std::int64_t batch) -> std::int64_t {
    sizes.push_back(batch);
    runtime.Advance(std::chrono::microseconds(500) * std::min(batch, left));
    if (batch > 300) throw StoreError("sqlite: interrupted");
    const std::int64_t deleted = std::min(batch, left);
    left -= deleted;
    return deleted;
  };
  EXPECT_EQ(sql::DeleteInTurns(slow, [] { return true; }, std::chrono::milliseconds(1000), runtime), 10000);
  EXPECT_EQ(left, 0);
  std::vector<std::int64_t> expected = {500};
  for (int i = 0; i < 41; ++i) expected.push_back(250);  // the 41st finds none left
  EXPECT_EQ(sizes, expected);

  sizes.clear();
  left = 10000;
  auto varied = [&](std::int64_t batch) -> std::int64_t {
    sizes.push_back(batch);
    if (sizes.size() == 1) runtime.Advance(std::chrono::milliseconds(300));
    if (sizes.size() == 6) throw StoreError("sqlite: interrupted");
    const std::int64_t deleted = std::min(batch, left);
    left -= deleted;
    return deleted;
  };
  EXPECT_EQ(sql::DeleteInTurns(varied, [] { return true; }, std::chrono::milliseconds(1000), runtime), 10000);
  // 500 took 300 ms: 250; then quick: 500, 1000, 2000; 2000 failed: 1000
  // from then on, 5750 rows left taking five turns and a sixth of 750.
  expected = {500, 250, 500, 1000, 2000, 2000, 1000, 1000, 1000, 1000, 1000, 1000};
  EXPECT_EQ(sizes, expected);

  sizes.clear();
  auto failing = [&](std::int64_t batch) -> std::int64_t {
    sizes.push_back(batch);
    throw StoreError("sqlite: interrupted");
  };
  EXPECT_THROW(sql::DeleteInTurns(failing, [] { return true; }, std::chrono::milliseconds(1000), runtime),
               StoreError);
  expected = {500, 250, 125, 62, 31, 15, 7, 3, 1, 1, 1};
  EXPECT_EQ(sizes, expected);

  // The pass stops between turns when told to.
  sizes.clear();
  left = 10000;
  int turns = 0;
  EXPECT_EQ(sql::DeleteInTurns(slow, [&] { return ++turns <= 3; }, std::chrono::milliseconds(1000), runtime), 500);
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{500, 250, 250}));
}

// Each retention turn finds its rows by an index on their age, in every
// table, so that a turn costs the rows it deletes and not a scan of
// millions; a store made before those indexes gets them when opened.
TEST(CloudRetention, FindsTheOldRowsOfEveryTableByAnIndexAlsoInAnOlderStore) {
  brenmoor::testing::TempFolder folder;
  const std::string where = (folder.path() / "fleet.db").string();
  OpenSqliteStore(where);
  ExecuteRaw(StoreKind::kSqlite, where,
             "DROP INDEX IF EXISTS latest_rollups_by_age; DROP INDEX IF EXISTS machines_by_age; "
             "DROP INDEX rollups_by_age; DROP INDEX signatures_by_age; DROP INDEX standing_by_age;");
  OpenSqliteStore(where);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(where.c_str(), &db), SQLITE_OK);
  for (const char* table : {"rollups", "signatures", "latest_rollups", "machines", "standing"}) {
    SCOPED_TRACE(table);
    const std::string text = "EXPLAIN QUERY PLAN " + sql::DeleteOldRows(sql::Dialect::kSqlite, table);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, text.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::string plan;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      plan += reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
      plan += "\n";
    }
    sqlite3_finalize(statement);
    // The inner search by age, and the outer delete by rowid.
    EXPECT_THAT(plan, HasSubstr(std::string("USING COVERING INDEX ") + table + "_by_age (" +
                                (std::string(table) == "machines"   ? "last_seen_ms"
                                  : std::string(table) == "standing" ? "last_hour"
                                                                      : "received_ms") +
                                 "<?)"));
    EXPECT_THAT(plan, HasSubstr("USING INTEGER PRIMARY KEY (rowid=?)"));
    EXPECT_THAT(plan, Not(HasSubstr("SCAN")));
  }
  sqlite3_close(db);
}

// A bucket's figures read the rows of the machines that count from an index
// of those rows alone: a million rows of ids without standing in the bucket
// cost the read nothing, where walking them and looking up each one's
// standing took longer than the store's time-out. The standing of each row
// read is then found by its key, for when it began.
TEST(CloudFigures, ReadOnlyTheRowsOfTheMachinesThatCount) {
  brenmoor::testing::TempFolder folder;
  const std::string where = (folder.path() / "fleet.db").string();
  OpenSqliteStore(where);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(where.c_str(), &db), SQLITE_OK);
  const std::string text = "EXPLAIN QUERY PLAN " + sql::SelectCountedRollups(sql::Dialect::kSqlite);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, text.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::string plan;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    plan += reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
    plan += "\n";
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  EXPECT_THAT(plan, HasSubstr("SEARCH latest_rollups USING INDEX latest_rollups_counted (bucket_key=? AND received_ms>?)"));
  EXPECT_THAT(plan, HasSubstr("SEARCH st USING INDEX sqlite_autoindex_standing_1 (machine_hash=? AND bucket_key=?)"));
  EXPECT_THAT(plan, Not(HasSubstr("SCAN")));
}

// A store the backend wrote before a machine counted once an hour: the same
// tables, without what came later, holding a repeated rollup. Opened by this
// backend, every row still loads, the repeat is folded into the newest of
// its hour, and the figures speak with each machine's newest hour.
TEST_P(CloudBackendTest, OpensAStoreWrittenBeforeMachinesCountedOnceAnHour) {
  CloseStore();
  const std::string where = Where();
  ExecuteRaw(GetParam(), where,
             "DROP TABLE latest_rollups; DROP TABLE store_version; DROP TABLE standing; "
             "ALTER TABLE rollups DROP COLUMN network; DROP INDEX rollups_one_per_hour; "
             "DROP INDEX rollups_by_age; DROP INDEX signatures_by_age; ALTER TABLE machines DROP COLUMN "
             "first_seen_ms; ALTER TABLE machines DROP COLUMN last_hour; ALTER TABLE machines DROP COLUMN "
             "hours_seen; ALTER TABLE signatures DROP COLUMN machine_hash;");
  std::string columns = "machine_hash, bucket_key, ts_hour_ms, state";
  for (const char* name : kRollupMetrics) columns += std::string(", ") + name;
  columns += ", sample_count, received_ms";
  auto row = [&](const char* machine, const char* state, std::int64_t hour, int cpu_p95,
                 std::int64_t received_ms = kTestNowMs) {
    std::string values = std::string("'") + machine + "', '" + kBucket + "', " + std::to_string(hour) + ", '" +
                         state + "'";
    for (std::size_t i = 0; i < kRollupMetrics.size(); ++i) {
      values += ", " + std::to_string(i == kCpuP95 ? cpu_p95 : 10);
    }
    return "INSERT INTO rollups (" + columns + ") VALUES (" + values + ", 360, " + std::to_string(received_ms) +
           ");";
  };
  ExecuteRaw(GetParam(), where,
             row("machine-a", "Gaming", kHourStartMs, 40) + row("machine-a", "Gaming", kHourStartMs, 90) +
                 row("machine-a", "Gaming", kHourStartMs - 3600000, 20) +
                 row("machine-b", "Idle", kHourStartMs, 15));
  // A machine that has reported for a while: in four hours over a day.
  std::string history;
  for (const std::int64_t hours_back : {30, 29, 28, 1}) {
    const std::int64_t received = kTestNowMs - hours_back * 3600000;
    history += row("machine-c", "Working", received / 3600000 * 3600000 - 3600000, 33, received);
  }
  ExecuteRaw(GetParam(), where, history + "INSERT INTO machines (machine_hash, bucket_key, last_seen_ms) VALUES "
                                          "('machine-c', '" + kBucket + "', " + std::to_string(kTestNowMs) + ");");

  OpenStore();
  using Hours = std::vector<std::pair<std::int64_t, double>>;
  EXPECT_EQ(StoredHours(*store_, "machine-a", "Gaming"), (Hours{{kHourStartMs - 3600000, 20.0}, {kHourStartMs, 90.0}}));
  EXPECT_EQ(StoredHours(*store_, "machine-b", "Idle"), (Hours{{kHourStartMs, 15.0}}));
  std::vector<Rollup> latest = store_->LoadLatestRollups(kBucket, 0, 100);
  ASSERT_EQ(latest.size(), 3u);
  std::erase_if(latest, [](const Rollup& rollup) { return rollup.machine_hash == "machine-c"; });
  ASSERT_EQ(latest.size(), 2u);
  for (const Rollup& rollup : latest) {
    EXPECT_EQ(rollup.ts_hour_ms, kHourStartMs);
    EXPECT_DOUBLE_EQ(rollup.values[kCpuP95], rollup.machine_hash == "machine-a" ? 90.0 : 15.0);
  }
  // Each machine's standing comes from the hours its rollups were received
  // in: the one that reported over a day counts, the others do not yet.
  const std::vector<Rollup> counted = store_->LoadCountedRollups(kBucket, 0, 100);
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].machine_hash, "machine-c");
  EXPECT_DOUBLE_EQ(counted[0].values[kCpuP95], 33.0);

  // From now on a repeat replaces its hour, in the store opened again too.
  StartServer(1024 * 1024);
  Establish("machine-a");
  PostRollup(MakeRollup("machine-a", "Gaming", 70.0));
  OpenStore();
  EXPECT_EQ(StoredHours(*store_, "machine-a", "Gaming"), (Hours{{kHourStartMs - 3600000, 20.0}, {kHourStartMs, 70.0}}));
  EXPECT_DOUBLE_EQ(FindPrior(Priors(), "CPU", "utilization_percent", "Gaming")["warn"].asDouble(), 70.0);
}

// A store of the version before standing was earned per bucket: the
// machine's standing was one for all buckets, and rollups named no network.
// Opened by this backend, each machine's standing in each bucket comes from
// the hours its rollups of that bucket were received in, and the rows stored
// before speak each as a network of its own.
TEST_P(CloudBackendTest, OpensAStoreWrittenBeforeStandingWasPerBucket) {
  auto rollup = [&](const std::string& machine, const char* bucket, std::int64_t hours_back, double cpu_p95) {
    Rollup row;
    row.machine_hash = machine;
    row.bucket_key = bucket;
    row.state = "Working";
    row.received_ms = now_ms_.load() - hours_back * 3600000;
    row.ts_hour_ms = row.received_ms / 3600000 * 3600000;
    row.values[kCpuP50] = cpu_p95 / 2;
    row.values[kCpuP95] = cpu_p95;
    row.sample_count = 360;
    row.network = "192.0.2.0/24";
    store_->AddRollup(row, std::nullopt);
  };
  // machine-a reported in the test's bucket over a day; machine-b did so in
  // another bucket and then once in the test's.
  for (const std::int64_t back : {30, 29, 28, 1}) rollup("machine-a", kBucket, back, 40.0);
  for (const std::int64_t back : {30, 29, 28, 2}) rollup("machine-b", kOtherBucket, back, 90.0);
  rollup("machine-b", kBucket, 1, 90.0);
  CloseStore();
  const std::string where = Where();
  ExecuteRaw(GetParam(), where,
             "DROP TABLE standing; ALTER TABLE rollups DROP COLUMN network; ALTER TABLE latest_rollups DROP COLUMN "
             "network; DROP INDEX latest_rollups_counted; ALTER TABLE latest_rollups DROP COLUMN counted; "
             "UPDATE store_version SET version = 3;");

  OpenStore();
  const std::vector<Rollup> counted = store_->LoadCountedRollups(kBucket, 0, 100);
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].machine_hash, "machine-a");
  EXPECT_EQ(counted[0].network, "");
  const std::vector<Rollup> other = store_->LoadCountedRollups(kOtherBucket, 0, 100);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].machine_hash, "machine-b");

  // Rows from now on name their network.
  StartServer(1024 * 1024);
  PostRollup(MakeRollup("machine-a", "Working", 50.0));
  const std::vector<Rollup> latest = store_->LoadCountedRollups(kBucket, 0, 100);
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_DOUBLE_EQ(latest[0].values[kCpuP95], 50.0);
  EXPECT_EQ(latest[0].network, "127.0.0.0/24");
}

// A client connection as a slow or hostile client holds one: a socket that
// may have completed its TLS handshake (without checking the server; what it
// sends is never a secret) and then sends what it likes, when it likes.
class SlowClient {
 public:
  explicit SlowClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~SlowClient() {
    if (ssl_) SSL_free(ssl_);
    if (context_) SSL_CTX_free(context_);
    if (fd_ >= 0) ::close(fd_);
  }
  SlowClient(const SlowClient&) = delete;
  SlowClient& operator=(const SlowClient&) = delete;

  bool Handshake() {
    context_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }
  // Raw bytes before any handshake, or request bytes inside the TLS session.
  bool SendRaw(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  bool SendSecure(const std::string& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }

  // What one read of the server's records brings.
  std::string ReadSome() {
    char buffer[4096];
    const int got = SSL_read(ssl_, buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  }

  // Everything the server sends until it closes, decrypted.
  std::string ReadAnswer() {
    std::string answer;
    char buffer[4096];
    for (;;) {
      const int got = SSL_read(ssl_, buffer, sizeof buffer);
      if (got <= 0) return answer;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // Whether the server has closed the connection by now. What the server
  // sent before (the session tickets of the handshake) is read and dropped.
  bool ClosedNow() {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) continue;
      return got == 0 || (errno != EAGAIN && errno != EINTR);
    }
  }
  // Waits (at most 30 s of real time) for the server to close it.
  bool AwaitClosed() {
    for (int i = 0; i < 300; ++i) {
      if (ClosedNow()) return true;
      pollfd waiting{fd_, POLLIN, 0};
      ::poll(&waiting, 1, 100);
    }
    return false;
  }

 private:
  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

constexpr const char* kRequestHead =
    "POST /functions/v1/ingest-rollup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Content-Length: 600\r\n\r\n";

// The deadline runs from the moment the connection is taken and covers the
// handshake and the whole request: a byte now and then does not renew it.
TEST_P(CloudBackendTest, ClosesAClientWhoseRequestIsNotWholeByTheDeadlineWhateverItTrickles) {
  // One thread takes the connections in the order they came: once the last
  // client's handshake is done, every one of them has been taken (and its
  // deadline set) before the clock moves.
  CloudServerOptions options = Options();
  options.io_threads = 1;
  StartServerWith(options);
  SlowClient silent(server_->port());
  SlowClient hello(server_->port());  // stops inside the TLS handshake
  ASSERT_TRUE(hello.SendRaw("\x16\x03\x01\x02\x00\x01"));
  SlowClient head(server_->port());  // stops inside the request head
  ASSERT_TRUE(head.Handshake());
  ASSERT_TRUE(head.SendSecure("POST /functions/v1/ingest-rollup HTTP/1.1\r\nHost: 127"));
  SlowClient body(server_->port());  // stops inside the body
  ASSERT_TRUE(body.Handshake());
  ASSERT_TRUE(body.SendSecure(std::string(kRequestHead) + "{\"machine_hash\":"));

  // Four of the five seconds pass, and each client sends a byte more.
  runtime_->Advance(std::chrono::seconds(4));
  ASSERT_TRUE(hello.SendRaw("\x03"));
  ASSERT_TRUE(head.SendSecure("."));
  ASSERT_TRUE(body.SendSecure("\""));
  for (SlowClient* client : {&silent, &hello, &head, &body}) EXPECT_FALSE(client->ClosedNow());

  runtime_->Advance(std::chrono::seconds(1));
  for (SlowClient* client : {&silent, &hello, &head, &body}) EXPECT_TRUE(client->AwaitClosed());
  EXPECT_TRUE(store_->LoadRollups(kBucket, 0, 100).empty());

  // A machine that sends its request at once is answered as before.
  PostRollup(MakeRollup("machine-a", "Idle", 5.0));
}

// Requests the front reads itself, byte by byte, before any handler: each
// is answered as HTTP says, and one framed two ways is refused rather than
// read one way here and another way by anything in between.
TEST_P(CloudBackendTest, ReadsRequestsAsHttpSaysAndRefusesAmbiguousOnes) {
  const std::string rollup = WriteCompactJson(MakeRollup("machine-a", "Idle", 5.0));
  const std::string post = "POST /functions/v1/ingest-rollup HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  auto hex = [](std::size_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", value);
    return std::string(text);
  };
  struct Case {
    std::string request;
    const char* answer_starts;
    const char* also;  // further text the answer holds
  };
  const std::vector<Case> cases = {
      {post + "Content-Length: " + std::to_string(rollup.size()) + "\r\n\r\n" + rollup, "HTTP/1.1 200 OK", "{\"ok\":true}"},
      {post + "Transfer-Encoding: chunked\r\n\r\n" + hex(10) + "\r\n" + rollup.substr(0, 10) + "\r\n" +
           hex(rollup.size() - 10) + ";x=y\r\n" + rollup.substr(10) + "\r\n0\r\nX-Trailer: 1\r\n\r\n",
       "HTTP/1.1 200 OK", "{\"ok\":true}"},
      {post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400", "both a length"},
      {post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", "HTTP/1.1 400", "two content lengths"},
      {post + "Content-Length: 5x\r\n\r\nhello", "HTTP/1.1 400", "not a number"},
      {post + "Transfer-Encoding: gzip, chunked\r\n\r\n", "HTTP/1.1 501", "chunked"},
      {post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400", "hexadecimal"},
      {post + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", "HTTP/1.1 400", "does not end where its size says"},
      {post + "X-Pad: " + std::string(17000, 'a') + "\r\n\r\n", "HTTP/1.1 431", "16384 bytes"},
      {post + " folded\r\n\r\n", "HTTP/1.1 400", "malformed"},
      {"GET /functions/v1/priors\r\n\r\n", "HTTP/1.1 400", "not HTTP/1.1"},
      {"GET http://example.invalid/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400", "not HTTP/1.1"},
      {"GET /functions/v1/priors?bucket_key=" + std::string(kBucket) + "&days=%37 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK",
       "\"days\":7"},
      {"DELETE /functions/v1/priors HTTP/1.1\r\n\r\n", "HTTP/1.1 405", "Allow: GET, OPTIONS"},
      {"OPTIONS /functions/v1/advice HTTP/1.1\r\n\r\n", "HTTP/1.1 204", "Allow: POST, OPTIONS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 120));
    SlowClient client(server_->port());
    ASSERT_TRUE(client.Handshake());
    ASSERT_TRUE(client.SendSecure(c.request));
    const std::string answer = client.ReadAnswer();
    EXPECT_EQ(answer.rfind(c.answer_starts, 0), 0u) << answer;
    EXPECT_THAT(answer, HasSubstr(c.also));
    EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
  }
  // A client that asks before it sends its body is told to go on.
  SlowClient asking(server_->port());
  ASSERT_TRUE(asking.Handshake());
  ASSERT_TRUE(asking.SendSecure(post + "Expect: 100-continue\r\nContent-Length: " + std::to_string(rollup.size()) +
                                "\r\n\r\n"));
  EXPECT_EQ(asking.ReadSome(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(asking.SendSecure(rollup));
  EXPECT_EQ(asking.ReadAnswer().rfind("HTTP/1.1 200 OK", 0), 0u);

  // The rollup sent three ways is the one rollup of its hour.
  EXPECT_EQ(store_->LoadRollups(kBucket, 0, 100).size(), 1u);
}

// Bodies held at once have a budget: thousands of connections each sending
// up to the limit would otherwise hold gigabytes. A body past it is refused
// with 503; what a connection held is given back when it ends.
TEST_P(CloudBackendTest, RefusesABodyPastTheBudgetOfBodiesHeldAtOnce) {
  CloudServerOptions options = Options();
  options.io_threads = 1;  // the first client's bytes are read before the second's handshake ends
  // Two connections' TLS state, and a thousand bytes of bodies.
  options.max_held_body_bytes = 2 * kConnectionStateBytes + 1000;
  StartServerWith(options);

  SlowClient large(server_->port());
  ASSERT_TRUE(large.Handshake());
  ASSERT_TRUE(large.SendSecure("POST /functions/v1/ingest-rollup HTTP/1.1\r\nContent-Length: 900\r\n\r\n" +
                               std::string(700, ' ')));
  const std::string rollup = WriteCompactJson(MakeRollup("machine-a", "Idle", 5.0));
  ASSERT_GT(rollup.size(), 300u);
  httplib::Result refused = Post("ingest-rollup", rollup);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_THAT(Parse(refused->body)["error"].asString(), HasSubstr("too many request bodies"));
  EXPECT_TRUE(store_->LoadRollups(kBucket, 0, 100).empty());

  ASSERT_TRUE(large.SendSecure(std::string(200, ' ')));
  EXPECT_EQ(large.ReadAnswer().rfind("HTTP/1.1 400", 0), 0u);
  PostRollup(MakeRollup("machine-a", "Idle", 5.0));
  EXPECT_EQ(store_->LoadRollups(kBucket, 0, 100).size(), 1u);
}

// Two workers, and three hundred connections that are silent, stopped inside
// the handshake or stopped inside the request: none of them holds a worker,
// so a machine's rollup is answered, and they are all still open after it
// (no deadline has passed on the test's clock).
TEST_P(CloudBackendTest, AnswersAMachineWhileHundredsOfConnectionsTrickle) {
  CloudServerOptions options = Options();
  options.threads = 2;
  options.io_threads = 2;
  StartServerWith(options);
  Establish("machine-a");

  std::vector<std::unique_ptr<SlowClient>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<SlowClient>(server_->port()));
    auto& hello = slow.emplace_back(std::make_unique<SlowClient>(server_->port()));
    ASSERT_TRUE(hello->SendRaw("\x16\x03\x01"));
    auto& request = slow.emplace_back(std::make_unique<SlowClient>(server_->port()));
    ASSERT_TRUE(request->Handshake());
    ASSERT_TRUE(request->SendSecure(std::string(kRequestHead) + "{"));
  }
  PostRollup(MakeRollup("machine-a", "Idle", 5.0));
  EXPECT_EQ(store_->LoadRollups(kBucket, 0, 100).size(), 1u);
  EXPECT_EQ(FindPrior(Priors(), "CPU", "utilization_percent", "Idle")["machines"].asInt(), 1);
  for (std::size_t i = 0; i < slow.size(); ++i) EXPECT_FALSE(slow[i]->ClosedNow()) << "connection " << i;
}

INSTANTIATE_TEST_SUITE_P(Stores, CloudBackendTest, ::testing::Values(StoreKind::kSqlite, StoreKind::kPostgres),
                         [](const ::testing::TestParamInfo<StoreKind>& info) {
                           return info.param == StoreKind::kSqlite ? "Sqlite" : "Postgres";
                         });

// The database goes away under a running backend and comes back: the
// machines get a refusal meanwhile, never an accepted rollup that was lost,
// and the backend carries on once the database is back.
TEST(CloudBackendPostgres, RefusesWhileTheDatabaseIsDownAndRecoversAfter) {
  const auto binaries = testing::ThrowawayPostgres::FindServerBinaries();
  if (!binaries) GTEST_SKIP() << testing::kPostgresMissing;
  brenmoor::testing::TempFolder folder;
  testing::ThrowawayPostgres postgres(*binaries, brenmoor::testing::TestCacheFolder());
  // Reconnects back off on this clock, moved past the longest back-off
  // once the database is back.
  auto store_clock = std::make_shared<platform::FakeRuntime>();
  StoreSettings settings;
  settings.connections = 2;
  settings.runtime = store_clock;
  std::shared_ptr<CloudStore> store = OpenPostgresStoreOnALoadedMachine(postgres.ConnectionString(), settings);
  const CertificateFiles certificate = MakeSelfSignedCertificate(folder.path());
  CloudServerOptions options;
  options.port = 0;
  options.certificate_file = certificate.certificate.string();
  options.key_file = certificate.key.string();
  options.store = store;
  options.now_ms = [] { return kTestNowMs; };
  CloudServer server(options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  auto post = [&](const std::string& machine) {
    httplib::SSLClient client("127.0.0.1", server.port());
    client.set_ca_cert_path(certificate.certificate.c_str());
    client.enable_server_certificate_verification(true);
    return client.Post("/functions/v1/ingest-rollup", WriteCompactJson(MakeRollup(machine, "Idle", 5.0)),
                       "application/json");
  };

  httplib::Result before = post("machine-a");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);

  postgres.StopServer();
  for (int i = 0; i < 3; ++i) {  // more than there are connections
    httplib::Result down = post("machine-b");
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 503);
    EXPECT_THAT(down->body, Not(HasSubstr("\"ok\":true")));
  }

  postgres.StartServer();
  store_clock->Advance(std::chrono::seconds(2));
  for (int i = 0; i < 3; ++i) {
    httplib::Result after = post("machine-c" + std::to_string(i));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200) << after->body;
  }
  EXPECT_EQ(store->LoadRollups(kBucket, 0, 100).size(), 4u);
  server.Stop();
}

// Connections that never send their request, or stop half-way through the
// handshake, must not keep a machine's rollup waiting. The time-outs are set
// far beyond the test, so the rollup can only be answered by a worker that
// none of them holds, and they are all still open when it is.
TEST(CloudBackendConnections, AnswersARollupWhileSilentAndStalledConnectionsStayOpen) {
  brenmoor::testing::TempFolder folder;
  const CertificateFiles certificate = MakeSelfSignedCertificate(folder.path());
  CloudServerOptions options;
  options.port = 0;
  options.certificate_file = certificate.certificate.string();
  options.key_file = certificate.key.string();
  options.store = OpenSqliteStore((folder.path() / "fleet.db").string());
  options.request_deadline = std::chrono::hours(1);
  options.now_ms = [] { return kTestNowMs; };
  CloudServer server(options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;

  auto connect = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  // Silent ones send nothing; stalled ones the first bytes of a TLS record,
  // so that the backend has taken them and waits for the rest. Closed
  // before the server stops, on every way out of the test: closing ends the
  // handshakes they hold, which would otherwise keep the stop waiting.
  struct HeldConnections {
    std::vector<int> fds;
    ~HeldConnections() {
      for (int fd : fds) ::close(fd);
    }
  } held;
  for (int i = 0; i < 16; ++i) held.fds.push_back(connect());
  for (int i = 0; i < 16; ++i) {
    held.fds.push_back(connect());
    ASSERT_EQ(::send(held.fds.back(), "\x16\x03\x01", 3, MSG_NOSIGNAL), 3);
  }

  // Connected after all of them: the backend takes connections in the order
  // they came, so the stalled ones already hold their workers.
  httplib::SSLClient client("127.0.0.1", server.port());
  client.set_ca_cert_path(certificate.certificate.c_str());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(300, 0);
  client.set_read_timeout(300, 0);
  httplib::Result answer = client.Post("/functions/v1/ingest-rollup",
                                       WriteCompactJson(MakeRollup("machine-a", "Idle", 5.0)), "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "{\"ok\":true}");

  for (std::size_t i = 0; i < held.fds.size(); ++i) {
    char byte;
    const ssize_t read = ::recv(held.fds[i], &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    const int error = errno;
    // Still open and silent: nothing to read yet (EWOULDBLOCK is EAGAIN on
    // Linux), where a closed connection would read 0.
    EXPECT_EQ(read, -1) << "connection " << i << " was closed";
    EXPECT_EQ(error, EAGAIN) << "connection " << i;
  }
}


// A PostgreSQL that stops answering (its processes stopped where they stand,
// as on a hung host) makes each store call fail once its time-out has
// passed, the calls that would make a new connection included; once it
// answers again, and the reconnect's back-off has passed, the store goes on
// as before.
TEST(CloudBackendPostgres, FailsEachCallWithinItsTimeOutWhileTheDatabaseHangs) {
  const auto binaries = testing::ThrowawayPostgres::FindServerBinaries();
  if (!binaries) GTEST_SKIP() << testing::kPostgresMissing;
  testing::ThrowawayPostgres postgres(*binaries, brenmoor::testing::TestCacheFolder());
  auto runtime = std::make_shared<platform::FakeRuntime>();
  StoreSettings settings;
  settings.timeout = std::chrono::milliseconds(300);
  settings.connections = 1;
  settings.runtime = runtime;
  std::shared_ptr<CloudStore> store = OpenPostgresStoreOnALoadedMachine(postgres.ConnectionString(), settings);
  Rollup rollup;
  rollup.machine_hash = "machine-a";
  rollup.bucket_key = kBucket;
  rollup.state = "Idle";
  rollup.ts_hour_ms = kHourStartMs;
  rollup.received_ms = kTestNowMs;
  // Stores the rollup and reads the stored rows back once the database
  // answers: each turn moves the store's clock past the longest back-off,
  // since a server on a loaded machine, or one just thawed, may take longer
  // than the 300 ms to answer a first statement or connect.
  auto store_and_count = [&]() -> std::optional<std::size_t> {
    for (int turn = 0; turn < 20; ++turn) {
      runtime->Advance(std::chrono::seconds(2));
      try {
        store->AddRollup(rollup, std::nullopt);
        return store->LoadRollups(kBucket, 0, 10).size();
      } catch (const StoreError&) {
      }
    }
    return std::nullopt;
  };
  ASSERT_EQ(store_and_count(), std::optional<std::size_t>(1));

  postgres.Freeze();
  rollup.ts_hour_ms += 3600000;
  // A statement on the open connection, then a new connection in its place.
  EXPECT_THROW(store->AddRollup(rollup, std::nullopt), StoreError);
  EXPECT_THROW(store->LoadCountedRollups(kBucket, 0, 10), StoreError);
  EXPECT_THROW(store->LoadMachine("machine-a"), StoreError);
  postgres.Thaw();

  EXPECT_EQ(store_and_count(), std::optional<std::size_t>(2));
}

// What a store being opened told of its waits, from the opening's thread.
class WaitsTold {
 public:
  StoreWaitReport Report() {
    return [this](const std::string& reason, std::chrono::milliseconds next_try) {
      std::lock_guard lock(mutex_);
      told_.push_back({reason, next_try});
    };
  }
  std::vector<std::pair<std::string, std::chrono::milliseconds>> Told() {
    std::lock_guard lock(mutex_);
    return told_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> told_;
};

// The store an opening gives once the database answers: the clock moves a
// back-off's worth at a time, each time the opening has parked in its wait
// again, for at most twenty tries.
std::unique_ptr<CloudStore> OpenedWithinTwentyTries(platform::FakeRuntime& runtime,
                                                    platform::BackgroundTask<std::unique_ptr<CloudStore>>& opening) {
  for (int turn = 0; turn < 20 && !opening.Ready(); ++turn) {
    runtime.Advance(std::chrono::seconds(2));
    for (int look = 0; look < 1000 && !opening.Ready() && runtime.BlockedWaits() == 0; ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return opening.Get();
}

// The store at `conninfo` opened on a thread of its own, with one
// connection whose calls time out after `timeout` on a fake clock; its
// waits are told to `waits`. A test that ends early (an assertion) stops
// the opening, which then ends at once.
class BackgroundOpening {
 public:
  BackgroundOpening(std::string conninfo, std::chrono::milliseconds timeout) : conninfo_(std::move(conninfo)) {
    settings_.connections = 1;
    settings_.runtime = runtime;
    settings_.timeout = timeout;
    opening = platform::RunInBackground(
        *runtime, "opening", [this] { return OpenStoreWhenReachable(conninfo_, settings_, stop, waits.Report()); });
  }
  ~BackgroundOpening() { stop.Request(); }
  BackgroundOpening(const BackgroundOpening&) = delete;
  BackgroundOpening& operator=(const BackgroundOpening&) = delete;

  const std::shared_ptr<platform::FakeRuntime> runtime = std::make_shared<platform::FakeRuntime>();
  WaitsTold waits;
  const platform::StopSignal stop;

 private:
  const std::string conninfo_;
  StoreSettings settings_;

 public:
  // Last: it is waited for before the rest goes.
  platform::BackgroundTask<std::unique_ptr<CloudStore>> opening;
};

// A backend may start before its database answers (both coming up with the
// host, or the database hung or too busy to take a connection in time): the
// store is tried again after a back-off on its clock, 200 ms and then twice
// as long, each wait told with its reason, and opens once the database
// answers.
TEST(CloudBackendPostgres, OpensOnceADatabaseThatDidNotAnswerAtFirstAnswers) {
  const auto binaries = testing::ThrowawayPostgres::FindServerBinaries();
  if (!binaries) GTEST_SKIP() << testing::kPostgresMissing;
  testing::ThrowawayPostgres postgres(*binaries, brenmoor::testing::TestCacheFolder());
  postgres.Freeze();
  BackgroundOpening background(postgres.ConnectionString(), std::chrono::milliseconds(500));
  const auto& runtime = background.runtime;
  WaitsTold& waits = background.waits;
  auto& opening = background.opening;
  ASSERT_TRUE(runtime->AwaitBlockedWaits(1));
  ASSERT_EQ(waits.Told().size(), 1u);
  EXPECT_THAT(waits.Told()[0].first, HasSubstr("did not take the connection within the time-out"));
  EXPECT_EQ(waits.Told()[0].second, std::chrono::milliseconds(200));
  runtime->Advance(std::chrono::milliseconds(199));
  EXPECT_FALSE(opening.Ready());
  runtime->Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(runtime->AwaitBlockedWaits(1));
  ASSERT_EQ(waits.Told().size(), 2u);
  EXPECT_EQ(waits.Told()[1].second, std::chrono::milliseconds(400));

  postgres.Thaw();
  // A thawed server, on a loaded machine, may take a try or two more.
  std::unique_ptr<CloudStore> store = OpenedWithinTwentyTries(*runtime, opening);
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->LoadMachine("machine-a"));
}

// Another session holding the lock that sets up the tables (a second backend
// creating them, or one stuck at it) is a wait told with that reason, as a
// database that does not answer is, and the opening goes on once it is let go.
TEST(CloudBackendPostgres, SaysItWaitsForTheSetUpLockAnotherSessionHolds) {
  const auto binaries = testing::ThrowawayPostgres::FindServerBinaries();
  if (!binaries) GTEST_SKIP() << testing::kPostgresMissing;
  testing::ThrowawayPostgres postgres(*binaries, brenmoor::testing::TestCacheFolder());
  std::unique_ptr<PGconn, decltype(&PQfinish)> holder(PQconnectdb(postgres.ConnectionString().c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK) << PQerrorMessage(holder.get());
  auto run = [&](const char* statement) {
    std::unique_ptr<PGresult, decltype(&PQclear)> done(PQexec(holder.get(), statement), &PQclear);
    return PQresultStatus(done.get()) == PGRES_TUPLES_OK;
  };
  ASSERT_TRUE(run("SELECT pg_advisory_lock(727274)")) << PQerrorMessage(holder.get());
  BackgroundOpening background(postgres.ConnectionString(), std::chrono::seconds(10));
  const auto& runtime = background.runtime;
  WaitsTold& waits = background.waits;
  auto& opening = background.opening;
  ASSERT_TRUE(runtime->AwaitBlockedWaits(1));
  ASSERT_EQ(waits.Told().size(), 1u);
  EXPECT_THAT(waits.Told()[0].first, HasSubstr("another session holds the lock that sets up the store's tables"));
  EXPECT_EQ(waits.Told()[0].second, std::chrono::milliseconds(200));

  ASSERT_TRUE(run("SELECT pg_advisory_unlock(727274)")) << PQerrorMessage(holder.get());
  // The next try, on a loaded machine, may itself miss its time-out.
  std::unique_ptr<CloudStore> store = OpenedWithinTwentyTries(*runtime, opening);
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->LoadMachine("machine-a"));
}

// Asked to stop while it waits for the database, the opening ends at once,
// without waiting out its back-off, and gives no store.
TEST(CloudBackendPostgres, StopsWaitingForTheDatabaseAtOnceWhenAsked) {
  const auto binaries = testing::ThrowawayPostgres::FindServerBinaries();
  if (!binaries) GTEST_SKIP() << testing::kPostgresMissing;
  testing::ThrowawayPostgres postgres(*binaries, brenmoor::testing::TestCacheFolder());
  postgres.Freeze();
  BackgroundOpening background(postgres.ConnectionString(), std::chrono::milliseconds(300));
  ASSERT_TRUE(background.runtime->AwaitBlockedWaits(1));
  background.stop.Request();
  EXPECT_EQ(background.opening.Get(), nullptr);
  postgres.Thaw();
}

// A refusal that no wait mends ends the opening at once, with the server's
// reason: a wrong password, none where one is asked, no such database, or
// a connection string that does not parse.
TEST(CloudBackendPostgres, GivesUpOpeningAtOnceOnARefusalNoWaitMends) {
  const auto binaries = testing::ThrowawayPostgres::FindServerBinaries();
  if (!binaries) GTEST_SKIP() << testing::kPostgresMissing;
  testing::ThrowawayPostgres postgres(*binaries, brenmoor::testing::TestCacheFolder());
  postgres.RequirePasswordsOfOtherRoles();
  {
    std::unique_ptr<PGconn, decltype(&PQfinish)> admin(PQconnectdb(postgres.ConnectionString().c_str()), &PQfinish);
    ASSERT_EQ(PQstatus(admin.get()), CONNECTION_OK) << PQerrorMessage(admin.get());
    for (const char* statement :
         {"CREATE ROLE fleet LOGIN PASSWORD 'right'", "GRANT CREATE ON SCHEMA public TO fleet"}) {
      std::unique_ptr<PGresult, decltype(&PQclear)> done(PQexec(admin.get(), statement), &PQclear);
      ASSERT_EQ(PQresultStatus(done.get()), PGRES_COMMAND_OK) << PQerrorMessage(admin.get());
    }
  }
  // The cluster's own string names user postgres; a later keyword wins.
  const std::string cluster = postgres.ConnectionString();
  struct Case {
    const char* refusal;
    std::string conninfo;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a wrong password", cluster + " user=fleet password=wrong", "28P01"},
      {"no password where one is asked", cluster + " user=fleet", "no password supplied"},
      {"no such database", cluster + " dbname=no_such_fleet", "3D000"},
      {"a string that does not parse", cluster + " colour=blue", "does not parse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    auto runtime = std::make_shared<platform::FakeRuntime>(platform::FakeRuntime::Waits::ReturnAtOnce);
    StoreSettings settings;
    settings.connections = 1;
    settings.runtime = runtime;
    settings.timeout = std::chrono::seconds(10);
    WaitsTold waits;
    try {
      OpenStoreWhenReachable(c.conninfo, settings, platform::StopSignal(), waits.Report());
      ADD_FAILURE() << "opened";
    } catch (const StoreRefused& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
    EXPECT_TRUE(waits.Told().empty());
  }
  // The right password opens it.
  StoreSettings settings;
  settings.connections = 1;
  settings.timeout = std::chrono::seconds(10);
  EXPECT_TRUE(OpenPostgresStoreOnALoadedMachine(cluster + " user=fleet password=right", settings));
}

// A connection string that parses but holds a value libpq rejects fails
// every connect before any is tried: no wait mends it, so the opening ends
// at once with libpq's reason. A place that merely cannot be reached yet (a
// socket folder that is not there) is still waited for. No server is needed:
// the socket folder does not exist, so nothing is contacted either way.
TEST(CloudBackendPostgres, GivesUpOpeningAtOnceOnAValueTheClientRejects) {
  const std::string nowhere = "host=/nonexistent-brenmoor-socket-folder user=fleet dbname=fleet";
  struct Case {
    std::string conninfo;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {nowhere + " port=abc", "\"abc\""},
      {nowhere + " sslmode=bogus", "\"bogus\""},
      {nowhere + " target_session_attrs=nonsense", "\"nonsense\""},
      {"host=/nonexistent-brenmoor-a,/nonexistent-brenmoor-b port=5432,5433,5434 user=fleet dbname=fleet",
       "3 port numbers to 2 hosts"},
      {"postgresql://fleet:pw@127.0.0.1:notaport/fleet", "\"notaport\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    auto runtime = std::make_shared<platform::FakeRuntime>(platform::FakeRuntime::Waits::ReturnAtOnce);
    StoreSettings settings;
    settings.connections = 1;
    settings.runtime = runtime;
    // A wait told would be one too many: it also ends the opening, so the
    // old waiting shows as a failure here and not as a test that never ends.
    const platform::StopSignal stop;
    std::vector<std::string> told;
    const StoreWaitReport report = [&](const std::string& reason, std::chrono::milliseconds) {
      told.push_back(reason);
      stop.Request();
    };
    try {
      OpenStoreWhenReachable(c.conninfo, settings, stop, report);
      ADD_FAILURE() << "not refused";
    } catch (const StoreRefused& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
    EXPECT_THAT(told, ::testing::IsEmpty());
  }
  // Unreachable, not refused: waited for.
  auto runtime = std::make_shared<platform::FakeRuntime>(platform::FakeRuntime::Waits::ReturnAtOnce);
  StoreSettings settings;
  settings.connections = 1;
  settings.runtime = runtime;
  const platform::StopSignal stop;
  std::vector<std::string> told;
  const StoreWaitReport report = [&](const std::string& reason, std::chrono::milliseconds) {
    told.push_back(reason);
    stop.Request();
  };
  EXPECT_EQ(OpenStoreWhenReachable(nowhere, settings, stop, report), nullptr);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_THAT(told[0], HasSubstr("/nonexistent-brenmoor-socket-folder"));
}

// Once a connect has failed, the store does not connect again until a
// back-off has passed on its clock, 200 ms after the first failure and twice
// as long after each further one in a row: a call meanwhile fails at once,
// even when the database is back, and one connect at a time is made. So a
// database that comes back is not met by a pile of connects, and a call after
// the back-off finds it.
TEST(CloudBackendPostgres, ConnectsAgainOnlyOnceABackOffHasPassedThatDoublesWithEachFailure) {
  const auto binaries = testing::ThrowawayPostgres::FindServerBinaries();
  if (!binaries) GTEST_SKIP() << testing::kPostgresMissing;
  testing::ThrowawayPostgres postgres(*binaries, brenmoor::testing::TestCacheFolder());
  auto runtime = std::make_shared<platform::FakeRuntime>();
  StoreSettings settings;
  settings.connections = 1;
  settings.runtime = runtime;
  // The failures tried here are refusals, which come at once; the connects
  // that succeed may take a loaded machine past the product's one second.
  settings.timeout = std::chrono::seconds(10);
  std::shared_ptr<CloudStore> store = OpenPostgresStoreOnALoadedMachine(postgres.ConnectionString(), settings);
  ASSERT_FALSE(store->LoadMachine("machine-a"));

  postgres.StopServer();
  // The connection the server dropped fails its statement, and the call
  // after it the connect in its place: the first failure.
  EXPECT_THROW(store->LoadMachine("machine-a"), StoreError);
  EXPECT_THROW(store->LoadMachine("machine-a"), StoreError);
  auto failure = [&] {
    try {
      store->LoadMachine("machine-a");
    } catch (const StoreError& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  EXPECT_EQ(failure(), "postgresql: the database could not be reached 1 times in a row; the next connect is in 200 ms");
  runtime->Advance(std::chrono::milliseconds(199));
  EXPECT_EQ(failure(), "postgresql: the database could not be reached 1 times in a row; the next connect is in 1 ms");
  // Due: a connect, which fails again, and the wait doubles.
  runtime->Advance(std::chrono::milliseconds(1));
  EXPECT_THAT(failure(), Not(HasSubstr("the next connect is in")));
  EXPECT_EQ(failure(), "postgresql: the database could not be reached 2 times in a row; the next connect is in 400 ms");

  postgres.StartServer();
  runtime->Advance(std::chrono::milliseconds(399));
  EXPECT_EQ(failure(), "postgresql: the database could not be reached 2 times in a row; the next connect is in 1 ms");
  runtime->Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(store->LoadMachine("machine-a"));
  Rollup rollup;
  rollup.machine_hash = "machine-a";
  rollup.bucket_key = kBucket;
  rollup.state = "Idle";
  rollup.ts_hour_ms = kHourStartMs;
  rollup.received_ms = kTestNowMs;
  store->AddRollup(rollup, std::nullopt);
  EXPECT_TRUE(store->LoadMachine("machine-a"));
}

// The store opens once the connection that sets up the schema is made; the
// rest of the pool is connected as calls need it. So a pool larger than the
// database's free slots (here twice the cluster's whole max_connections) still
// opens and answers, where waiting for every connection of it would never
// open.
TEST(CloudBackendPostgres, OpensAPoolLargerThanTheDatabasesFreeSlots) {
  const auto binaries = testing::ThrowawayPostgres::FindServerBinaries();
  if (!binaries) GTEST_SKIP() << testing::kPostgresMissing;
  testing::ThrowawayPostgres postgres(*binaries, brenmoor::testing::TestCacheFolder());
  {
    std::unique_ptr<PGconn, decltype(&PQfinish)> admin(PQconnectdb(postgres.ConnectionString().c_str()), &PQfinish);
    ASSERT_EQ(PQstatus(admin.get()), CONNECTION_OK) << PQerrorMessage(admin.get());
    std::unique_ptr<PGresult, decltype(&PQclear)> done(PQexec(admin.get(), "ALTER SYSTEM SET max_connections = 10"),
                                                       &PQclear);
    ASSERT_EQ(PQresultStatus(done.get()), PGRES_COMMAND_OK) << PQerrorMessage(admin.get());
  }
  postgres.StopServer();
  postgres.StartServer();
  StoreSettings settings;
  settings.connections = 20;
  settings.timeout = std::chrono::seconds(10);
  std::shared_ptr<CloudStore> store;
  try {
    store = OpenPostgresStore(postgres.ConnectionString(), settings);
  } catch (const StoreError& e) {
    FAIL() << e.what();
  }
  Rollup rollup;
  rollup.machine_hash = "machine-a";
  rollup.bucket_key = kBucket;
  rollup.state = "Idle";
  rollup.ts_hour_ms = kHourStartMs;
  rollup.received_ms = kTestNowMs;
  store->AddRollup(rollup, std::nullopt);
  EXPECT_TRUE(store->LoadMachine("machine-a"));
}

// A store call that never returns (a worker stuck in it) holds that worker
// and nothing else: the connectivity probe is answered without a worker,
// and a request that no worker takes within the queue's wait is answered
// 503 at once, while its machine still listens.
class StuckStore final : public CloudStore {
 public:
  void AddRollup(const Rollup&, const std::optional<std::string>&) override {
    std::unique_lock lock(mutex_);
    ++stuck_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  void AddSignatures(const std::vector<Signature>&) override {}
  std::vector<Rollup> LoadRollups(const std::string&, std::int64_t, std::size_t) override { return {}; }
  std::vector<Rollup> LoadLatestRollups(const std::string&, std::int64_t, std::size_t) override { return {}; }
  std::vector<Rollup> LoadCountedRollups(const std::string&, std::int64_t, std::size_t) override { return {}; }
  DeletedRows DeleteOlderThan(std::int64_t, const std::function<bool()>&) override { return {}; }
  std::vector<KnownProcess> LoadKnownProcesses(const std::string&, std::int64_t, std::size_t) override { return {}; }
  std::optional<MachineRecord> LoadMachine(const std::string& machine) override {
    return MachineRecord{machine, kBucket, "", 0};
  }
  std::string Kind() const override { return "stuck"; }

  void AwaitStuck(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return stuck_ >= count; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int stuck_ = 0;
  bool released_ = false;
};

TEST(CloudBackendQueue, AnswersTheProbeAndRefusesWhatNoWorkerTakesInTime) {
  brenmoor::testing::TempFolder folder;
  const CertificateFiles certificate = MakeSelfSignedCertificate(folder.path());
  auto runtime = std::make_shared<platform::FakeRuntime>();
  auto store = std::make_shared<StuckStore>();
  CloudServerOptions options;
  options.port = 0;
  options.certificate_file = certificate.certificate.string();
  options.key_file = certificate.key.string();
  options.store = store;
  options.runtime = runtime;
  options.threads = 1;
  options.io_threads = 1;
  options.queue_wait = std::chrono::milliseconds(800);
  // Only the queue's wait is moved past below, never a client's deadline.
  options.request_deadline = std::chrono::hours(1);
  options.answer_deadline = std::chrono::hours(1);
  options.now_ms = [] { return kTestNowMs; };
  CloudServer server(options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  struct Release {
    StuckStore& store;
    ~Release() { store.Release(); }
  } release{*store};
  auto client = [&] {
    auto made = std::make_unique<httplib::SSLClient>("127.0.0.1", server.port());
    made->set_ca_cert_path(certificate.certificate.c_str());
    made->enable_server_certificate_verification(true);
    made->set_read_timeout(30, 0);
    return made;
  };
  auto post = [&](const std::string& machine) {
    return client()->Post("/functions/v1/ingest-rollup", WriteCompactJson(MakeRollup(machine, "Idle", 5.0)),
                          "application/json");
  };

  auto stuck = std::async(std::launch::async, [&] { return post("machine-a"); });
  store->AwaitStuck(1);

  httplib::Result probe = client()->Options("/functions/v1/ingest-rollup");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status, 204);

  auto queued = std::async(std::launch::async, [&] { return post("machine-b"); });
  // Its wait counts from when it was read whole, which the test cannot see:
  // the clock moves on a wait at a time until the answer comes.
  for (int turn = 0; turn < 500 && queued.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready;
       ++turn) {
    runtime->Advance(std::chrono::milliseconds(800));
  }
  ASSERT_EQ(queued.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  httplib::Result refused = queued.get();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_THAT(refused->body, Not(HasSubstr("\"ok\":true")));
  EXPECT_EQ(refused->get_header_value("Retry-After"), "1");

  store->Release();
  httplib::Result taken = stuck.get();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->body, "{\"ok\":true}");
  server.Stop();
}

// Connections are shared out by address: one that opens many may fill a
// front with room, and another address still gets in, in the place of the
// oldest of them, though the whole front holds few.
TEST(CloudBackendConnections, OneAddressFillsAFrontWithRoomAndGivesWayToAnother) {
  brenmoor::testing::TempFolder folder;
  const CertificateFiles certificate = MakeSelfSignedCertificate(folder.path());
  CloudServerOptions options;
  options.port = 0;
  options.certificate_file = certificate.certificate.string();
  options.key_file = certificate.key.string();
  options.store = OpenSqliteStore((folder.path() / "fleet.db").string());
  options.io_threads = 1;
  options.max_connections = 8;
  options.request_deadline = std::chrono::hours(1);
  options.now_ms = [] { return kTestNowMs; };
  CloudServer server(options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;

  struct HeldConnections {
    std::vector<int> fds;
    ~HeldConnections() {
      for (int fd : fds) ::close(fd);
    }
  } held;
  // Twelve silent connections from 127.0.0.2, all taken before the machine's.
  for (int i = 0; i < 12; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7f000002);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    held.fds.push_back(fd);
  }

  httplib::SSLClient client("127.0.0.1", server.port());
  client.set_ca_cert_path(certificate.certificate.c_str());
  client.enable_server_certificate_verification(true);
  client.set_read_timeout(30, 0);
  httplib::Result answer = client.Post("/functions/v1/ingest-rollup",
                                       WriteCompactJson(MakeRollup("machine-a", "Idle", 5.0)), "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "{\"ok\":true}");

  // The loop took them in order: the first eight filled the front and the
  // rest were closed; the machine's connection then took the place of the
  // oldest, so seven are open: the second to the eighth.
  std::vector<int> open;
  for (std::size_t i = 0; i < held.fds.size(); ++i) {
    char byte;
    if (::recv(held.fds[i], &byte, 1, MSG_DONTWAIT | MSG_PEEK) == -1 && errno == EAGAIN) open.push_back(static_cast<int>(i));
  }
  EXPECT_EQ(open, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  for (int fd : held.fds) ::close(fd);
  held.fds.clear();
  server.Stop();
}

// The backend's own checks, asked as the front hands requests over: from
// an address, on the test's clock, without a network.
class CloudAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenSqliteStore((folder_.path() / "fleet.db").string());
  }

  // Figures worked out afresh for every read unless the test keeps them.
  void Make(CloudServerOptions options, bool keep_figures = false) {
    if (!keep_figures) options.figures_max_age_ms = 0;
    options.store = store_;
    options.now_ms = [this] { return now_ms_; };
    server_ = std::make_unique<CloudServer>(options);
  }

  HttpAnswer Send(const std::string& method, const std::string& target, const std::string& body,
                  const std::string& address) {
    HttpRequest request;
    request.method = method;
    const std::size_t question = target.find('?');
    request.path = "/functions/v1/" + target.substr(0, question);
    if (question != std::string::npos) request.query = target.substr(question + 1);
    request.body = body;
    request.client_address = address;
    return server_->Handle(request);
  }

  HttpAnswer PostRollup(const Json::Value& rollup, const std::string& address) {
    return Send("POST", "ingest-rollup", WriteCompactJson(rollup), address);
  }

  Json::Value CpuPrior(const std::string& address = "10.0.0.200") {
    const HttpAnswer answer = Send("GET", std::string("priors?bucket_key=") + kBucket, "", address);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return FindPrior(Parse(answer.body), "CPU", "utilization_percent", "Working");
  }

  // Rollups of `machine` received in the given hours before now, each with
  // its own hour.
  void Report(const std::string& machine, double cpu_p95, const std::vector<int>& hours_back,
              const std::string& address) {
    const std::int64_t now = now_ms_;
    for (const int back : hours_back) {
      now_ms_ = now - std::int64_t{back} * 3600000;
      Json::Value rollup = MakeRollup(machine, "Working", cpu_p95);
      rollup["ts_hour"] = Json::Int64{now_ms_ / 3600000 * 3600000};
      const HttpAnswer answer = PostRollup(rollup, address);
      EXPECT_EQ(answer.status, 200) << machine << " " << back << ": " << answer.body;
    }
    now_ms_ = now;
  }

  brenmoor::testing::TempFolder folder_;
  std::shared_ptr<CloudStore> store_;
  std::unique_ptr<CloudServer> server_;
  std::int64_t now_ms_ = kTestNowMs;
};

// Three hundred made-up machine ids from one address, one post each, are
// stored and leave a 30-machine bucket's thresholds as they were: a machine
// counts only once it has reported in four distinct hours over a day. A new
// honest machine gets the bucket's priors from its first hour.
TEST_F(CloudAdmissionTest, InventedMachinesLeaveABucketsThresholdsAsTheyWere) {
  Make(CloudServerOptions());
  for (int i = 0; i < 30; ++i) {
    Report("machine-" + std::to_string(i), 20.0 + i, {30, 29, 28, 1}, "10.0.0." + std::to_string(i));
  }
  const Json::Value before = CpuPrior();
  ASSERT_TRUE(before.isObject());
  EXPECT_DOUBLE_EQ(before["warn"].asDouble(), 46.0);
  EXPECT_DOUBLE_EQ(before["crit"].asDouble(), 60.5);
  EXPECT_EQ(before["machines"].asInt(), 30);

  int taken = 0;
  for (int i = 0; i < 300; ++i) {
    const HttpAnswer answer = PostRollup(MakeRollup("invented-" + std::to_string(i), "Working", 100.0), "10.9.9.9");
    if (answer.status == 200) ++taken;
  }
  EXPECT_EQ(taken, 300);
  EXPECT_EQ(store_->LoadLatestRollups(kBucket, 0, 1000).size(), 330u);
  const Json::Value after = CpuPrior();
  EXPECT_DOUBLE_EQ(after["warn"].asDouble(), 46.0);
  EXPECT_DOUBLE_EQ(after["crit"].asDouble(), 60.5);
  EXPECT_EQ(after["machines"].asInt(), 30);

  // An honest machine in its first hour: its own rollup does not count yet,
  // the bucket's priors come back all the same.
  ASSERT_EQ(PostRollup(MakeRollup("machine-new", "Working", 90.0), "10.0.1.1").status, 200);
  EXPECT_EQ(CpuPrior("10.0.1.1")["machines"].asInt(), 30);
}

// An office behind one address: its machines flush their hour in the same
// second, and on its first day every one of them is new. All are stored.
TEST_F(CloudAdmissionTest, AnOfficeBehindOneAddressLosesNoRollup) {
  Make(CloudServerOptions());
  for (const int machines : {30, 200}) {
    SCOPED_TRACE(machines);
    int taken = 0;
    for (int i = 0; i < machines; ++i) {
      const std::string machine = "office-" + std::to_string(machines) + "-" + std::to_string(i);
      if (PostRollup(MakeRollup(machine, "Working", 40.0), "192.0.2.7").status == 200) ++taken;
    }
    EXPECT_EQ(taken, machines);
  }
  EXPECT_EQ(store_->LoadLatestRollups(kBucket, 0, 1000).size(), 230u);
  // The next hour, the same machines again.
  now_ms_ += 3600000;
  int taken = 0;
  for (int i = 0; i < 200; ++i) {
    Json::Value rollup = MakeRollup("office-200-" + std::to_string(i), "Working", 40.0);
    rollup["ts_hour"] = Json::Int64{kHourStartMs + 3600000};
    if (PostRollup(rollup, "192.0.2.7").status == 200) ++taken;
  }
  EXPECT_EQ(taken, 200);
  EXPECT_EQ(store_->LoadRollups(kBucket, 0, 1000).size(), 430u);
}

// The attacks on a bucket's figures, each against 30 honest machines of 30
// networks, settled in the bucket for days, whose thresholds stand at 46 /
// 60.5 (see OneMachineMovesABucketsThresholdsByItsOneShareAlone for the
// ranks). Ids count only once they have standing in the bucket itself, and
// then as machines, a network's new ones weighing at most what the settled
// machines of the others weigh (30): k ids move each figure by at most k
// places of one machine's weight.
TEST_F(CloudAdmissionTest, NoNetworkOrGroupOfNewIdsMovesAThresholdPastItsPlaces) {
  struct Case {
    const char* attack;
    int ids;
    std::function<std::string(int)> address;
    double cpu_p95;              // what every invented id reports
    const char* aged_in;         // the bucket the ids report in at hours 0, 1, 2 and 24
    int restart_every;           // restart the backend after this many posts (0: never)
    double warn;
    double crit;
  };
  const auto one_address = [](int) { return std::string("10.9.9.9"); };
  const std::vector<Case> cases = {
      // 35 machines, no cut: the peak is element floor(0.9 x 34) = 30 from
      // naught, the first of the five at 100; the level element 17 (37, so
      // 18.5). Five machines at the top of 35 set the peak as they would
      // from five networks.
      {"one address, five ids", 5, one_address, 100.0, kBucket, 0, 100.0, 100.0},
      // 300 addresses of two /24s at the bottom, each /24 weighing 30: W =
      // 90, the peak at 0.9 x 89 = 80.1 lies 20.1 into the honest 30
      // (element 20, 40), the level at 44.5 among the ids (0); crit 40 + 40 / 2.
      {"300 IPv4 addresses", 300,
       [](int i) { return "172.16." + std::to_string(i / 256) + "." + std::to_string(i % 256); }, 0.0, kBucket, 0,
       40.0, 60.0},
      // One /48 of 300, weighing 30 at the bottom: W = 60, the peak at 53.1
      // element 23 of the honest (43), the level at 29.5 among the ids;
      // crit 43 + 43 / 2.
      {"300 /64s of one /48", 300,
       [](int i) {
         char text[64];
         std::snprintf(text, sizeof text, "2001:db8:1:%x::/64", i);
         return std::string(text);
       },
       0.0, kBucket, 0, 43.0, 64.5},
      // Standing in another bucket is no standing here.
      {"ids aged in another bucket", 5, one_address, 100.0, kOtherBucket, 0, 46.0, 60.5},
      // A restart forgets no standing and gives no address anything new:
      // the thirty weigh 30, W = 60, the peak at 53.1 among them.
      {"restarts", 30, one_address, 100.0, kBucket, 5, 100.0, 100.0},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.attack);
    const std::filesystem::path path = folder_.path() / ("attack-" + std::to_string(n) + ".db");
    store_ = OpenSqliteStore(path.string());
    now_ms_ = kTestNowMs;
    Make(CloudServerOptions());
    for (int i = 0; i < 30; ++i) {
      Report("machine-" + std::to_string(i), 20.0 + i, {73, 49, 48, 1}, "10." + std::to_string(i) + ".0.1");
    }
    const Json::Value before = CpuPrior();
    ASSERT_DOUBLE_EQ(before["warn"].asDouble(), 46.0);
    ASSERT_DOUBLE_EQ(before["crit"].asDouble(), 60.5);

    const std::int64_t start = now_ms_;
    int posts = 0;
    auto post = [&](int id, const char* bucket) {
      Json::Value rollup = MakeRollup("invented-" + std::to_string(id), "Working", c.cpu_p95, bucket);
      rollup["ts_hour"] = Json::Int64{now_ms_ / 3600000 * 3600000};
      EXPECT_EQ(PostRollup(rollup, c.address(id)).status, 200);
      if (c.restart_every > 0 && ++posts % c.restart_every == 0) {
        server_.reset();
        store_.reset();
        store_ = OpenSqliteStore(path.string());
        Make(CloudServerOptions());
      }
    };
    for (const int hour : {0, 1, 2, 24}) {
      now_ms_ = start + std::int64_t{hour} * 3600000;
      for (int id = 0; id < c.ids; ++id) post(id, c.aged_in);
    }
    if (std::string(c.aged_in) != kBucket) {
      for (int id = 0; id < c.ids; ++id) post(id, kBucket);
    }
    const Json::Value after = CpuPrior();
    EXPECT_DOUBLE_EQ(after["warn"].asDouble(), c.warn);
    EXPECT_DOUBLE_EQ(after["crit"].asDouble(), c.crit);
    server_.reset();
    store_.reset();
  }
}

// Small buckets as machines fill them, each machine reporting over a day
// from its address: their thresholds are those of their own machines (see
// BucketsOfAnyNumberOfNetworksGetThePercentilesOfTheirMachinesWithinTheBound
// and AFewNewNetworksMoveASmallBucketAsFewMachinesWould for the ranks), and
// ids of networks of their own move an office's by their places among its
// machines alone. A cap on each network that fell with the networks
// reporting gave 100 / 100 beside three such ids at 100, 15 / 18.75 beside
// nine at a home machine's 15, and 30 / 39 to the office beside eight home
// machines.
TEST_F(CloudAdmissionTest, SmallBucketsGetTheThresholdsOfTheirOwnMachines) {
  struct Machine {
    std::string address;
    double cpu_p95;
  };
  std::vector<Machine> office;
  for (int i = 0; i < 50; ++i) office.push_back({"192.0.2.7", 60.0 + i % 20});
  std::vector<Machine> three;
  for (int i = 0; i < 10; ++i) {
    for (const int base : {30, 50, 70}) three.push_back({"10." + std::to_string(base) + ".0.1", base + i * 1.0});
  }
  auto with = [&](Machine machine) {
    std::vector<Machine> machines = office;
    machines.push_back(machine);
    return machines;
  };
  // The office and one home machine (15), with `count` ids of a /24 each.
  auto invented = [&](int count, double cpu_p95) {
    std::vector<Machine> machines = with({"198.51.100.7", 15.0});
    for (int i = 0; i < count; ++i) machines.push_back({"203.0." + std::to_string(i) + ".9", cpu_p95});
    return machines;
  };
  std::vector<Machine> eight_homes = office;
  for (int i = 0; i < 8; ++i) eight_homes.push_back({"198.51." + std::to_string(i) + ".7", 16.0 + 2 * i});
  struct Case {
    const char* bucket;
    std::vector<Machine> machines;
    double warn;
    double crit;
  };
  const std::vector<Case> cases = {
      {"three networks of ten", three, 76.0, 100.0},
      {"an office of fifty behind one address", office, 77.0, 98.5},
      {"the office and one home machine", with({"198.51.100.7", 15.0}), 77.0, 98.5},
      {"the office and an outside id reporting 0", with({"203.0.113.9", 0.0}), 77.0, 98.5},
      {"the office and an outside id reporting 1", with({"203.0.113.9", 1.0}), 77.0, 98.5},
      // 54 machines: elements 47 (the office's 47th peak, 78) and 26 (68).
      {"the office, a home machine and three outside ids at 100", invented(3, 100.0), 78.0, 100.0},
      // 60 machines: elements 53 (the office's 44th peak, 76) and 29 (66).
      {"the office, a home machine and nine outside ids at 15", invented(9, 15.0), 76.0, 97.5},
      // 58 machines: elements 51 (the office's 44th peak, 76) and 28 (66).
      {"the office and eight home machines", eight_homes, 76.0, 97.5},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.bucket);
    store_ = OpenSqliteStore((folder_.path() / ("small-" + std::to_string(n) + ".db")).string());
    now_ms_ = kTestNowMs;
    Make(CloudServerOptions());
    for (std::size_t i = 0; i < c.machines.size(); ++i) {
      Report("machine-" + std::to_string(i), c.machines[i].cpu_p95, {30, 29, 28, 1}, c.machines[i].address);
    }
    const Json::Value prior = CpuPrior();
    ASSERT_TRUE(prior.isObject());
    EXPECT_EQ(prior["machines"].asInt(), static_cast<int>(c.machines.size()));
    EXPECT_DOUBLE_EQ(prior["warn"].asDouble(), c.warn);
    EXPECT_DOUBLE_EQ(prior["crit"].asDouble(), c.crit);
    server_.reset();
    store_.reset();
  }
}

// A machine counts for its bucket from its fourth distinct hour, once the
// first lies a day back; hours of the machine's own clock play no part.
TEST_F(CloudAdmissionTest, AMachineCountsOnceItHasReportedInFourHoursOverADay) {
  Make(CloudServerOptions());
  Report("machine-a", 40.0, {30, 29, 28, 1}, "10.0.0.1");
  ASSERT_EQ(CpuPrior()["machines"].asInt(), 1);

  // Three hours, then a fourth within the day: not yet.
  Report("machine-b", 80.0, {23, 22, 21}, "10.0.0.2");
  EXPECT_EQ(CpuPrior()["machines"].asInt(), 1);
  Report("machine-b", 80.0, {1}, "10.0.0.2");
  EXPECT_EQ(CpuPrior()["machines"].asInt(), 1);
  // Rollups for past hours sent now are received in this hour: still not.
  for (int back = 2; back < 30; ++back) {
    Json::Value rollup = MakeRollup("machine-b", "Working", 80.0);
    rollup["ts_hour"] = Json::Int64{kHourStartMs - std::int64_t{back} * 3600000};
    ASSERT_EQ(PostRollup(rollup, "10.0.0.2").status, 200);
  }
  EXPECT_EQ(CpuPrior()["machines"].asInt(), 1);
  // A day after its first hour it does.
  now_ms_ += 3600000;
  EXPECT_EQ(PostRollup(MakeRollup("machine-b", "Working", 80.0), "10.0.0.2").status, 200);
  const Json::Value counted = CpuPrior();
  EXPECT_EQ(counted["machines"].asInt(), 2);
  EXPECT_DOUBLE_EQ(counted["warn"].asDouble(), 40.0);  // 90th percentile of 40 and 80, by nearest rank
}

// A client that knows a machine's id spends only its own allowance: the
// machine, from its own address, is still taken.
TEST_F(CloudAdmissionTest, AnotherAddressCannotSpendAMachinesAllowance) {
  Make(CloudServerOptions());
  ASSERT_EQ(PostRollup(MakeRollup("machine-a", "Working", 40.0), "10.0.0.1").status, 200);
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    Json::Value rollup = MakeRollup("machine-a", "Working", 99.0);
    rollup["ts_hour"] = Json::Int64{kHourStartMs - std::int64_t{i} * 3600000};
    if (PostRollup(rollup, "10.6.6.6").status == 429) ++refused;
  }
  EXPECT_EQ(refused, 10);
  Json::Value next = MakeRollup("machine-a", "Idle", 40.0);
  EXPECT_EQ(PostRollup(next, "10.0.0.1").status, 200);
}

// The priors and the advice are drawn from figures worked out at most once
// a minute per bucket, and each address may ask 60 times a minute.
TEST_F(CloudAdmissionTest, ReadsComeFromFiguresAMinuteOldAtMostAndAreLimitedPerAddress) {
  Make(CloudServerOptions(), true);
  Report("machine-a", 40.0, {30, 29, 28, 1}, "10.0.0.1");
  ASSERT_DOUBLE_EQ(CpuPrior()["warn"].asDouble(), 40.0);
  Report("machine-b", 80.0, {30, 29, 28, 1}, "10.0.0.2");
  // Within the minute: the figures as they were.
  now_ms_ += 59999;
  EXPECT_EQ(CpuPrior()["machines"].asInt(), 1);
  now_ms_ += 1;
  EXPECT_EQ(CpuPrior()["machines"].asInt(), 2);

  now_ms_ += 3600000;
  const std::string priors = std::string("priors?bucket_key=") + kBucket;
  const std::string advice = WriteCompactJson(MakeAdviceRequest("Working", 97.0));
  for (int i = 0; i < 60; ++i) {
    const HttpAnswer answer =
        i % 2 ? Send("GET", priors, "", "10.7.7.7") : Send("POST", "advice", advice, "10.7.7.7");
    ASSERT_EQ(answer.status, 200) << i << ": " << answer.body;
  }
  const HttpAnswer refused = Send("GET", priors, "", "10.7.7.7");
  EXPECT_EQ(refused.status, 429);
  const auto retry = std::find_if(refused.headers.begin(), refused.headers.end(),
                                  [](const auto& header) { return header.first == "Retry-After"; });
  ASSERT_NE(retry, refused.headers.end());
  EXPECT_EQ(retry->second, "1");
  EXPECT_EQ(Send("GET", priors, "", "10.7.7.8").status, 200);
  now_ms_ += 1000;
  EXPECT_EQ(Send("GET", priors, "", "10.7.7.7").status, 200);
}

// A store that counts the reads the figures are drawn from.
class CountingStore final : public CloudStore {
 public:
  explicit CountingStore(std::shared_ptr<CloudStore> inner) : inner_(std::move(inner)) {}
  void AddRollup(const Rollup& rollup, const std::optional<std::string>& summary) override {
    inner_->AddRollup(rollup, summary);
  }
  void AddSignatures(const std::vector<Signature>& signatures) override { inner_->AddSignatures(signatures); }
  std::vector<Rollup> LoadRollups(const std::string& bucket, std::int64_t since, std::size_t limit) override {
    return inner_->LoadRollups(bucket, since, limit);
  }
  std::vector<Rollup> LoadLatestRollups(const std::string& bucket, std::int64_t since, std::size_t limit) override {
    return inner_->LoadLatestRollups(bucket, since, limit);
  }
  std::vector<Rollup> LoadCountedRollups(const std::string& bucket, std::int64_t since, std::size_t limit) override {
    ++figure_loads;
    return inner_->LoadCountedRollups(bucket, since, limit);
  }
  DeletedRows DeleteOlderThan(std::int64_t cutoff, const std::function<bool()>& keep_going) override {
    return inner_->DeleteOlderThan(cutoff, keep_going);
  }
  std::vector<KnownProcess> LoadKnownProcesses(const std::string& bucket, std::int64_t since,
                                               std::size_t top) override {
    ++process_loads;
    return inner_->LoadKnownProcesses(bucket, since, top);
  }
  std::optional<MachineRecord> LoadMachine(const std::string& machine) override { return inner_->LoadMachine(machine); }
  std::string Kind() const override { return inner_->Kind(); }

  std::atomic<int> figure_loads{0};
  std::atomic<int> process_loads{0};

 private:
  std::shared_ptr<CloudStore> inner_;
};

// Whatever `days` and `top` readers ask, a bucket's figures are worked out
// for four windows (1, 7, 30 and 90 days) at most once per figures age:
// `days` is taken up to the next of them, and the answer says which.
TEST_F(CloudAdmissionTest, NoQueryMakesWorkOfItsOwn) {
  auto counting = std::make_shared<CountingStore>(store_);
  store_ = counting;
  Make(CloudServerOptions(), true);
  Report("machine-a", 40.0, {30, 29, 28, 1}, "10.0.0.1");
  struct Window {
    int asked;
    int used;
  };
  const std::vector<Window> windows = {{1, 1}, {2, 7}, {7, 7}, {8, 30}, {30, 30}, {31, 90}, {90, 90}};
  for (const Window& window : windows) {
    const HttpAnswer answer =
        Send("GET", std::string("priors?bucket_key=") + kBucket + "&days=" + std::to_string(window.asked), "",
             "10.5.0.1");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(Parse(answer.body)["days"].asInt(), window.used) << window.asked;
  }
  // Six readers, each well within its 60 a minute, ask every window.
  for (int days = 1; days <= 90; ++days) {
    for (const int top : {1, 20, 100}) {
      const std::string address = "10.6.0." + std::to_string(days % 6);
      const HttpAnswer answer = Send("GET",
                                     std::string("priors?bucket_key=") + kBucket + "&days=" + std::to_string(days) +
                                         "&top=" + std::to_string(top),
                                     "", address);
      ASSERT_EQ(answer.status, 200) << days << " " << top << ": " << answer.body;
    }
  }
  EXPECT_EQ(counting->figure_loads.load(), 4);
  EXPECT_EQ(counting->process_loads.load(), 4);
}

// A store whose figure reads can be held at a gate or made to fail, to see
// what readers of a bucket do meanwhile.
class GatedStore final : public CloudStore {
 public:
  explicit GatedStore(std::shared_ptr<CloudStore> inner) : inner_(std::move(inner)) {}
  void AddRollup(const Rollup& rollup, const std::optional<std::string>& summary) override {
    inner_->AddRollup(rollup, summary);
  }
  void AddSignatures(const std::vector<Signature>& signatures) override { inner_->AddSignatures(signatures); }
  std::vector<Rollup> LoadRollups(const std::string& bucket, std::int64_t since, std::size_t limit) override {
    return inner_->LoadRollups(bucket, since, limit);
  }
  std::vector<Rollup> LoadLatestRollups(const std::string& bucket, std::int64_t since, std::size_t limit) override {
    return inner_->LoadLatestRollups(bucket, since, limit);
  }
  std::vector<Rollup> LoadCountedRollups(const std::string& bucket, std::int64_t since, std::size_t limit) override {
    {
      std::unique_lock lock(mutex_);
      ++figure_loads_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
      if (failing_) throw StoreError("sqlite: interrupted");
    }
    return inner_->LoadCountedRollups(bucket, since, limit);
  }
  DeletedRows DeleteOlderThan(std::int64_t cutoff, const std::function<bool()>& keep_going) override {
    return inner_->DeleteOlderThan(cutoff, keep_going);
  }
  std::vector<KnownProcess> LoadKnownProcesses(const std::string& bucket, std::int64_t since,
                                               std::size_t top) override {
    return inner_->LoadKnownProcesses(bucket, since, top);
  }
  std::optional<MachineRecord> LoadMachine(const std::string& machine) override { return inner_->LoadMachine(machine); }
  std::string Kind() const override { return inner_->Kind(); }

  void Close() { Set(false, failing_); }
  void Open() { Set(true, failing_); }
  void Fail(bool failing) { Set(open_, failing); }
  // Waits (for another thread, in real time, at most ten seconds) until
  // `count` figure reads have begun.
  bool AwaitLoads(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return figure_loads_ >= count; });
  }
  int Loads() {
    std::lock_guard lock(mutex_);
    return figure_loads_;
  }

 private:
  void Set(bool open, bool failing) {
    std::lock_guard lock(mutex_);
    open_ = open;
    failing_ = failing;
    changed_.notify_all();
  }
  std::shared_ptr<CloudStore> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  bool failing_ = false;
  int figure_loads_ = 0;
};

// Readers of a bucket whose figures another request is working out wait a
// second at most, on the backend's clock, and are then answered 503; the
// request working them out is answered when the store answers it.
TEST_F(CloudAdmissionTest, ReadersWaitASecondAtMostForFiguresBeingWorkedOut) {
  auto gated = std::make_shared<GatedStore>(store_);
  store_ = gated;
  auto runtime = std::make_shared<platform::FakeRuntime>();
  CloudServerOptions options;
  options.runtime = runtime;
  Make(options);
  Report("machine-a", 40.0, {30, 29, 28, 1}, "10.0.0.1");
  const std::string priors = std::string("priors?bucket_key=") + kBucket;

  std::future<HttpAnswer> first;
  std::future<HttpAnswer> second;
  // Whatever fails below, the gate opens before the readers are waited for.
  struct Opener {
    GatedStore& store;
    ~Opener() { store.Open(); }
  } opener{*gated};
  gated->Close();
  first = std::async(std::launch::async, [&] { return Send("GET", priors, "", "10.7.0.1"); });
  ASSERT_TRUE(gated->AwaitLoads(1));
  second = std::async(std::launch::async, [&] { return Send("GET", priors, "", "10.7.0.2"); });
  ASSERT_TRUE(runtime->AwaitBlockedWaits(1));
  runtime->Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(runtime->BlockedWaits(), 1);
  runtime->Advance(std::chrono::milliseconds(1));
  const HttpAnswer waited = second.get();
  EXPECT_EQ(waited.status, 503);
  EXPECT_THAT(waited.body, Not(HasSubstr("\"ok\":true")));
  gated->Open();
  EXPECT_EQ(first.get().status, 200);
  // Only the first asked the store.
  EXPECT_EQ(gated->Loads(), 1);
}

// Figures that could not be worked out are not asked of the store again by
// every reader behind them: for five seconds the readers are answered 503
// at once, then the store is asked again.
TEST_F(CloudAdmissionTest, AFailureToWorkOutFiguresIsKeptForFiveSeconds) {
  auto gated = std::make_shared<GatedStore>(store_);
  store_ = gated;
  Make(CloudServerOptions());
  Report("machine-a", 40.0, {30, 29, 28, 1}, "10.0.0.1");
  const std::string priors = std::string("priors?bucket_key=") + kBucket;
  gated->Fail(true);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Send("GET", priors, "", "10.7.0." + std::to_string(i)).status, 503);
  now_ms_ += 4999;
  EXPECT_EQ(Send("GET", priors, "", "10.7.1.1").status, 503);
  EXPECT_EQ(gated->Loads(), 1);
  gated->Fail(false);
  now_ms_ += 1;
  EXPECT_EQ(Send("GET", priors, "", "10.7.1.2").status, 200);
  EXPECT_EQ(gated->Loads(), 2);
}

// Signatures come after a rollup of the same bucket and state from the same
// address, one payload for each, and at most 8 an hour for a machine.
TEST_F(CloudAdmissionTest, SignaturesNeedARollupBeforeThemAndAreLimitedPerMachine) {
  Make(CloudServerOptions());
  auto payload = [](const std::string& state, int count) {
    Json::Value signatures(Json::arrayValue);
    for (int i = 0; i < count; ++i) signatures.append(MakeSignature("p" + std::to_string(i) + ".exe", state, 1));
    return WriteCompactJson(signatures);
  };
  EXPECT_EQ(Send("POST", "ingest-signatures", payload("Working", 3), "10.0.0.1").status, 429);

  ASSERT_EQ(PostRollup(MakeRollup("machine-a", "Working", 40.0), "10.0.0.1").status, 200);
  // Another address, or another state, has no rollup before it.
  EXPECT_EQ(Send("POST", "ingest-signatures", payload("Working", 3), "10.0.0.2").status, 429);
  EXPECT_EQ(Send("POST", "ingest-signatures", payload("Gaming", 3), "10.0.0.1").status, 429);
  // More than 20, or of two states, is no machine's payload.
  HttpAnswer too_many = Send("POST", "ingest-signatures", payload("Working", 21), "10.0.0.1");
  EXPECT_EQ(too_many.status, 400);
  EXPECT_THAT(too_many.body, HasSubstr("at most 20 signatures"));
  Json::Value mixed = Parse(payload("Working", 2));
  mixed[1]["state"] = "Idle";
  EXPECT_EQ(Send("POST", "ingest-signatures", WriteCompactJson(mixed), "10.0.0.1").status, 400);

  EXPECT_EQ(Send("POST", "ingest-signatures", payload("Working", 3), "10.0.0.1").body, "{\"ok\":true,\"stored\":3}");
  EXPECT_EQ(Send("POST", "ingest-signatures", payload("Working", 3), "10.0.0.1").status, 429);

  // Eight payloads an hour for one machine, whatever its rollups.
  int stored = 1;
  for (int i = 0; i < 12; ++i) {
    Json::Value rollup = MakeRollup("machine-a", "Working", 40.0);
    rollup["ts_hour"] = Json::Int64{kHourStartMs - std::int64_t{i + 1} * 3600000};
    ASSERT_EQ(PostRollup(rollup, "10.0.0.1").status, 200);
    if (Send("POST", "ingest-signatures", payload("Working", 3), "10.0.0.1").status == 200) ++stored;
  }
  EXPECT_EQ(stored, 8);
}

TEST(CloudRateLimit, ForgetsTheLeastRecentlySeenWhenFullNeverAllAtOnce) {
  MachineRateLimit limit(1, 1, 2);
  EXPECT_EQ(limit.Take("a", 0), 0);
  EXPECT_EQ(limit.Take("b", 1), 0);
  EXPECT_GT(limit.Take("a", 2), 0);  // a is now the most recent
  EXPECT_EQ(limit.Take("c", 3), 0);  // b, seen least recently, goes
  EXPECT_EQ(limit.tracked(), 2u);
  EXPECT_GT(limit.Take("a", 4), 0);  // a is still held back
  EXPECT_GT(limit.Take("c", 5), 0);
  EXPECT_EQ(limit.Take("b", 6), 0);  // b starts afresh
}

TEST(CloudPayloads, NestingIsBoundAtFourHundredLevels) {
  const Parsed<Json::Value> deepest = ParseJsonDocument(std::string(400, '[') + std::string(400, ']'));
  EXPECT_TRUE(deepest.value) << deepest.error;
  // Brackets inside texts are no nesting.
  const Parsed<Json::Value> quoted =
      ParseJsonDocument("[\"" + std::string(1000, '[') + "\\\"\"," + std::string(399, '{') + "]");
  EXPECT_THAT(quoted.error, Not(HasSubstr("deeper")));
  const Parsed<Json::Value> deeper = ParseJsonDocument(std::string(401, '[') + std::string(401, ']'));
  EXPECT_FALSE(deeper.value);
  EXPECT_EQ(deeper.error, "the body nests arrays and objects deeper than 400 levels");
}

// A store that fails as a lost database connection does.
class FailingStore final : public CloudStore {
 public:
  void AddRollup(const Rollup&, const std::optional<std::string>&) override { throw StoreError("gone"); }
  void AddSignatures(const std::vector<Signature>&) override { throw StoreError("gone"); }
  std::vector<Rollup> LoadRollups(const std::string&, std::int64_t, std::size_t) override {
    throw StoreError("gone");
  }
  std::vector<Rollup> LoadLatestRollups(const std::string&, std::int64_t, std::size_t) override {
    throw StoreError("gone");
  }
  std::vector<Rollup> LoadCountedRollups(const std::string&, std::int64_t, std::size_t) override {
    throw StoreError("gone");
  }
  DeletedRows DeleteOlderThan(std::int64_t, const std::function<bool()>&) override { throw StoreError("gone"); }
  std::vector<KnownProcess> LoadKnownProcesses(const std::string&, std::int64_t, std::size_t) override {
    throw StoreError("gone");
  }
  std::optional<MachineRecord> LoadMachine(const std::string&) override { throw StoreError("gone"); }
  std::string Kind() const override { return "failing"; }
};

TEST(CloudBackendStoreFailure, AnswersServiceUnavailableWithoutOk) {
  brenmoor::testing::TempFolder folder;
  const CertificateFiles certificate = MakeSelfSignedCertificate(folder.path());
  CloudServerOptions options;
  options.port = 0;
  options.certificate_file = certificate.certificate.string();
  options.key_file = certificate.key.string();
  options.store = std::make_shared<FailingStore>();
  options.now_ms = [] { return kTestNowMs; };
  CloudServer server(options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  httplib::SSLClient client("127.0.0.1", server.port());
  client.set_ca_cert_path(certificate.certificate.c_str());
  client.enable_server_certificate_verification(true);

  httplib::Result rollup = client.Post("/functions/v1/ingest-rollup",
                                       WriteCompactJson(MakeRollup("machine-a", "Idle", 1.0)), "application/json");
  ASSERT_TRUE(rollup);
  EXPECT_EQ(rollup->status, 503);
  // The exporter must not take this for an accepted rollup.
  EXPECT_THAT(rollup->body, Not(HasSubstr("\"ok\":true")));
  httplib::Result priors = client.Get("/functions/v1/priors?bucket_key=cpu_unk_gpu_unk_unk");
  ASSERT_TRUE(priors);
  EXPECT_EQ(priors->status, 503);
  server.Stop();
}

TEST(CloudBackendStartup, RefusesAMissingCertificate) {
  brenmoor::testing::TempFolder folder;
  CloudServerOptions options;
  options.port = 0;
  options.certificate_file = (folder.path() / "none.pem").string();
  options.key_file = (folder.path() / "none.key").string();
  options.store = OpenSqliteStore((folder.path() / "fleet.db").string());
  CloudServer server(options);
  std::string error;
  EXPECT_FALSE(server.Start(&error));
  EXPECT_THAT(error, HasSubstr("certificate"));
}

TEST(CloudStoreChoice, ConnectionStringsOpenPostgresAndPathsSqlite) {
  struct Case {
    const char* store;
    bool postgres;
  };
  for (const Case& c : std::vector<Case>{{"postgresql://fleet@db/brenmoor", true},
                                         {"postgres:///fleet?host=/run/postgresql", true},
                                         {"host=/tmp/sock dbname=fleet", true},
                                         {"dbname=fleet", true},
                                         {"/var/lib/brenmoor-cloud/fleet.db", false},
                                         {"fleet.db", false},
                                         {"/data/a=b/fleet.db", false}}) {
    EXPECT_EQ(IsPostgresConnectionString(c.store), c.postgres) << c.store;
  }
}

}  // namespace
}  // namespace brenmoor::cloud
