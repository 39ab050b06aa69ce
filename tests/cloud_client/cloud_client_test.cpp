/*
 * Runs the engine's cloud side (HTTP client, exporter, machine summary, advice and priors) against
 * servers on the loopback interface and judges it by the requests that arrive, the counters the
 * engine keeps and the log lines it writes. A typical test sets the server's answers, builds a
 * connection with ConnectionTo, lets the code under test send, then reads back the recorded
 * requests. The exporter, advice and priors tests share one fixture whose fake runtime is the
 * clock of engine, exporter and client, so intervals pass by Advance and not by waiting. Most
 * sending happens on the test's own thread; where the engine's threads send, the tests poll with
 * Eventually.
 */
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "Core/che/adaptive_threshold_manager.h"
#include "Core/che/che_engine.h"
#include "Core/che/cloud_advice_client.h"
#include "Core/che/cloud_connection.h"
#include "Core/che/cloud_exporter.h"
#include "Core/che/cloud_priors.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/http/http_client.h"
#include "Platform/http/secure_url.h"
#include "Platform/registry/registry.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/cloud_client/patient_http_client.h"
#include "tests/che_persistence/persistence_fixture.h"
#include "tests/cloud_client/loopback_https_server.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace Brenmoor::CHE {

// Reads the engine's cloud counters and known-process lists.
class CHEEngineTestPeer {
 public:
  // Rises only for rollups that were delivered: it stays 0 against a refusing port. The counters
  // are read with load(), so a test may poll them while the exporter's thread updates them. The
  // class stays outside the unnamed namespace below, since in there it would be a different type
  // from the one a friend declaration elsewhere can name.
  static std::int32_t RollupFlushes(CHEEngine& e) { return e.cloud_counters_.rollup_flushes.load(); }
  static std::int64_t RollupSamples(CHEEngine& e) { return e.cloud_counters_.rollup_samples_total.load(); }
  // The time stamps are 0 until the event has happened once, which is why the tests compare them
  // with 0 and not with a time.
  static std::int64_t LastRequestOk(CHEEngine& e) { return e.cloud_counters_.last_success_ms.load(); }
  static std::int64_t LastRequestFailed(CHEEngine& e) { return e.cloud_counters_.last_failure_ms.load(); }
  // Set by the OPTIONS probe, apart from the two stamps above that belong to the requests proper:
  // a probe can succeed where a post fails.
  static std::int64_t ConnectivityOk(CHEEngine& e) { return e.cloud_counters_.conn_last_ok_ms.load(); }
  static std::int64_t ConnectivityFailed(CHEEngine& e) { return e.cloud_counters_.conn_last_err_ms.load(); }
  static std::int32_t AdviceSuccess(CHEEngine& e) { return e.cloud_counters_.advice_success.load(); }
  static std::int32_t AdviceFailure(CHEEngine& e) { return e.cloud_counters_.advice_failure.load(); }
  // Cache hits are counted on top of the successes, so one cached answer raises both counters.
  static std::int32_t AdviceCacheHits(CHEEngine& e) { return e.cloud_counters_.advice_cache_hits.load(); }
  // Returns a copy made while the lock is held: the return value is built before the guard is
  // released. The caller can then compare it at leisure, even while a priors fetch replaces the
  // engine's own map.
  static std::map<SystemState, std::set<std::string>> KnownProcesses(CHEEngine& e) {
    std::lock_guard lock(e.known_processes_mutex_);
    return e.known_processes_;
  }
};

namespace {

using brenmoor::platform::FakeRuntime;
using brenmoor::testing::LoopbackHttpsServer;
using Peer = CHEEngineTestPeer;
using namespace std::chrono_literals;

// These paths are used both to set the server's answers and to look up what it recorded, so they
// must equal the paths the client code appends to the base URL. The priors request also carries a
// query and is still found under its bare path.
constexpr char kRollup[] = "/functions/v1/ingest-rollup";
constexpr char kSignatures[] = "/functions/v1/ingest-signatures";
constexpr char kAdvice[] = "/functions/v1/advice";
constexpr char kPriors[] = "/functions/v1/priors";

using testing::Parse;
using testing::PatientHttpClient;

// Builds the connection that the tests hand to exporter, advice client or engine. With patient
// set, the curl client is wrapped in a PatientHttpClient; the tests with a refusing or silent peer
// pass false, so that their requests run on the bare curl client.
std::shared_ptr<const CloudConnection> ConnectionTo(const std::string& base, const std::string& ca_file,
                                                    bool patient = true) {
  // Filled in while still mutable and handed out as const. A test that wants to change a
  // connection later has to make its own copy.
  auto connection = std::make_shared<CloudConnection>();
  connection->base_url = base;
  connection->http = brenmoor::platform::MakeCurlHttpClient({ca_file});
  if (patient) connection->http = std::make_shared<PatientHttpClient>(connection->http);
  return connection;
}

// Leaves out the OPTIONS probes, which go to the same path as the rollups. Counting
// RequestsTo(kRollup) directly would count probes as exports. The order of arrival in the server's
// list is kept.
std::vector<LoopbackHttpsServer::Request> Posts(const LoopbackHttpsServer& server, const std::string& path) {
  std::vector<LoopbackHttpsServer::Request> posts;
  for (auto& request : server.RequestsTo(path)) {
    if (request.method == "POST") posts.push_back(request);
  }
  return posts;
}

// Every figure of a payload is a finite JSON number.
void ExpectFiniteNumbers(const Json::Value& value) {
  // Walks the payload depth first; an empty object or array passes.
  if (value.isObject() || value.isArray()) {
    for (const Json::Value& member : value) ExpectFiniteNumbers(member);
  } else if (value.isNumeric()) {
    EXPECT_TRUE(std::isfinite(value.asDouble()));
  } else {
    // Strings and booleans pass, null does not: a JSON writer may turn a NaN into null, and that
    // would otherwise slip by as a value that is not numeric.
    EXPECT_FALSE(value.isNull());
  }
}

// ---- The HTTP client ----------------------------------------------------

TEST(CloudHttpClient, AcceptsOnlyWhole2xxAnswersWithinTheBodyLimit) {
  LoopbackHttpsServer server;
  struct Case {
    const char* path;
    int status;
    std::string body;
    bool ok;
    bool too_large;
  };
  // The limit is 1 MiB and inclusive: the 1048576 bytes of /limit pass, the 1048586 of /huge do
  // not, although both come with status 200. So the size decides apart from the status.
  const Case cases[] = {
      {"/ok", 200, "{\"ok\":true}", true, false},
      {"/error", 500, "{\"error\":\"broken\"}", false, false},
      {"/missing", 404, "{}", false, false},
      {"/huge", 200, std::string((1 << 20) + 10, 'x'), false, true},
      {"/limit", 200, std::string(1 << 20, 'y'), true, false},
  };
  // Copies the shared pointer out of the temporary connection, which is gone after this statement;
  // the client lives on through the copy.
  const auto client = ConnectionTo(server.BaseUrl(), server.CertificateFile().string())->http;
  for (const Case& c : cases) {
    server.SetAnswer(c.path, {c.status, c.body});
    brenmoor::platform::HttpRequest request;
    request.method = "POST";
    request.url = server.BaseUrl() + c.path;
    request.body = "{}";
    const auto response = client->Send(request);
    EXPECT_EQ(response.Ok(), c.ok) << c.path << " " << response.error;
    EXPECT_EQ(response.too_large, c.too_large) << c.path;
    // Holds for the 500, the 404 and the oversize answer as well: answered says that the server
    // spoke, Ok() that the answer can be used.
    EXPECT_TRUE(response.answered) << c.path;
    // An oversize answer hands over no partial body, so a caller cannot parse a truncated text by
    // mistake.
    if (c.too_large) {
      EXPECT_TRUE(response.body.empty());
    }
  }
}

// A host given by name is looked up before the transfer and reached at its
// addresses, with the certificate still checked against the name.
TEST(CloudHttpClient, ReachesAHostGivenByName) {
  LoopbackHttpsServer server;
  server.SetAnswer("/ok", {200, "{\"ok\":true}"});
  const std::string port = server.BaseUrl().substr(server.BaseUrl().rfind(':') + 1);
  const auto client = ConnectionTo(server.BaseUrl(), server.CertificateFile().string())->http;
  // The second spelling shows that neither the scheme check nor the comparison with the
  // certificate's name depends on upper or lower case.
  for (const std::string base : {"https://localhost:", "HTTPS://LocalHost:"}) {
    brenmoor::platform::HttpRequest request;
    request.url = base + port + "/ok";
    // Real seconds: the curl client is not given the fake runtime, so its time-outs do not follow
    // Advance.
    request.timeouts = {10s, 10s, 10s, 10s};
    const auto response = client->Send(request);
    EXPECT_TRUE(response.Ok()) << base << " " << response.error;
    EXPECT_EQ(response.body, "{\"ok\":true}") << base;
  }
  // One request for each spelling, so neither needed a second attempt.
  EXPECT_EQ(server.RequestsTo("/ok").size(), 2u);
}

// The counterpart to the tests above: the same kind of server, but a client that was not given the
// server's certificate file.
TEST(CloudHttpClient, RefusesAServerItsCertificatesDoNotVouchFor) {
  LoopbackHttpsServer server;
  server.SetAnswer("/ok", {200, "{\"ok\":true}"});
  brenmoor::platform::HttpRequest request;
  request.url = server.BaseUrl() + "/ok";
  request.timeouts = {10s, 10s, 10s, 10s};
  // The system's store does not hold the test's self-signed certificate.
  const auto response = brenmoor::platform::MakeCurlHttpClient({})->Send(request);
  EXPECT_FALSE(response.Ok());
  // The handshake breaks off before any HTTP is exchanged, so the failure must not look like an
  // answer with a bad status.
  EXPECT_FALSE(response.answered);
  EXPECT_NE(response.error.find("certificate"), std::string::npos) << response.error;
  // The request itself, with its path and headers, was not handed to a server whose identity had
  // not been proved.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(CloudHttpClient, OnlyHttpsOrPlainHttpToLoopbackIsAllowed) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://cloud.example.org/api", true},
      {"HTTPS://cloud.example.org", true},
      {"http://127.0.0.1:8080/api", true},
      {"http://127.1.2.3/api", true},
      {"http://localhost:9000", true},
      {"http://[::1]:9000/x", true},
      {"http://cloud.example.org/api", false},
      {"http://10.0.0.1/api", false},
      {"http://2130706433/api", false},  // 127.0.0.1 written as one number: not taken as loopback
      {"http://127.0.0.1@attacker.example/api", false},
      {"http://[::2]:9000/x", false},
      {"ftp://cloud.example.org", false},
      {"https://", false},
      {"cloud.example.org", false},
  };
  for (const Case& c : cases) EXPECT_EQ(brenmoor::platform::IsSecureOrLoopbackUrl(c.url), c.allowed) << c.url;
}

// A plain-http address that is not this machine's loopback is refused before
// any connection is made: a listener that such a request would reach stays
// without a caller.
TEST(CloudHttpClient, SendsNothingInClearTextBeyondLoopback) {
  const brenmoor::testing::SilentLoopbackListener listener;
  const std::string port = std::to_string(listener.port());

  brenmoor::platform::HttpRequest request;
  request.method = "POST";
  request.body = "{\"figures\":1}";
  request.timeouts = {1s, 1s, 1s, 1s};
  for (const std::string url : {"http://2130706433:" + port + "/rollups", "http://0x7f000001:" + port + "/rollups"}) {
    request.url = url;
    const auto response = brenmoor::platform::MakeCurlHttpClient({})->Send(request);
    EXPECT_FALSE(response.answered) << url;
    // The exact text tells a refusal by rule from a connection that was tried and failed.
    EXPECT_EQ(response.error, "refused: only https, or http to this machine's loopback address, may be used") << url;
  }
  // The listener's socket does not block, so accept on an empty queue returns at once with EAGAIN.
  // Another errno would point to a broken listener and prove nothing about callers; it is read
  // before a further system call can overwrite it.
  EXPECT_LT(::accept(listener.fd(), nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
}

// ---- The exporter ---------------------------------------------------------

class CloudExporterTest : public ::testing::Test {
 protected:
  // The system time is set before the engine is built, so that the engine does not see another
  // time first. The short connectivity time-out keeps the tests with a dead or silent peer brief.
  void SetUp() override {
    runtime_->SetSystemNow(start_);
    config_.cloudConnectivityTimeoutMs = 250;
    engine_ = std::make_unique<CHEEngine>(EngineOptions());
  }

  // The fixed seed makes whatever the engine draws at random the same in each run.
  CHEEngineOptions EngineOptions() {
    CHEEngineOptions options;
    options.runtime = runtime_;
    options.randomSeed = 7;
    return options;
  }

  // Without a database the exporter knows neither machine nor hardware, which is where m_unknown
  // and cpu_unk_gpu_unk_unk in the payloads come from. Registry and executable folder point to a
  // temporary folder, so nothing installed on the host shows up in the results.
  std::unique_ptr<CloudExporter> MakeExporter(std::shared_ptr<const CloudConnection> connection,
                                              Database::DbOperationsHandler* database = nullptr) {
    CloudExporterOptions options;
    options.runtime = runtime_;
    options.engine = engine_.get();
    options.database = database;
    // Returns the same object at each call. A test that keeps a mutable pointer to it can change
    // the backend under a running exporter.
    options.connection = [connection] { return connection; };
    // Reads config_ through this at the time of the call, so a change made between two samples
    // takes effect at the next one. The exporter must therefore not outlive the fixture; as a
    // local of the test body it does not.
    options.config = [this] { return config_; };
    options.registry = brenmoor::platform::Registry::InFolder(registry_folder_.path());
    options.executable_folder = registry_folder_.path();
    return std::make_unique<CloudExporter>(std::move(options));
  }

  // Queues one sample and works the queue off on the calling thread. When it returns, the posts
  // this sample caused are finished, so the tests can look at the server without polling.
  void Add(CloudExporter& exporter, double cpu, const std::string& state = "Working") {
    exporter.AddSample(cpu, 10, 50, 3, 1, 60, 55, state);
    exporter.ProcessPendingSamples();
  }

  // 10:20 UTC: the hour's start lies 20 minutes back in every whole-hour zone.
  const brenmoor::platform::SystemTime start_ = brenmoor::platform::SystemTime(std::chrono::seconds(1772878800));
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  ConfigSnapshot config_;
  brenmoor::testing::TempFolder registry_folder_;
  // Declared last and so destroyed first, while the runtime it was built with and the registry
  // folder still exist.
  std::unique_ptr<CHEEngine> engine_;
};

TEST_F(CloudExporterTest, FirstSampleGoesOutAtStartAndTheRestWhenTheHourTurns) {
  LoopbackHttpsServer server;
  server.SetAnswer(kRollup, {200, "{\"ok\":true}"});
  auto exporter = MakeExporter(ConnectionTo(server.BaseUrl(), server.CertificateFile().string()));

  Add(*exporter, 42.0);
  auto rollups = Posts(server, kRollup);
  // ASSERT and not EXPECT, because the next lines index into the list.
  ASSERT_EQ(rollups.size(), 1u);
  Json::Value first = Parse(rollups[0].body);
  EXPECT_EQ(first["sample_count"].asUInt(), 1u);
  EXPECT_EQ(first["state"].asString(), "Working");
  EXPECT_EQ(first["cpu_p50"].asDouble(), 42.0);
  EXPECT_EQ(first["machine_hash"].asString(), "m_unknown");
  EXPECT_EQ(first["bucket_key"].asString(), "cpu_unk_gpu_unk_unk");
  EXPECT_EQ(rollups[0].user_agent, "Brenmoor/CHE-Exporter");
  EXPECT_EQ(rollups[0].content_type, "application/json; charset=utf-8");
  // The stamp is in milliseconds. It must lie at or before the start time and less than an hour
  // back: in UTC it is 10:00, that is 1772877600000.
  const std::int64_t hour = first["ts_hour"].asInt64();
  EXPECT_LE(hour, 1772878800LL * 1000);
  EXPECT_GT(hour, (1772878800LL - 3600) * 1000);
  EXPECT_EQ(Peer::RollupFlushes(*engine_), 1);
  EXPECT_GT(Peer::ConnectivityOk(*engine_), 0);
  EXPECT_EQ(server.Requests().front().method, "OPTIONS");  // the probe comes first

  // Within the hour nothing leaves; the sample that sees the new hour goes
  // with the finished one.
  for (double cpu : {10.0, 20.0, 30.0}) {
    runtime_->Advance(60s);
    runtime_->SetSystemNow(runtime_->SystemNow() + 60s);
    Add(*exporter, cpu);
  }
  EXPECT_EQ(Posts(server, kRollup).size(), 1u);
  // 10:20 plus 45 minutes is 11:05, past the turn of the hour.
  runtime_->SetSystemNow(start_ + 45min);
  Add(*exporter, 40.0);
  rollups = Posts(server, kRollup);
  ASSERT_EQ(rollups.size(), 2u);
  Json::Value hourly = Parse(rollups[1].body);
  EXPECT_EQ(hourly["sample_count"].asUInt(), 4u);
  // The rollup keeps the stamp of the finished hour, even though its last sample was taken in the
  // new one.
  EXPECT_EQ(hourly["ts_hour"].asInt64(), hour);
  EXPECT_EQ(hourly["cpu_p50"].asDouble(), 20.0);  // position 1 of 10, 20, 30, 40
  EXPECT_EQ(hourly["cpu_p95"].asDouble(), 30.0);  // position 2
  // A sample has one disk and one network figure, so the read and write fields, and the up and
  // down fields, carry the same number.
  EXPECT_EQ(hourly["disk_r_mb_p95"], hourly["disk_w_mb_p95"]);
  EXPECT_EQ(hourly["net_up_mb_p95"], hourly["net_dn_mb_p95"]);
  EXPECT_EQ(Peer::RollupFlushes(*engine_), 2);
  // One sample in the start-up rollup and four in the hourly one: each is counted once.
  EXPECT_EQ(Peer::RollupSamples(*engine_), 5);
}

// A request is a flag that the next processed sample takes up and clears, whether or not an export
// follows. The test checks each way of clearing it: sent, too early, and switched off.
TEST_F(CloudExporterTest, OpportunisticExportsKeepToTheirInterval) {
  LoopbackHttpsServer server;
  server.SetAnswer(kRollup, {200, "{\"ok\":true}"});
  auto exporter = MakeExporter(ConnectionTo(server.BaseUrl(), server.CertificateFile().string()));
  Add(*exporter, 1.0);  // the start-up flush
  ASSERT_EQ(Posts(server, kRollup).size(), 1u);

  exporter->RequestOpportunisticExport();
  Add(*exporter, 2.0);
  EXPECT_EQ(Posts(server, kRollup).size(), 2u);
  // The start-up flush does not count towards the day's opportunistic exports.
  EXPECT_EQ(exporter->OpportunisticSentToday(), 1);

  // Less than 900 s later the request is consumed and dropped.
  runtime_->Advance(600s);
  exporter->RequestOpportunisticExport();
  Add(*exporter, 3.0);
  EXPECT_EQ(Posts(server, kRollup).size(), 2u);

  // A request with the feature off is consumed too: turning it on later
  // does not revive it.
  runtime_->Advance(600s);
  config_.opportunisticExportEnable = false;
  exporter->RequestOpportunisticExport();
  Add(*exporter, 4.0);
  config_.opportunisticExportEnable = true;
  // By now 1200 s have passed since the last export and the feature is on again, so the one thing
  // that can hold this sample back is the missing request. That shows the earlier request was
  // really consumed.
  Add(*exporter, 5.0);
  EXPECT_EQ(Posts(server, kRollup).size(), 2u);

  // The same conditions as for the sample before, but with a request, and now the export goes out.
  exporter->RequestOpportunisticExport();
  Add(*exporter, 6.0);
  const auto rollups = Posts(server, kRollup);
  ASSERT_EQ(rollups.size(), 3u);
  EXPECT_EQ(Parse(rollups[2].body)["sample_count"].asUInt(), 4u);  // 3, 4, 5 and 6 waited
  EXPECT_EQ(exporter->OpportunisticSentToday(), 2);
  // Three flushes against two opportunistic ones: the first was the start-up flush.
  EXPECT_EQ(Peer::RollupFlushes(*engine_), 3);
}

TEST_F(CloudExporterTest, UnchangedSignaturesGoOutOnceInSixHours) {
  LoopbackHttpsServer server;
  server.SetAnswer(kRollup, {200, "{\"ok\":true}"});
  server.SetAnswer(kSignatures, {200, "{\"ok\":true}"});
  const auto connection = ConnectionTo(server.BaseUrl(), server.CertificateFile().string());
  // Built by hand because MakeExporter leaves the signature source unset.
  CloudExporterOptions options;
  options.runtime = runtime_;
  options.engine = engine_.get();
  options.connection = [connection] { return connection; };
  options.config = [this] { return config_; };
  options.registry = brenmoor::platform::Registry::InFolder(registry_folder_.path());
  // Four entries, of which one is usable: the others have an empty name, no name at all, or are a
  // bare number where an object is expected. The source ignores its argument.
  options.signatures = [](int) {
    return std::string("[{\"process_name\":\"game\",\"avg_cpu_usage\":12.5,\"avg_memory_mb\":300,"
                       "\"execution_count\":4},{\"process_name\":\"\"},{\"avg_cpu_usage\":1},7]");
  };
  CloudExporter exporter(options);
  CloudExporter::Series series;
  // One value in each series, so every percentile taken from it is 5.0 and the rollup is the same
  // at each call.
  series.cpu = series.gpu = series.ram = series.disk = series.net = series.cpuTemp = series.gpuTemp = {5.0};

  // 1772877600 is 10:00, the start of the fixture's hour, in seconds. FlushOneState posts the
  // rollup first and the signatures after it.
  ASSERT_TRUE(exporter.FlushOneState("Gaming", series, 1772877600));
  auto sent = Posts(server, kSignatures);
  ASSERT_EQ(sent.size(), 1u);
  const Json::Value payload = Parse(sent[0].body);
  ASSERT_EQ(payload.size(), 1u);  // nameless entries are left out
  EXPECT_EQ(payload[0]["executable"].asString(), "game");
  EXPECT_EQ(payload[0]["state"].asString(), "Gaming");
  // The source gives one average and no distribution; that average stands in for the percentile,
  // and the execution count becomes the support count.
  EXPECT_EQ(payload[0]["cpu_p95"].asDouble(), 12.5);
  EXPECT_EQ(payload[0]["support_count"].asInt(), 4);
  // The entry has no GPU figure; the field is sent as 0 and not left out.
  EXPECT_EQ(payload[0]["gpu_p50"].asDouble(), 0.0);

  ASSERT_TRUE(exporter.FlushOneState("Gaming", series, 1772877600));
  // The rollup went out again, as the return value shows, but the signature text was the same as
  // before and was held back.
  EXPECT_EQ(Posts(server, kSignatures).size(), 1u);
  ASSERT_TRUE(exporter.FlushOneState("Idle", series, 1772877600));  // another state, another text
  EXPECT_EQ(Posts(server, kSignatures).size(), 2u);
  runtime_->Advance(6h);
  // Exactly six hours after the last Idle signatures: the interval has run out at its full length
  // and not just beyond it.
  ASSERT_TRUE(exporter.FlushOneState("Idle", series, 1772877600));
  EXPECT_EQ(Posts(server, kSignatures).size(), 3u);
}

TEST_F(CloudExporterTest, NonFiniteFiguresNeverReachThePayload) {
  LoopbackHttpsServer server;
  server.SetAnswer(kRollup, {200, "{\"ok\":true}"});
  auto exporter = MakeExporter(ConnectionTo(server.BaseUrl(), server.CertificateFile().string()));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The first sample goes out at start, so this one alone makes up the rollup and no good value
  // can hide the bad ones.
  exporter->AddSample(nan, inf, -inf, nan, inf, nan, nan, "Idle");
  exporter->ProcessPendingSamples();
  const auto rollups = Posts(server, kRollup);
  ASSERT_EQ(rollups.size(), 1u);
  // Looks at the raw text before it is parsed, since a lenient parser might accept such words as
  // numbers.
  EXPECT_EQ(rollups[0].body.find("nan"), std::string::npos) << rollups[0].body;
  EXPECT_EQ(rollups[0].body.find("inf"), std::string::npos) << rollups[0].body;
  const Json::Value rollup = Parse(rollups[0].body);
  ExpectFiniteNumbers(rollup);
  // With no finite value left the percentile falls back to 0, yet the sample still counts in
  // sample_count.
  EXPECT_EQ(rollup["cpu_p50"].asDouble(), 0.0);
  EXPECT_EQ(rollup["sample_count"].asUInt(), 1u);
}

TEST_F(CloudExporterTest, ErrorStatusesAndOversizeAnswersCountAsFailedRequests) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  // The first two cases carry a body that says ok, so the status has to decide. The 204 shows that
  // a 2xx status without a body is not enough. The oversize one is valid JSON padded with 2 MiB of
  // blanks, so nothing but its length speaks against it.
  const Case cases[] = {
      {"server error with ok in its body", 500, "{\"ok\":true}"},
      {"not found", 404, "{\"ok\":true}"},
      {"no body", 204, ""},
      {"oversize", 200, "{\"ok\":true," + std::string(2 << 20, ' ') + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpsServer server;
    server.SetAnswer(kRollup, {c.status, c.body});
    server.SetAnswer(kSignatures, {200, "{\"ok\":true}"});
    // Server and exporter are new for each case, while the engine is shared: the counters checked
    // after the loop cover all the cases together.
    auto exporter = MakeExporter(ConnectionTo(server.BaseUrl(), server.CertificateFile().string()));
    CloudExporter::Series series;
    series.cpu = series.gpu = series.ram = series.disk = series.net = series.cpuTemp = series.gpuTemp = {5.0};
    EXPECT_FALSE(exporter->FlushOneState("Idle", series, 1772877600));
    // Exactly one: a failed rollup is not tried again within the same flush.
    EXPECT_EQ(Posts(server, kRollup).size(), 1u);
    EXPECT_TRUE(server.RequestsTo(kSignatures).empty());
  }
  EXPECT_GT(Peer::LastRequestFailed(*engine_), 0);
  // Still 0 after all the cases, so none of them was booked as a success along the way.
  EXPECT_EQ(Peer::LastRequestOk(*engine_), 0);
}

TEST_F(CloudExporterTest, UnreachableBackendIsCountedAndNeverHoldsTheWorker) {
  const brenmoor::testing::RefusingLoopbackPort refusing;
  // Nothing accepts on this port, so each connection attempt fails at once, before TLS begins.
  const auto connection = ConnectionTo("https://127.0.0.1:" + std::to_string(refusing.port()), "", false);
  auto exporter = MakeExporter(connection);
  Add(*exporter, 12.0);
  EXPECT_GT(Peer::ConnectivityFailed(*engine_), 0);
  EXPECT_GT(Peer::LastRequestFailed(*engine_), 0);
  EXPECT_EQ(Peer::RollupFlushes(*engine_), 0);

  // A peer that takes the connection and never speaks: every phase ends at
  // its time-out.
  const brenmoor::testing::SilentLoopbackListener silent;
  auto stalled =
      MakeExporter(ConnectionTo("https://127.0.0.1:" + std::to_string(silent.port()), "", false));
  std::string answer;
  // Comes back with false although the peer never answers the TLS handshake. Without a time-out of
  // its own for that phase, this call would hang the test.
  EXPECT_FALSE(stalled->PostJson("https://127.0.0.1:" + std::to_string(silent.port()) + kRollup, "{}",
                                 answer));
  // Shut-down does not wait for the time-outs: a cancelled request ends at once.
  brenmoor::platform::HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(silent.port()) + kRollup;
  // Requested before Send, so the request is already cancelled when it starts.
  request.cancel.Request();
  // The client is not bound to its connection's base URL, so the one made for the refusing port
  // can call the silent one.
  const auto response = connection->http->Send(request);
  EXPECT_FALSE(response.answered);
  EXPECT_FALSE(response.error.empty());
}

// A backend that is not there (the default address never resolves) is
// logged when it goes away, once an hour while it stays away (in the file),
// and when it answers again: not at every probe and post in between.
TEST_F(CloudExporterTest, AnUnreachableBackendIsLoggedWhenItGoesAndWhenItComesBack) {
  const brenmoor::testing::TempFolder logs;
  // The logging settings are process-wide and are made before the exporter exists, so that its
  // first message already lands in this test's folder.
  Logging::SetLogRoot(logs.path());
  Logging::SetFileLoggingEnabled(true);
  // Trace, because the hourly reminder is a DEBUG line and would be missing from the file at a
  // higher level.
  Logging::SetGlobalLevel(static_cast<std::int32_t>(Logging::LogLevel::Trace));
  Logging::ResetComponentLevels();

  const brenmoor::testing::RefusingLoopbackPort refusing;
  // A mutable copy of its own, as ConnectionTo returns a const one. The exporter holds this same
  // object, so the assignment after the loop swaps the backend under it without building a new
  // exporter, which would forget that the backend had been away.
  auto connection = std::make_shared<CloudConnection>(
      *ConnectionTo("https://127.0.0.1:" + std::to_string(refusing.port()), "", false));
  auto exporter = MakeExporter(connection);
  // 61 minutes without a backend: 61 probes and the posts of the start and
  // of the turn of the hour.
  for (int minute = 0; minute <= 60; ++minute) {
    Add(*exporter, 20.0);
    runtime_->Advance(60s);
  }
  LoopbackHttpsServer server;
  server.SetAnswer(kRollup, {200, "{\"ok\":true}"});
  *connection = *ConnectionTo(server.BaseUrl(), server.CertificateFile().string());
  // The first contact after the backend's return, and so the one that logs the way back.
  Add(*exporter, 20.0);
  ASSERT_FALSE(server.RequestsTo(kRollup).empty());

  std::vector<std::string> lines;
  std::istringstream in(brenmoor::testing::ReadFile(logs.path() / "log" / "che_engine.log"));
  for (std::string line; std::getline(in, line);) {
    if (line.find("Cloud backend") != std::string::npos) lines.push_back(line);
  }
  // Exactly three lines for more than 60 failed probes and posts: one for going, one reminder, one
  // for the return. On failure the lines found are printed.
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("[WARN] [che_engine]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("] Cloud backend not reachable: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[DEBUG] [che_engine]"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("] Cloud backend still not reachable after "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("[WARN] [che_engine]"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("] Cloud backend reachable again after "), std::string::npos) << lines[2];
}

// Every rollup that cannot be posted is a warning of its own in the engine's
// file, whether the backend answered or was not there at all.
TEST_F(CloudExporterTest, EachFailedRollupPostIsAWarningInTheEnginesFile) {
  const brenmoor::testing::TempFolder logs;
  Logging::SetLogRoot(logs.path());
  Logging::SetFileLoggingEnabled(true);
  // Warn is enough here, since each line looked for is a warning.
  Logging::SetGlobalLevel(static_cast<std::int32_t>(Logging::LogLevel::Warn));
  Logging::ResetComponentLevels();

  const brenmoor::testing::RefusingLoopbackPort refusing;
  auto exporter = MakeExporter(std::make_shared<CloudConnection>(
      *ConnectionTo("https://127.0.0.1:" + std::to_string(refusing.port()), "", false)));
  Add(*exporter, 20.0);  // the first sample goes out at start
  runtime_->Advance(60s);
  runtime_->SetSystemNow(start_ + 45min);
  // A different state, so that each failure can be told from the other by its line.
  Add(*exporter, 30.0, "Gaming");  // the one that sees the new hour

  std::vector<std::string> lines;
  std::istringstream in(brenmoor::testing::ReadFile(logs.path() / "log" / "che_engine.log"));
  for (std::string line; std::getline(in, line);) {
    if (line.find("Failed to POST rollup") != std::string::npos) lines.push_back(line);
  }
  // Two lines and no second one for Working: the sample whose post failed at start is not sent
  // again with the hourly flush.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("[WARN] [che_engine]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("] [CHE Exporter] Failed to POST rollup for state=Working"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[WARN] [che_engine]"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("] [CHE Exporter] Failed to POST rollup for state=Gaming"), std::string::npos) << lines[1];
}

TEST_F(CloudExporterTest, EngineSamplesLeaveOnTheExportersOwnThread) {
  LoopbackHttpsServer server;
  server.SetAnswer(kRollup, {200, "{\"ok\":true}"});
  // Here the engine runs its own exporter, so nothing in the test drives the queue.
  engine_->SetCloudConnection(ConnectionTo(server.BaseUrl(), server.CertificateFile().string()));
  engine_->ExportCloudSample(33.0, 1, 2, 3, 4, 50, 45, "Gaming");
  // Polled because the post happens on another thread. The counter below needs a wait of its own:
  // the server records the request before the client has read the answer and counted the flush.
  EXPECT_TRUE(brenmoor::testing::Eventually([&] { return Posts(server, kRollup).size() == 1; }));
  EXPECT_TRUE(brenmoor::testing::Eventually([&] { return Peer::RollupFlushes(*engine_) == 1; }));
  EXPECT_EQ(Parse(Posts(server, kRollup)[0].body)["state"].asString(), "Gaming");
  engine_.reset();  // joins the exporter's thread
}

TEST_F(CloudExporterTest, RequestOptionsProbeCountsAnyAnswerAndRunsOncePerInterval) {
  LoopbackHttpsServer server;
  // A 405 would fail a post, but it proves that somebody is there, and that is all the probe asks.
  server.SetAnswer(kRollup, {405, "{}"});
  auto exporter = MakeExporter(ConnectionTo(server.BaseUrl(), server.CertificateFile().string()));
  exporter->CheckConnectivity();
  runtime_->Advance(30s);
  // Only 30 s after the first probe, so it returns without sending.
  exporter->CheckConnectivity();
  // RequestsTo and not Posts, which would filter these OPTIONS requests out.
  const auto probes = server.RequestsTo(kRollup);
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].method, "OPTIONS");
  EXPECT_EQ(probes[0].user_agent, "Brenmoor/1.0");
  EXPECT_GT(Peer::ConnectivityOk(*engine_), 0);
  runtime_->Advance(30s);
  // 60 s after the first probe, which is enough for the next one.
  exporter->CheckConnectivity();
  EXPECT_EQ(server.RequestsTo(kRollup).size(), 2u);
}

TEST(CloudExporterPercentile, TakesTheValueAtTheFlooredPosition) {
  struct Case {
    std::vector<double> values;
    double q;
    double expected;
  };
  // The position is floor(q * (n - 1)) in the sorted values. For ten values and 0.95 that is 8.55,
  // so position 8 and the value 9, not the largest; for two values even 0.95 gives position 0. The
  // input need not be sorted, an empty list gives 0, and a NaN does not become the result.
  const Case cases[] = {
      {{7.0}, 0.95, 7.0},
      {{9.0, 3.0}, 0.5, 3.0},
      {{9.0, 3.0}, 0.95, 3.0},
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 0.5, 5.0},
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 0.95, 9.0},
      {{}, 0.5, 0.0},
      {{std::nan(""), 4.0}, 0.95, 4.0},
  };
  for (const Case& c : cases) EXPECT_EQ(CloudExporter::Percentile(c.values, c.q), c.expected);
}

// ---- The machine summary --------------------------------------------------

class CloudSummaryTest : public PersistenceTest {};

TEST_F(CloudSummaryTest, SummaryCarriesNoNamesOfUserOrCompany) {
  // The names are in the database on purpose: the test proves something only if there is something
  // to leave out.
  Exec("INSERT INTO machine_identity (machine_id, company_name, user_name, user_full_name, computer_name, hostname, "
       "windows_version, installation_type) VALUES ('m-123', 'Acme Ltd', 'jdoe', 'Jane Doe', 'DESK-1', 'desk-1', "
       "'Debian 12', 'new')");
  Exec("INSERT INTO hardware_inventory_snapshots (snapshot_id, machine_id, snapshot_hash) VALUES ('s1', 'm-123', "
       "'h1')");
  // The memory row has a capacity but no model, the CPU row a model but no capacity; each summary
  // field has to come from the right row.
  Exec("INSERT INTO hardware_components (snapshot_id, component_type, model, memory_capacity_gb) VALUES "
       "('s1', 'CPU', 'Ryzen 5', NULL), ('s1', 'Memory', NULL, 16)");
  auto runtime = std::make_shared<FakeRuntime>();
  brenmoor::testing::TempFolder registry_folder;
  auto registry = brenmoor::platform::Registry::InFolder(registry_folder.path());
  auto key = registry.CreateKey(brenmoor::platform::RegistryRoot::LocalMachine, "SOFTWARE\\Brenmoor\\Components");
  ASSERT_TRUE(key);
  key->WriteValue("Service", std::string("3.4.1+build.7"));

  // Neither connection nor engine is set: building the summary needs no backend.
  CloudExporterOptions options;
  options.runtime = runtime;
  options.database = facade_.get();
  options.registry = registry;
  options.executable_folder = registry_folder.path();
  options.config = [] { return ConfigSnapshot{}; };
  CloudExporter exporter(options);
  ASSERT_TRUE(exporter.BuildMachineSummary());
  // The return value tells whether the summary changed. A second build from the same rows gives
  // the same summary and so returns false.
  EXPECT_FALSE(exporter.BuildMachineSummary());  // nothing changed

  const Json::Value summary = Parse(exporter.SummaryJson());
  for (const char* personal : {"company_name", "user_full_name", "user_name"}) {
    EXPECT_FALSE(summary.isMember(personal)) << personal;
  }
  // Searching the whole text also catches a name that travels under another key, which the member
  // check above would miss.
  EXPECT_EQ(exporter.SummaryJson().find("Jane"), std::string::npos);
  EXPECT_EQ(exporter.SummaryJson().find("Acme"), std::string::npos);
  EXPECT_EQ(summary["computer_name"].asString(), "DESK-1");
  EXPECT_EQ(summary["cpu_model"].asString(), "Ryzen 5");
  EXPECT_EQ(summary["total_ram_gb"].asDouble(), 16.0);
  // The part from the plus sign on is cut off: 3.4.1+build.7 becomes 3.4.1.
  EXPECT_EQ(summary["component_versions"]["service"].asString(), "3.4.1");
  // A component without a registry value gets an empty string and not null, which the check at the
  // end would reject.
  EXPECT_EQ(summary["component_versions"]["desktop"].asString(), "");
  EXPECT_EQ(summary["installer_version"].asString(), "3.4.1");
  ExpectFiniteNumbers(summary);
}

// A snapshot whose components carry no names: the bucket is filled from the
// component rows, and it is the one key the rollups, priors and advice use.
TEST_F(CloudSummaryTest, BucketKeyFillsWhatTheSnapshotLeavesUnknownFromTheComponentRows) {
  Exec("INSERT INTO machine_identity (machine_id, computer_name) VALUES ('m-123', 'DESK-1')");
  Exec("INSERT INTO hardware_inventory_snapshots (snapshot_id, machine_id, snapshot_hash) VALUES ('s1', 'm-123', "
       "'h1')");
  Exec("INSERT INTO hardware_components (snapshot_id, component_type, model, disk_type) VALUES "
       "('s1', 'CPU', 'Ryzen 5', NULL), ('s1', 'Disk', 'Fixture 1TB', 'SSD')");
  // Each part is the slug of one component: Ryzen 5 becomes ryzen_5, there is no GPU row and so
  // unk, and the disk gives its type, not its model.
  EXPECT_EQ(BuildHardwareBucketKey(facade_.get()), "cpu_ryzen_5_gpu_unk_ssd");
  // Must equal the key above. If the two drifted apart, priors would be fetched for another bucket
  // than the one the rollups are filed under.
  EXPECT_EQ(BuildPriorsBucketKey(facade_.get()), "cpu_ryzen_5_gpu_unk_ssd");
}

// ---- Advice ---------------------------------------------------------------

class CloudAdviceTest : public CloudExporterTest {
 protected:
  // The connection is made once and kept in the lambda. The client works with the server's address
  // from then on, so a test declares the server first and lets it outlive the client.
  std::unique_ptr<CloudAdviceClient> MakeClient(const LoopbackHttpsServer& server) {
    CloudAdviceClientOptions options;
    options.runtime = runtime_;
    options.engine = engine_.get();
    options.connection = [c = ConnectionTo(server.BaseUrl(), server.CertificateFile().string())] { return c; };
    return std::make_unique<CloudAdviceClient>(std::move(options));
  }
  // Fills in just what the tests vary; the reference value is the same for all events.
  static ProposedEvent Event(const char* component, const char* metric, double value) {
    ProposedEvent event;
    event.componentType = component;
    event.metricName = metric;
    event.value = value;
    event.reference = 40.0;
    return event;
  }
};

TEST_F(CloudAdviceTest, SecondCallForTheSameSignalIsServedFromTheCache) {
  LoopbackHttpsServer server;
  server.SetAnswer(kAdvice, {200,
                             "{\"recommended_action_en\":\"Close the game\",\"recommended_action_el\":\"Kleiste\","
                             "\"cache_ttl_s\":900,\"tuned_thresholds\":{\"warn\":75.5,\"crit\":92}}"});
  auto client = MakeClient(server);
  std::string en, el;
  double warn = 0, crit = 0;
  ASSERT_TRUE(client->TryFetchCloudAdvice(Event("CPU", "usage", 91.37), en, el, warn, crit));
  EXPECT_EQ(en, "Close the game");
  EXPECT_EQ(el, "Kleiste");
  EXPECT_EQ(warn, 75.5);
  EXPECT_EQ(crit, 92.0);
  const auto requests = server.RequestsTo(kAdvice);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].user_agent, "Brenmoor/CHE-Client");
  const Json::Value body = Parse(requests[0].body);
  // The component and the metric name together give the name on the wire: CPU and usage become
  // cpu_usage.
  EXPECT_EQ(body["metric"].asString(), "cpu_usage");
  EXPECT_EQ(body["machine_hash"].asString(), "m_unknown");
  EXPECT_EQ(body["persistence_s"].asInt(), 60);

  // Emptied so that the text checked next can come only from the cached answer.
  en.clear();
  // The cache key cuts the value to tenths and does not round: 91.37 and 91.31 both give 91.3,
  // whereas rounding would give 91.4 and 91.3 and so a second request.
  ASSERT_TRUE(client->TryFetchCloudAdvice(Event("CPU", "usage", 91.31), en, el, warn, crit));  // same tenth
  EXPECT_EQ(en, "Close the game");
  EXPECT_EQ(server.RequestsTo(kAdvice).size(), 1u);
  EXPECT_EQ(client->GetCounters().cacheHits, 1);
  // Advice served from the cache counts as a success like advice that was fetched, hence 2
  // successes with a single request.
  EXPECT_EQ(Peer::AdviceSuccess(*engine_), 2);
  EXPECT_EQ(Peer::AdviceCacheHits(*engine_), 1);

  // Past the lifetime the backend is asked again.
  runtime_->Advance(901s);
  // 901 s have passed against the 900 s of cache_ttl_s in the answer.
  ASSERT_TRUE(client->TryFetchCloudAdvice(Event("CPU", "usage", 91.31), en, el, warn, crit));
  EXPECT_EQ(server.RequestsTo(kAdvice).size(), 2u);
}

TEST_F(CloudAdviceTest, ErrorAnswersAndNonFiniteFiguresGiveNoAdvice) {
  LoopbackHttpsServer server;
  // The body holds usable advice, so a client that looked at the body alone would take it over.
  server.SetAnswer(kAdvice, {500, "{\"recommended_action_en\":\"from an error page\"}"});
  auto client = MakeClient(server);
  // Preset to the local advice the caller would fall back on: a failed call must leave it as it
  // is.
  std::string en = "local", el = "topiko";
  double warn = 0, crit = 0;
  EXPECT_FALSE(client->TryFetchCloudAdvice(Event("GPU", "utilization", std::nan("")), en, el, warn, crit));
  EXPECT_EQ(en, "local");
  // This counter also takes in an error status, not just requests that ran out of time.
  EXPECT_EQ(client->GetCounters().timeouts, 1);
  EXPECT_EQ(Peer::AdviceFailure(*engine_), 1);
  const auto requests = server.RequestsTo(kAdvice);
  ASSERT_EQ(requests.size(), 1u);
  const Json::Value body = Parse(requests[0].body);
  EXPECT_EQ(body["metric"].asString(), "gpu_usage");
  // The NaN goes out as 0, which keeps the request valid JSON.
  EXPECT_EQ(body["value"].asDouble(), 0.0);
}

// A process name may hold any byte: the advice request stays JSON that a
// parser reads back to the same name, with no control byte left raw in it.
TEST_F(CloudAdviceTest, AdviceRequestCarriesProcessNamesWithAnyControlByte) {
  LoopbackHttpsServer server;
  auto client = MakeClient(server);
  // All the bytes that JSON forbids unescaped inside a string, from 0x00 to 0x1f. No request is
  // sent, so the server needs no answer.
  for (int byte = 0x00; byte <= 0x1f; ++byte) {
    SCOPED_TRACE(byte);
    // Built with a count and a character because a C string would end at the byte 0x00 and lose
    // the x behind it.
    const std::string name = "miner" + std::string(1, static_cast<char>(byte)) + "x";
    const std::string body = client->BuildAdviceRequestJson(Event("CPU", "usage", 91.0), "Idle", name);
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and fail
    // the comparison.
    for (const char c : body) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << body;
    const Json::Value parsed = Parse(body);
    EXPECT_EQ(parsed["top_processes"][0]["name"].asString(), name);
  }
}

TEST(CloudAdviceReaders, ReadFieldsByNameAnywhere) {
  std::string text;
  double number = 0;
  // The readers search for the quoted name and do not follow the structure, so a field inside a
  // nested object is found too. Blanks after the colon are skipped, but the colon has to follow
  // the name directly, as the next check shows.
  EXPECT_TRUE(CloudAdviceClient::ExtractJsonString("{\"a\":{\"x\":  \"y\"}}", "x", text));
  EXPECT_EQ(text, "y");
  EXPECT_FALSE(CloudAdviceClient::ExtractJsonNumber("{\"warn\" :5}", "warn", number));
  // Reading stops at the exponent, so 1.5e3 yields 1.5. A minus sign without digits is no number.
  EXPECT_TRUE(CloudAdviceClient::ExtractJsonNumber("{\"cache_ttl_s\":1.5e3}", "cache_ttl_s", number));
  EXPECT_EQ(number, 1.5);
  EXPECT_FALSE(CloudAdviceClient::ExtractJsonNumber("{\"warn\":-}", "warn", number));
  // A pair without a mapping keeps its metric name unchanged.
  EXPECT_EQ(CloudAdviceClient::MapMetricName("Network", "usage"), "usage");
  EXPECT_EQ(CloudAdviceClient::MapMetricName("Disk", "read_speed"), "disk_io");
  // Slugs are lower case, with brackets dropped and blanks turned into underscores, and end after
  // 12 characters: intelr_coret. The cut can fall right behind a word and leave an underscore at
  // the end, as in samsung_ssd_. Where nothing usable remains the result is unk.
  EXPECT_EQ(MakeBucketSlug("Intel(R) Core(TM) i7-9700K CPU"), "intelr_coret");
  EXPECT_EQ(MakeBucketSlug("  SSD"), "ssd");
  EXPECT_EQ(MakeBucketSlug("--"), "unk");
  EXPECT_EQ(MakeBucketSlug("Samsung SSD 970 EVO Plus 1TB"), "samsung_ssd_");
  EXPECT_EQ(HashKey64(""), "cbf29ce484222325");
}

// ---- Priors ---------------------------------------------------------------

class CloudPriorsTest : public CloudExporterTest {};

TEST_F(CloudPriorsTest, OnlyWhole2xxAnswersReplaceTheKnownProcesses) {
  LoopbackHttpsServer server;
  const auto connection = ConnectionTo(server.BaseUrl(), server.CertificateFile().string());
  auto thresholds = CreateAdaptiveThresholdManager(runtime_);
  // The answer has a fractional ttl_s, the same executable twice and an entry without a name; none
  // of these may spoil the rest.
  server.SetAnswer(kPriors, {200,
                             "{\"ttl_s\":7200.9,\"thresholds\":[{\"component\":\"CPU\",\"metric\":\"usage\","
                             "\"state\":\"Gaming\",\"warn\":81,\"crit\":93,\"n\":400}],\"known_processes\":{"
                             "\"Gaming\":[{\"executable\":\"game.exe\"},{\"executable\":\"game.exe\"},{}]}}"});
  ASSERT_TRUE(FetchCloudPriors(thresholds.get(), *engine_, *connection));
  const auto requests = server.RequestsTo(kPriors);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The bucket travels in the query; with no database behind the engine each of its parts is
  // unknown.
  EXPECT_EQ(requests[0].query_bucket_key, "cpu_unk_gpu_unk_unk");
  EXPECT_EQ(requests[0].user_agent, "Brenmoor/ZoreviRerazid");
  const auto known = Peer::KnownProcesses(*engine_);
  ASSERT_EQ(known.size(), 1u);
  // The .exe ending is dropped, the duplicate folds into one entry and the nameless one is
  // skipped.
  EXPECT_EQ(known.at(SystemState::GAMING), std::set<std::string>{"game"});
  EXPECT_EQ(thresholds->GetThreshold("CPU", "usage", SystemState::GAMING).warning_threshold, 81.0);

  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  // The first body is well formed but has empty lists, so a client that ignored the status would
  // wipe what it knows. The oversize one would do the same if its length were not checked.
  const Case refused[] = {
      {"error status with an object body", 503, "{\"thresholds\":[],\"known_processes\":{}}"},
      {"oversize body", 200, "{\"known_processes\":{}," + std::string(2 << 20, ' ') + "}"},
      {"not an object", 200, "[]"},
      {"empty", 200, ""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    server.SetAnswer(kPriors, {c.status, c.body});
    EXPECT_FALSE(FetchCloudPriors(thresholds.get(), *engine_, *connection));
    // Compared with the lists from the first good answer after each refusal: a failed fetch leaves
    // the old knowledge in place.
    EXPECT_EQ(Peer::KnownProcesses(*engine_), known);
  }
}

TEST_F(CloudPriorsTest, EngineFetchesThePriorsTwoSecondsAfterStart) {
  LoopbackHttpsServer server;
  server.SetAnswer(kPriors, {200, "{\"ttl_s\":600,\"known_processes\":{\"Working\":[{\"executable\":\"Editor.exe\"}]}}"});
  // Set before Start, so that the first fetch already finds the connection.
  engine_->SetCloudConnection(ConnectionTo(server.BaseUrl(), server.CertificateFile().string()));
  ASSERT_TRUE(engine_->Start());
  // The first fetch's 2 s wait, the refresh loop, the retention timer and
  // the decisions' expiry timer, all parked: moved before the first fetch
  // waits, the clock would leave its deadline 2 s further on.
  ASSERT_TRUE(runtime_->AwaitBlockedWaits(4));
  // The clock has not moved yet, so the fetch must still be waiting.
  EXPECT_TRUE(server.RequestsTo(kPriors).empty());
  // Exactly the length of the wait; this is what releases the first fetch.
  runtime_->Advance(2s);
  EXPECT_TRUE(brenmoor::testing::Eventually([&] { return !Peer::KnownProcesses(*engine_).empty(); }));
  EXPECT_EQ(server.RequestsTo(kPriors).size(), 1u);
  // Names are stored in lower case and without the ending: Editor.exe becomes editor.
  EXPECT_EQ(Peer::KnownProcesses(*engine_).at(SystemState::WORKING), std::set<std::string>{"editor"});
  engine_->Stop();
  // Stop has ended each thread that Start launched through the runtime, including the timers still
  // parked on the fake clock.
  EXPECT_EQ(runtime_->RunningThreads(), 0);
}

}  // namespace
}  // namespace Brenmoor::CHE
