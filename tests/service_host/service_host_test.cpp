#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Core/che/che_engine.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/sqlite_manager.h"
#include "Core/service-engine/flags/service_flags.h"
#include "Core/service-engine/host/hand_run.h"
#include "Core/service-engine/host/service_host.h"
#include "Core/service-engine/service_manager.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/workers/worker_threads.h"
#include "Core/shared-utils/src/config/config_manager.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/net_tables/fake_net_tables.h"
#include "Platform/runtime/fake_runtime.h"
#include "Platform/service_control/service_dispatcher.h"
#include "tests/service_host/log_lines.h"
#include "tests/support/temp_folder.h"

namespace Brenmoor {
namespace {

using brenmoor::platform::FakeRuntime;
using brenmoor::testing::ContainsInOrder;
using brenmoor::testing::LogMessages;
using brenmoor::testing::ReadFile;
using brenmoor::testing::TempDataFolder;
using brenmoor::testing::WaitForMessage;
using brenmoor::testing::WriteFile;
using namespace std::chrono_literals;

std::vector<int> Range(int first, int last) {
  std::vector<int> ports;
  for (int p = first; p <= last; ++p) ports.push_back(p);
  return ports;
}

std::vector<int> Join(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(HttpPortSequenceTest, TriesEighteenPortsWrappingAbove8140) {
  struct Case {
    int preferred;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {8123, Range(8123, 8140)},
      {8130, Join(Range(8130, 8140), Range(8123, 8129))},
      {8140, Join({8140}, Range(8123, 8139))},
      {9000, Range(8123, 8140)},
      {3000, Range(3000, 3017)},
      {8120, Range(8120, 8137)},  // below the range: 18 tries end before any wrap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HttpPortSequence(c.preferred), c.expected) << c.preferred;
  }
}

TEST(GetPreferredHttpPortTest, AcceptsOnlyPortsFrom1024To65535) {
  struct Case {
    const char* line;  // the HTTP_PORT line of the file, or nothing
    int expected;
  };
  const Case cases[] = {{"HTTP_PORT=8130", 8130}, {"HTTP_PORT=9000", 9000}, {"HTTP_PORT=3000", 3000},
                        {"", 8123},               {"HTTP_PORT=abc", 8123},  {"HTTP_PORT=80", 8123},
                        {"HTTP_PORT=70000", 8123}, {"HTTP_PORT=1024", 1024}, {"HTTP_PORT=65535", 65535}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TempDataFolder data;
    WriteFile(data.data_folder() / "config" / "brenmoor.conf", std::string(c.line) + "\n");
    ConfigManager::GetInstance().Initialize(data.data_folder() / "config");
    EXPECT_EQ(GetPreferredHttpPort(), c.expected);
  }
}

class QuietMonitor final : public Workers::SoftwareChangeMonitor {
 public:
  void Initialize() override {}
  void StartMonitoring() override {}
  std::vector<SystemMonitoring::SoftwareChange> CheckForChanges() override { return {}; }
  void StopMonitoring() override {}
};

// Parts that record each step the host takes, in order, and fail on request.
class FakeParts final : public ServiceHostParts {
 public:
  std::vector<int> free_ports = {8125};  // the ports the fake web server can listen on
  bool sensor_ready = false;
  std::string sensor_whereabouts;
  bool telemetry_start_throws = false;
  bool create_telemetry_throws = false;
  bool engine_start_throws = false;
  std::atomic<bool> database_ready{true};
  // The call during which a stop arrives (as from a signal): empty for none.
  std::string stop_during;

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t CountOf(const std::string& call) const {
    const auto calls = Calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }

  void StartDatabase() override { Record("StartDatabase"); }
  void CreateTelemetryServer() override {
    Record("CreateTelemetryServer");
    if (create_telemetry_throws) throw std::runtime_error("no hardware monitor");
    telemetry_ = true;
  }
  void StartTelemetryServer(const std::string& address) override {
    Record("StartTelemetryServer " + address);
    if (telemetry_start_throws) throw std::runtime_error("port taken");
  }
  void DropTelemetryServer() override {
    Record("DropTelemetryServer");
    telemetry_ = false;
  }
  std::optional<bool> SensorServiceReady() override {
    Record("SensorServiceReady");
    if (!telemetry_) return std::nullopt;
    return sensor_ready;
  }
  std::string SensorServiceWhereabouts() override { return telemetry_ ? sensor_whereabouts : std::string(); }
  void CreateWebServer() override {
    Record("CreateWebServer");
    web_ = true;
  }
  bool StartWebServer(int port, const std::string&) override {
    Record("StartWebServer " + std::to_string(port));
    return std::find(free_ports.begin(), free_ports.end(), port) != free_ports.end();
  }
  void ConnectWebServer() override { Record("ConnectWebServer"); }
  Workers::WorkerServices WorkerServices() override {
    Record("WorkerServices");
    Workers::WorkerServices services;
    services.collect_smart_data = [] { return std::vector<Database::DiskSmartData>{}; };
    services.recalculate_baselines = [] { return Database::DbResult{true, "", 0, 0}; };
    services.clean_old_data = [](int) { return Database::DbResult{true, "", 0, 0}; };
    services.aggregate_minute_data = [] { return Database::DbResult{true, "", 0, 0}; };
    services.aggregate_to_daily = [] { return Database::DbResult{true, "", 0, 0}; };
    services.create_software_monitor = [](SystemMonitoring::SystemMonitorThreadSafe*) {
      return std::unique_ptr<Workers::SoftwareChangeMonitor>(std::make_unique<QuietMonitor>());
    };
    return services;
  }
  SystemMonitoring::SystemMonitorThreadSafe& SoftwareDatabase() override { return software_db_; }
  void StartHealthEngine() override {
    Record("StartHealthEngine");
    if (engine_start_throws) throw std::runtime_error("no model");
  }
  bool DatabaseReady() override {
    Record("DatabaseReady");
    return database_ready.load();
  }
  long long UpdateSessionHeartbeat() override {
    Record("UpdateSessionHeartbeat");
    return 7;
  }
  void SuppressUpdateEvents() override { Record("SuppressUpdateEvents"); }
  bool HasTelemetryServer() override { return telemetry_; }
  void StopTelemetryServer() override {
    Record("StopTelemetryServer");
    if (hold_telemetry_stop) {
      std::unique_lock lock(hold_mutex_);
      hold_released_.wait(lock, [this] { return !hold_telemetry_stop; });
    }
    Record("TelemetryServerStopped");
    telemetry_ = false;
  }
  // While set, the telemetry host's stop waits (a handler that does not
  // return); ReleaseTelemetryStop lets it end.
  bool hold_telemetry_stop = false;
  void ReleaseTelemetryStop() {
    {
      std::lock_guard lock(hold_mutex_);
      hold_telemetry_stop = false;
    }
    hold_released_.notify_all();
  }
  bool HasWebServer() override { return web_; }
  void StopWebServer(brenmoor::platform::SteadyTime requests_until) override {
    {
      std::lock_guard lock(mutex_);
      web_requests_until = requests_until;
    }
    Record("StopWebServer");
    {
      std::unique_lock lock(hold_mutex_);
      // A request in progress whose handler does not return.
      hold_released_.wait(lock, [this] { return !hold_web_stop; });
    }
    Record("WebServerStopped");
    web_ = false;
  }
  // While set, the web server's stop waits; ReleaseWebStop lets it end.
  bool hold_web_stop = false;
  void ReleaseWebStop() {
    {
      std::lock_guard lock(hold_mutex_);
      hold_web_stop = false;
    }
    hold_released_.notify_all();
  }
  bool StopHealthEngine(brenmoor::platform::SteadyTime training_until,
                        brenmoor::platform::SteadyTime drain_until) override {
    Record("StopHealthEngine");
    {
      std::lock_guard lock(mutex_);
      engine_bounds = {training_until, drain_until};
    }
    if (on_stop_health_engine) on_stop_health_engine(training_until);
    return !engine_left_training_run;
  }
  // The engine's stop gave up on a training run that still runs.
  bool engine_left_training_run = false;
  // A save of the engine's stop failed (a full disk).
  bool engine_saved_all = true;
  bool HealthEngineSavedAll() override { return engine_saved_all; }
  // The database's queued writes did not drain in time.
  bool drain_done = true;
  // Runs inside StopHealthEngine, given the end of its wait for a training
  // run: a slow save of the models.
  std::function<void(brenmoor::platform::SteadyTime training_until)> on_stop_health_engine;
  void EndSession() override { Record("EndSession"); }
  bool DrainDatabaseWrites(std::chrono::milliseconds limit) override {
    Record("DrainDatabaseWrites");
    std::lock_guard lock(mutex_);
    drain_limit = limit;
    return drain_done;
  }
  // The bounds the host gave the stop's steps (set under mutex_ before the
  // step is recorded).
  std::optional<brenmoor::platform::SteadyTime> web_requests_until;
  std::optional<std::pair<brenmoor::platform::SteadyTime, brenmoor::platform::SteadyTime>> engine_bounds;
  std::optional<std::chrono::milliseconds> drain_limit;
  void ShutDownDatabase() override { Record("ShutDownDatabase"); }

 private:
  void Record(std::string call) {
    const bool stop = !stop_during.empty() && call == stop_during;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    if (stop) RequestStop();
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::mutex hold_mutex_;
  std::condition_variable hold_released_;
  std::atomic<bool> telemetry_{false};
  std::atomic<bool> web_{false};
  SystemMonitoring::SystemMonitorThreadSafe software_db_{nullptr};
};

// Polls (in real time, at most 10 s) until another thread has made `done`
// true: for what a host thread does after the fake clock moved.
bool WaitUntil(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

int ThreadsOfThisProcess() {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(tasks);
  }
  return count;
}

// The whole host, on a fake runtime with fake parts: a data folder of its
// own, and the host state as the process loads it before and after.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetServiceHost();
    WriteFile(data_.data_folder() / "config" / "brenmoor.conf", "LOG_LEVEL=DEBUG\nCUSTOM_KEY=kept\n");
    Logging::SetLogRoot(data_.data_folder());
    Logging::SetFileLoggingEnabled(true);
    options_.runtime = runtime_;
    options_.parts = parts_;
    options_.grpc_address = "127.0.0.1:0";
    options_.select_ui_folder = [this] { return UiFolderSelection{"/srv/ui", ui_found_}; };
    options_.request_stop = [this] {
      ++stop_requests_;
      RequestStop();
    };
    options_.web_server_started = [this](const std::string& address) { announced_.push_back(address); };
  }
  void TearDown() override { ResetServiceHost(); }

  // Starts the host on a thread of the fake runtime and waits until its main
  // loop, the watchdog and the six workers all wait.
  // (Seven without the watchdog, which ends at once when the sensor service
  // is ready.)
  void StartHost() {
    SetServiceHostOptions(options_);
    host_ = runtime_->StartThread("test-host", [] { StartServices(); });
    ASSERT_TRUE(runtime_->AwaitBlockedWaits(parts_->sensor_ready ? 7 : 8)) << runtime_->BlockedWaits();
  }

  // Stops it the way an internal stop request does, and waits for it to end.
  void StopHost() {
    StopServices();
    host_.Join();
  }

  std::vector<std::string> StartCalls() const {
    std::vector<std::string> calls = parts_->Calls();
    // The start-up thread and the watchdog run beside the steps: their calls
    // are checked on their own.
    calls.erase(std::remove_if(calls.begin(), calls.end(),
                               [](const std::string& call) {
                                 return call.starts_with("StartTelemetryServer") || call == "SensorServiceReady" ||
                                        call == "DropTelemetryServer" || call == "TelemetryServerStopped" ||
                                        call == "WebServerStopped";
                               }),
                calls.end());
    return calls;
  }

  TempDataFolder data_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  std::shared_ptr<FakeParts> parts_ = std::make_shared<FakeParts>();
  ServiceHostOptions options_;
  brenmoor::platform::RuntimeThread host_;
  bool ui_found_ = true;
  std::atomic<int> stop_requests_{0};
  std::vector<std::string> announced_;
};

TEST_F(HostTest, StartsAndStopsEveryPartInOrder) {
  parts_->free_ports = {8125};
  options_.http_port = 8124;
  options_.stopping = [this] { announced_.push_back("stopping"); };
  StartHost();
  StopHost();
  StopServices();  // a second shut-down does nothing

  EXPECT_EQ(StartCalls(), (std::vector<std::string>{
                              "StartDatabase", "CreateTelemetryServer", "CreateWebServer", "StartWebServer 8124",
                              "StartWebServer 8125", "ConnectWebServer", "WorkerServices", "StartHealthEngine",
                              // shut-down
                              "SuppressUpdateEvents", "StopTelemetryServer", "StopWebServer", "StopHealthEngine",
                              "EndSession", "DrainDatabaseWrites", "ShutDownDatabase"}));
  EXPECT_EQ(parts_->CountOf("StartTelemetryServer 127.0.0.1:0"), 1u);
  EXPECT_EQ(announced_, (std::vector<std::string>{"http://127.0.0.1:8125/", "stopping"}));
  EXPECT_EQ(stop_requests_.load(), 0);

  // The configuration was rewritten in canonical form, keeping what the user
  // set, with the port the web server got.
  const std::string config = ReadFile(data_.data_folder() / "config" / "brenmoor.conf");
  EXPECT_EQ(config.rfind("# Brenmoor configuration file\n", 0), 0u);
  EXPECT_NE(config.find("\nLOG_LEVEL=DEBUG\n"), std::string::npos);
  EXPECT_NE(config.find("\nCUSTOM_KEY=kept\n"), std::string::npos);
  EXPECT_NE(config.find("\nHTTP_PORT=8125\n"), std::string::npos);
}

TEST_F(HostTest, FailedPartsAreLoggedAndStartUpGoesOn) {
  struct Case {
    const char* name;
    std::function<void(FakeParts&)> arrange;
    std::vector<std::string> calls;
    std::vector<std::string> logged;
    bool ui_found = true;
  };
  const std::vector<std::string> shut_down = {"SuppressUpdateEvents", "StopWebServer", "StopHealthEngine",
                                              "EndSession", "DrainDatabaseWrites", "ShutDownDatabase"};
  const auto with_shut_down = [&](std::vector<std::string> calls) {
    calls.insert(calls.end(), shut_down.begin(), shut_down.end());
    return calls;
  };
  const std::vector<Case> cases = {
      {"telemetry host cannot be created", [](FakeParts& p) { p.create_telemetry_throws = true; },
       with_shut_down({"StartDatabase", "CreateTelemetryServer", "CreateWebServer", "StartWebServer 8123",
                       "ConnectWebServer", "WorkerServices", "StartHealthEngine"}),
       {"Failed to create gRPC server"}},
      {"no usable UI folder: the web server stays without its bridge", [](FakeParts&) {},
       {"StartDatabase", "CreateTelemetryServer", "CreateWebServer", "StartWebServer 8123", "WorkerServices",
        "StartHealthEngine", "SuppressUpdateEvents", "StopTelemetryServer", "StopWebServer", "StopHealthEngine",
        "EndSession", "DrainDatabaseWrites", "ShutDownDatabase"},
       {"HTTP server listening on port 8123, UI path = /srv/ui"},
       false},
      {"health engine cannot start", [](FakeParts& p) { p.engine_start_throws = true; },
       {"StartDatabase", "CreateTelemetryServer", "CreateWebServer", "StartWebServer 8123", "ConnectWebServer",
        "WorkerServices",
        "StartHealthEngine", "SuppressUpdateEvents", "StopTelemetryServer", "StopWebServer", "StopHealthEngine",
        "EndSession", "DrainDatabaseWrites", "ShutDownDatabase"},
       {"[CHE] ERROR: Failed to start CHE: no model"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    runtime_ = std::make_shared<FakeRuntime>();
    parts_ = std::make_shared<FakeParts>();
    SetUp();
    parts_->free_ports = {8123};
    ui_found_ = c.ui_found;
    c.arrange(*parts_);
    StartHost();
    StopHost();
    EXPECT_EQ(StartCalls(), c.calls);
    EXPECT_TRUE(ContainsInOrder(LogMessages(data_.data_folder() / "log" / "service_main.log"), c.logged));
  }
}

// A stop that lands during a step of the start ends the start there: the
// steps after it are left out (the telemetry host is not started, no port is
// tried again, no worker or engine starts), the start returns without
// waiting for anything, and the shut-down releases what was made.
TEST_F(HostTest, AStopDuringAStepOfTheStartLeavesOutEveryLaterStep) {
  struct Case {
    const char* stop_during;
    std::vector<std::string> calls;  // start-up and shut-down
    // Before the telemetry host's start-up thread began, so it never starts
    // the host; after, it may have started it already.
    bool telemetry_never_started;
    std::vector<std::string> announced;  // the page's address, once it is told
  };
  const std::vector<Case> cases = {
      {"StartDatabase",
       {"StartDatabase", "SuppressUpdateEvents", "StopHealthEngine", "EndSession", "DrainDatabaseWrites",
        "ShutDownDatabase"},
       true, {}},
      {"CreateTelemetryServer",
       {"StartDatabase", "CreateTelemetryServer", "SuppressUpdateEvents", "StopTelemetryServer", "StopHealthEngine",
        "EndSession", "DrainDatabaseWrites", "ShutDownDatabase"},
       true, {}},
      {"StartWebServer 8123",
       {"StartDatabase", "CreateTelemetryServer", "CreateWebServer", "StartWebServer 8123", "SuppressUpdateEvents",
        "StopTelemetryServer", "StopWebServer", "StopHealthEngine", "EndSession", "DrainDatabaseWrites",
        "ShutDownDatabase"},
       false, {}},
      {"ConnectWebServer",
       {"StartDatabase", "CreateTelemetryServer", "CreateWebServer", "StartWebServer 8123", "StartWebServer 8124", "ConnectWebServer",
        "SuppressUpdateEvents", "StopTelemetryServer", "StopWebServer", "StopHealthEngine", "EndSession",
        "DrainDatabaseWrites", "ShutDownDatabase"},
       false, {}},
      {"WorkerServices",
       {"StartDatabase", "CreateTelemetryServer", "CreateWebServer", "StartWebServer 8123", "StartWebServer 8124", "ConnectWebServer",
        "WorkerServices", "SuppressUpdateEvents", "StopTelemetryServer", "StopWebServer", "StopHealthEngine",
        "EndSession", "DrainDatabaseWrites", "ShutDownDatabase"},
       false, {"http://127.0.0.1:8124/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop_during);
    TearDown();
    runtime_ = std::make_shared<FakeRuntime>();
    parts_ = std::make_shared<FakeParts>();
    SetUp();
    // Every port free but the first: a stop while it is tried ends the tries.
    parts_->free_ports = {8124};
    parts_->stop_during = c.stop_during;
    SetServiceHostOptions(options_);
    // No clock moves: the start must return by itself.
    host_ = runtime_->StartThread("test-host", [] { StartServices(); });
    host_.Join();
    StopHost();
    EXPECT_EQ(StartCalls(), c.calls);
    if (c.telemetry_never_started) EXPECT_EQ(parts_->CountOf("StartTelemetryServer 127.0.0.1:0"), 0u);
    EXPECT_EQ(announced_, c.announced);
    const auto log = LogMessages(data_.data_folder() / "log" / "service_main.log");
    EXPECT_FALSE(ContainsInOrder(log, {"Failed to start HTTP server on any port in range 8123-8140"}));
    EXPECT_EQ(ContainsInOrder(log, {"Service is running. Press Ctrl+C to stop."}), !c.announced.empty());
  }
}

// A telemetry host whose stop does not end (a call that never returns)
// holds the shut-down only until 6 s into the stop's 12 (5 s are kept for
// the saves and 1 s for the web server's stop): the models, the session and
// the database are then saved while it goes on, and at the end of the
// stop's time it is left, the log naming what it still waits for, and the
// process is to end without releasing what it uses.
TEST_F(HostTest, ATelemetryStopThatDoesNotEndIsLeftWhenTheStopsTimeIsUp) {
  parts_->sensor_ready = true;
  parts_->hold_telemetry_stop = true;
  StartHost();
  brenmoor::platform::RuntimeThread stopper = runtime_->StartThread("test-stop", [] { StopServices(); });
  ASSERT_TRUE(WaitUntil([&] { return parts_->CountOf("StopTelemetryServer") == 1; }));
  // The stop waits on the clock beside its guard; the host's waits ended,
  // and its thread, which joins the workers, ends by itself.
  ASSERT_TRUE(WaitUntil([&] { return runtime_->BlockedWaits() == 2; })) << runtime_->BlockedWaits();
  host_.Join();
  runtime_->Advance(5999ms);
  EXPECT_EQ(parts_->CountOf("StopWebServer"), 0u);
  runtime_->Advance(1ms);
  ASSERT_TRUE(WaitUntil([&] { return parts_->CountOf("ShutDownDatabase") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return runtime_->BlockedWaits() == 2; })) << runtime_->BlockedWaits();
  runtime_->Advance(5999ms);
  EXPECT_FALSE(StopLeftThreadsRunning());
  runtime_->Advance(1ms);
  stopper.Join();
  EXPECT_TRUE(StopLeftThreadsRunning());
  EXPECT_EQ(parts_->CountOf("TelemetryServerStopped"), 0u);
  parts_->ReleaseTelemetryStop();
  const auto calls = parts_->Calls();
  const auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
  EXPECT_LT(at("StopTelemetryServer"), at("StopWebServer"));
  EXPECT_LT(at("StopWebServer"), at("ShutDownDatabase"));
  EXPECT_TRUE(ContainsInOrder(
      LogMessages(data_.data_folder() / "log" / "service_main.log"),
      {"Stopping gRPC server...",
       "gRPC server not stopped after 6000 ms; saving the models, the session and the database first. It waits "
       "for: the gRPC server's stop and release (for 6000 ms)",
       "Stopping HTTP server...",
       "Waiting for the gRPC server's stop to end (6000 ms left)",
       "Stop: the gRPC server's stop did not end within the stop's time; the process ends without it. It still "
       "waits for: the gRPC server's stop and release (for 12000 ms)",
       "StopServices completed."}));
}

// The engine's stop gave up on a training run that still uses the engine:
// the saves after it all run, and the process is to end without releasing
// what the run uses.
TEST_F(HostTest, AnEngineStopThatLeftATrainingRunSavesTheRestAndLeavesItsThreadRunning) {
  parts_->sensor_ready = true;
  parts_->engine_left_training_run = true;
  StartHost();
  StopServices();
  host_.Join();
  EXPECT_TRUE(StopLeftThreadsRunning());
  EXPECT_TRUE(ContainsInOrder(parts_->Calls(),
                              {"StopHealthEngine", "EndSession", "DrainDatabaseWrites", "ShutDownDatabase"}));
}

// On a machine loaded far past its cores the signal reaches the service
// seconds after it came, a request in progress keeps the web server's stop
// from ending and a training run would hold the engine's stop for 10 s more:
// the stop's time counts from the signal, so the web server's wait ends 7 s
// after it (5 s of the 12 kept for the saves), the training run is given up
// at 9 s (3 s kept for writing the models, the session and the database),
// the engine's drain ends by 10 s, the database's by 11 s (both the host's
// wait and the writer's own drain in its shut-down), and everything is saved
// and shut down by 12 s, before the guard's 13 s.
TEST_F(HostTest, AStopWhoseWaitsWouldOverrunSavesEverythingWithinTheTimeCountedFromTheSignal) {
  std::atomic<int> ended_with{-1};
  options_.end_process = [&](int status) { ended_with.store(status); };
  parts_->sensor_ready = true;
  parts_->hold_web_stop = true;
  const brenmoor::platform::StopSignal never;
  parts_->on_stop_health_engine = [&](brenmoor::platform::SteadyTime training_until) {
    runtime_->WaitUntil(std::min(runtime_->SteadyNow() + 10s, training_until), never);
  };
  StartHost();
  const brenmoor::platform::SteadyTime signal = runtime_->SteadyNow() - 2s;
  brenmoor::platform::RuntimeThread stopper = runtime_->StartThread("test-stop", [signal] {
    NoteStopBegan(signal);
    StopServices();
  });
  ASSERT_TRUE(WaitUntil([&] { return parts_->CountOf("StopWebServer") == 1; }));
  // The host waits for the web server's stop beside the guard.
  ASSERT_TRUE(WaitUntil([&] { return runtime_->BlockedWaits() == 2; })) << runtime_->BlockedWaits();
  host_.Join();
  runtime_->Advance(4999ms);  // 6.999 s after the signal
  EXPECT_EQ(parts_->CountOf("StopHealthEngine"), 0u);
  runtime_->Advance(1ms);
  ASSERT_TRUE(WaitUntil([&] { return parts_->CountOf("StopHealthEngine") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return runtime_->BlockedWaits() == 2; })) << runtime_->BlockedWaits();
  runtime_->Advance(1999ms);  // 8.999 s
  EXPECT_EQ(parts_->CountOf("EndSession"), 0u);
  runtime_->Advance(1ms);
  ASSERT_TRUE(WaitUntil([&] { return parts_->CountOf("ShutDownDatabase") == 1; }));
  // Saved by 9 s; the web server's stop is waited for until 12 s.
  ASSERT_TRUE(WaitUntil([&] { return runtime_->BlockedWaits() == 2; })) << runtime_->BlockedWaits();
  runtime_->Advance(2999ms);
  EXPECT_FALSE(StopLeftThreadsRunning());
  runtime_->Advance(1ms);
  stopper.Join();
  EXPECT_TRUE(StopLeftThreadsRunning());
  EXPECT_EQ(ended_with.load(), -1) << "the guard did not have to end the process";
  EXPECT_EQ(parts_->CountOf("WebServerStopped"), 0u);
  parts_->ReleaseWebStop();

  EXPECT_EQ(parts_->web_requests_until, signal + 7s);
  ASSERT_TRUE(parts_->engine_bounds.has_value());
  EXPECT_EQ(parts_->engine_bounds->first, signal + 9s);
  EXPECT_EQ(parts_->engine_bounds->second, signal + 10s);
  EXPECT_EQ(parts_->drain_limit, 2000ms);  // from 9 s to 11 s
  const auto calls = parts_->Calls();
  EXPECT_TRUE(ContainsInOrder(calls, {"StopWebServer", "StopHealthEngine", "EndSession", "DrainDatabaseWrites",
                                      "ShutDownDatabase"}));
  EXPECT_TRUE(ContainsInOrder(
      LogMessages(data_.data_folder() / "log" / "service_main.log"),
      {"Stop: 10000 ms left of the stop's time", "Stopping HTTP server...",
       "HTTP server not stopped after 5000 ms; saving the models, the session and the database first. It waits "
       "for: the HTTP server's stop (its requests in progress) (for 5000 ms)",
       "Waiting for the HTTP server's stop to end (3000 ms left)",
       "Stop: the HTTP server's stop did not end within the stop's time; the process ends without it. It still "
       "waits for: the HTTP server's stop (its requests in progress) (for 10000 ms)",
       "StopServices completed."}));
}

// Whatever wait no bound reaches (here a save of the models that never
// ends), the stop's guard ends the process 13 s after the stop was
// requested, naming what the stop still waits for, with status 1 since not
// everything was saved; a stop that ends in time leaves the guard idle.
TEST_F(HostTest, TheStopsGuardEndsTheProcessAtItsLimitNamingWhatTheStopWaitsFor) {
  std::atomic<int> ended_with{-1};
  options_.end_process = [&](int status) { ended_with.store(status); };
  brenmoor::platform::StopSignal save_released;
  parts_->on_stop_health_engine = [&](brenmoor::platform::SteadyTime) { runtime_->WaitFor(1h, save_released); };
  parts_->sensor_ready = true;
  StartHost();
  brenmoor::platform::RuntimeThread stopper = runtime_->StartThread("test-stop", [] { StopServices(); });
  ASSERT_TRUE(WaitUntil([&] { return parts_->CountOf("StopHealthEngine") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return runtime_->BlockedWaits() == 2; })) << runtime_->BlockedWaits();
  host_.Join();
  runtime_->Advance(12999ms);
  EXPECT_EQ(ended_with.load(), -1);
  runtime_->Advance(1ms);
  ASSERT_TRUE(WaitUntil([&] { return ended_with.load() != -1; }));
  EXPECT_EQ(ended_with.load(), 1);
  save_released.Request();
  stopper.Join();
  EXPECT_TRUE(ContainsInOrder(
      LogMessages(data_.data_folder() / "log" / "service_main.log"),
      {"Stop not ended 13000 ms after it was requested; ending the process now (models, session and database NOT "
       "all saved). Still waiting for: the health engine's stop and the save of its models (for 13000 ms)"}));
}

// Should the process outlast its stop after the saves ran (a release that
// hangs), the guard's last line says "saved" only when every save was
// written; the saves' steps did all run, so the status stays 0.
TEST_F(HostTest, TheStopsGuardSaysSavedOnlyWhenEverySaveWasWritten) {
  struct Case {
    const char* name;
    bool engine_saved_all;
    bool drain_done;
    std::string outcome;
  };
  const Case cases[] = {
      {"all written", true, true, "saved"},
      {"a save of the engine failed", false, true, "NOT all saved: a save failed, as logged before"},
      {"the database's writes did not drain", true, false, "NOT all saved: a save failed, as logged before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    runtime_ = std::make_shared<FakeRuntime>();
    parts_ = std::make_shared<FakeParts>();
    SetUp();
    std::atomic<int> ended_with{-1};
    options_.end_process = [&](int status) { ended_with.store(status); };
    parts_->sensor_ready = true;
    parts_->engine_saved_all = c.engine_saved_all;
    parts_->drain_done = c.drain_done;
    StartHost();
    StopHost();
    runtime_->Advance(13s);
    ASSERT_TRUE(WaitUntil([&] { return ended_with.load() != -1; }));
    EXPECT_EQ(ended_with.load(), 0);
    const auto messages = LogMessages(data_.data_folder() / "log" / "service_main.log");
    const std::string said =
        "Stop not ended 13000 ms after it was requested; ending the process now (models, session and database " +
        c.outcome + "). Still waiting for: ";
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [&](const std::string& message) { return message.rfind(said, 0) == 0; }))
        << ReadFile(data_.data_folder() / "log" / "service_main.log");
    EndStopGuard();
  }
}

TEST_F(HostTest, FailedTelemetryStartReleasesTheTelemetryHost) {
  parts_->telemetry_start_throws = true;
  StartHost();
  ASSERT_TRUE(WaitUntil([&] { return parts_->CountOf("DropTelemetryServer") == 1; }));
  StopHost();
  EXPECT_EQ(parts_->CountOf("DropTelemetryServer"), 1u);
  EXPECT_EQ(parts_->CountOf("StopTelemetryServer"), 0u);
  EXPECT_TRUE(ContainsInOrder(LogMessages(data_.data_folder() / "log" / "service_main.log"),
                              {"[CRASH] Failed to start gRPC server on localhost:50051", "Error: port taken"}));
}

TEST_F(HostTest, NoFreePortLeavesTheHostWithoutAPage) {
  parts_->free_ports = {};
  StartHost();
  StopHost();
  EXPECT_EQ(parts_->CountOf("ConnectWebServer"), 0u);
  EXPECT_EQ(announced_, (std::vector<std::string>{""}));
  EXPECT_TRUE(ContainsInOrder(LogMessages(data_.data_folder() / "log" / "service_main.log"),
                              {"Failed to start HTTP server on any port in range 8123-8140"}));
}

// Every thread the host starts comes from its runtime: the process grows by
// exactly the fake's running threads, they carry their names, and none is
// left after the stop.
TEST_F(HostTest, EveryThreadComesFromTheRuntimeAndEndsAtTheStop) {
  const int before = ThreadsOfThisProcess();
  StartHost();
  EXPECT_EQ(ThreadsOfThisProcess(), before + runtime_->RunningThreads());

  std::vector<std::string> expected = {"test-host", kGrpcStartupThreadName, kWatchdogThreadName};
  expected.insert(expected.end(), std::begin(Workers::kWorkerThreadNames), std::end(Workers::kWorkerThreadNames));
  EXPECT_EQ(runtime_->StartedThreads(), expected);

  StopHost();
  // The stop's guard stays until the process exits, which ends it.
  EndStopGuard();
  ASSERT_TRUE(runtime_->AwaitAllThreadsEnded());
  EXPECT_EQ(ThreadsOfThisProcess(), before);
  EXPECT_TRUE(runtime_->Escapes().empty());
}

// The service cannot do its work without the sensor service: when the
// grace period runs out the host says which one it started and where it
// waited for it, before it stops, and the run counts as failed.
TEST_F(HostTest, StopsWhenTheSensorServiceIsNotReadyAfterItsGracePeriod) {
  std::atomic<long long> stopped_after_ms{-1};
  const auto start = runtime_->SteadyNow();
  const std::string where =
      "BrenmoorLHMService /opt/brenmoor/LHM/BrenmoorLHMService was started (pid 4242) but has not served its socket "
      "/run/brenmoor/pipe/BrenmoorLHMService";
  parts_->sensor_whereabouts = where;
  std::vector<std::string> told;  // before the stop request, on the watchdog's thread
  options_.self_stopping = [&](const std::string& why) { told.push_back(why); };
  options_.request_stop = [&] {
    stopped_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(runtime_->SteadyNow() - start).count();
    RequestStop();
  };
  EXPECT_EQ(SelfStopReason(), "");
  StartHost();
  // The watchdog counts its grace period from its own start, so the clock
  // moves only once it has asked. One move: a second one while the first had
  // woken it between two probes would put its next probe past the end of
  // the test, and nothing would move the clock again.
  ASSERT_TRUE(WaitUntil([&] { return parts_->CountOf("SensorServiceReady") >= 1; }));
  runtime_->Advance(25s);
  host_.Join();  // the stop request ends the main loop
  StopHost();
  EXPECT_EQ(stopped_after_ms.load(), 25000);
  const std::string why = "the sensor service was not ready within 25 s (" + where + ")";
  EXPECT_EQ(told, std::vector<std::string>{why});
  EXPECT_EQ(SelfStopReason(), why);
  EXPECT_TRUE(ContainsInOrder(LogMessages(data_.data_folder() / "log" / "service_main.log"),
                              {"[LHM] Not available after startup grace period; stopping to enforce coupling.",
                               "Stopping: " + why, "StopServices requested; beginning shutdown sequence..."}));
}

TEST_F(HostTest, ReadySensorServiceEndsTheWatchdog) {
  parts_->sensor_ready = true;
  StartHost();
  // The watchdog and the start-up thread end; the host and its six workers stay.
  ASSERT_TRUE(WaitUntil([&] { return runtime_->RunningThreads() == 7; }));
  runtime_->Advance(30s);
  StopHost();
  EXPECT_EQ(stop_requests_.load(), 0);
  EXPECT_EQ(parts_->CountOf("SensorServiceReady"), 1u);
  EXPECT_EQ(SelfStopReason(), "");  // a stop that was asked for
}

TEST_F(HostTest, WritesTheSessionHeartbeatEveryMinute) {
  parts_->sensor_ready = true;
  StartHost();
  const auto heartbeats = [&] { return parts_->CountOf("UpdateSessionHeartbeat"); };
  // The main loop reads the clock as it starts and after each heartbeat; a
  // minute that passes before it parks again is only seen by the next one.
  const auto minutes_until = [&](std::size_t count) {
    for (int minute = 0; minute < 5 && heartbeats() < count; ++minute) {
      runtime_->Advance(60s);
      const auto give_up = std::chrono::steady_clock::now() + 2s;
      while (heartbeats() < count && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    }
    return heartbeats() == count;
  };
  EXPECT_TRUE(minutes_until(1));
  EXPECT_TRUE(minutes_until(2));
  StopHost();
  EXPECT_EQ(parts_->CountOf("UpdateSessionHeartbeat"), 2u);
  EXPECT_TRUE(ContainsInOrder(LogMessages(data_.data_folder() / "log" / "service_main.log"),
                              {"[SESSION] Heartbeat updated for session 7"}));
}

// While the database is not ready (it could not be opened at start) each
// minute's heartbeat tries it again and writes no session heartbeat; once
// it is ready, the session heartbeat follows at once.
TEST_F(HostTest, EachHeartbeatTriesTheDatabaseAgainUntilItIsReady) {
  parts_->sensor_ready = true;
  parts_->database_ready = false;
  StartHost();
  const auto minute = [&](std::size_t tries) {
    runtime_->Advance(60s);
    return WaitUntil([&] { return parts_->CountOf("DatabaseReady") == tries; }) &&
           runtime_->AwaitBlockedWaits(7);
  };
  ASSERT_TRUE(minute(1));
  ASSERT_TRUE(minute(2));
  EXPECT_EQ(parts_->CountOf("UpdateSessionHeartbeat"), 0u);
  parts_->database_ready = true;
  ASSERT_TRUE(minute(3));
  EXPECT_TRUE(WaitUntil([&] { return parts_->CountOf("UpdateSessionHeartbeat") == 1; }));
  StopHost();
  const auto calls = parts_->Calls();
  const auto last_try = std::find(calls.rbegin(), calls.rend(), "DatabaseReady");
  ASSERT_NE(last_try, calls.rend());
  EXPECT_EQ(*std::prev(last_try), "UpdateSessionHeartbeat");
}

TEST_F(HostTest, RaisesTheOpenFileLimitToTheHardLimit) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max < 512) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = original;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  StartHost();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  StopHost();
  ::setrlimit(RLIMIT_NOFILE, &original);

  EXPECT_EQ(now.rlim_cur, original.rlim_max);
  const std::string limit =
      original.rlim_max == RLIM_INFINITY ? std::string("unlimited") : std::to_string(original.rlim_max);
  EXPECT_TRUE(ContainsInOrder(LogMessages(data_.data_folder() / "log" / "service_main.log"),
                              {"Open file limit raised to " + limit}));
}

TEST_F(HostTest, SecondStartIsRefused) {
  ServicesStarted.store(true);
  SetServiceHostOptions(options_);
  StartServices();  // returns at once instead of entering the main loop
  EXPECT_TRUE(parts_->Calls().empty());
  EXPECT_TRUE(ContainsInOrder(LogMessages(data_.data_folder() / "log" / "service_main.log"),
                              {"StartServices already running; ignoring duplicate call"}));
}

TEST_F(HostTest, ExistingFileThatCannotBeReadIsNotReplaced) {
  // A folder where the file should be: it exists but cannot be read.
  const auto config = data_.data_folder() / "config" / "brenmoor.conf";
  std::filesystem::remove(config);
  std::filesystem::create_directories(config);
  StartHost();
  StopHost();
  EXPECT_TRUE(std::filesystem::is_directory(config));
}

TEST(HandRunTest, TellsWhatHappenedWhereThingsAreAndHowToStop) {
  const ServicePlaces places{"/var/lib/Brenmoor", "/var/lib/Brenmoor/log/service_main.log", 8123, 8130};
  ServicePlaces no_page = places;
  no_page.page_port.reset();
  ServicePlaces ports_taken = no_page;
  ports_taken.page_ports_taken = std::pair{8123, 8140};
  const std::string where =
      "  Data folder: /var/lib/Brenmoor\n"
      "  Log:         /var/lib/Brenmoor/log/service_main.log\n";
  const std::string page_and_stop =
      "  Page:        http://127.0.0.1:8130/\n"
      "  To stop it:  kill 4321\n";
  struct Case {
    const char* name;
    bool installed;
    ServiceStartOutcome started;
    ServicePlaces places;
    std::string text;
  };
  const Case cases[] = {
      {"new install", true, {true, false, 4321}, places,
       "BrenmoorService installed and started (pid 4321).\n" + where + page_and_stop},
      {"installed before", false, {true, false, 4321}, places,
       "BrenmoorService started (pid 4321).\n" + where + page_and_stop},
      {"already running", false, {true, true, 4321}, places,
       "BrenmoorService is already running (pid 4321).\n" + where + page_and_stop},
      {"no page served", false, {true, false, 4321}, no_page,
       "BrenmoorService started (pid 4321).\n" + where +
           "  Page:        none yet; its log may say why\n  To stop it:  kill 4321\n"},
      {"every page port taken", true, {true, false, 4321}, ports_taken,
       "BrenmoorService installed and started (pid 4321).\n" + where +
           "  Page:        none: every port from 8123 to 8140 is taken by another program\n  To stop it:  kill 4321\n"},
      {"did not start", true, {false, false, 0, "it did not start within 30 s"}, places,
       "BrenmoorService was installed but does not run: it did not start within 30 s; its log may say more.\n" +
           where},
      {"cannot be installed", false, {false, false, 0, "it cannot be installed: cannot write the service's entry"},
       places,
       "BrenmoorService does not run: it cannot be installed: cannot write the service's entry; its log may say "
       "more.\n" +
           where},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HandRunReport(c.installed, c.started, c.places), c.text) << c.name;
  }
}

TEST(HandRunTest, ForegroundRunTellsThePageTheDataAndHowToStop) {
  const std::string running =
      "Brenmoor is running (pid 77).\n"
      "  Data folder: /srv/Brenmoor\n";
  const std::string head = running + "  Logs:        /srv/Brenmoor/log (warnings and errors go there, not to this console)\n";
  const std::string stop = "  To stop it:  Ctrl+C (or kill 77)\n";
  struct Case {
    const char* name;
    std::string address;
    bool names_asked;
    bool log_mirrored;
    std::string text;
    std::string set_aside = "";
    std::string log_failure = "";
    std::string database_error = "";
    std::optional<std::uint64_t> full_free = std::nullopt;
  };
  const Case cases[] = {
      {"first run", "http://127.0.0.1:8124/", true, false,
       head + "  Page:        http://127.0.0.1:8124/\n" +
           "  First run:   the page first asks for the company and user names of this machine\n" + stop},
      {"names entered", "http://127.0.0.1:8123/", false, false, head + "  Page:        http://127.0.0.1:8123/\n" + stop},
      {"no free port", "", true, false, head + "  Page:        none: no port from 8123 to 8140 was free\n" + stop},
      {"log mirrored", "http://127.0.0.1:8123/", false, true,
       running + "  Logs:        /srv/Brenmoor/log (every line also on this console: DEV_VERBOSE_CONSOLE is on)\n" +
           "  Page:        http://127.0.0.1:8123/\n" + stop},
      {"damaged database set aside", "http://127.0.0.1:8123/", true, false,
       head +
           "  Database:    was damaged; set aside as /srv/Brenmoor/database/brenmoor.db.corrupted_1765000000, "
           "a new one was made\n" +
           "  Page:        http://127.0.0.1:8123/\n" +
           "  First run:   the page first asks for the company and user names of this machine\n" + stop,
       "/srv/Brenmoor/database/brenmoor.db.corrupted_1765000000"},
      {"log folder cannot be written", "http://127.0.0.1:8123/", false, false,
       running +
           "  Logs:        none: /srv/Brenmoor/log cannot be written (Read-only file system); warnings and errors go "
           "to the system log\n" +
           "  Page:        http://127.0.0.1:8123/\n" + stop,
       "", "Read-only file system"},
      // A full disk at start, as the log and the system status say it.
      {"full disk at start", "http://127.0.0.1:8123/", false, false,
       head + "  Disk:        full (3 MB free): the history is not being written\n" +
           "  Database:    not open: no space left on the data folder's drive; tried again every minute\n" +
           "  Page:        http://127.0.0.1:8123/\n" + stop,
       "", "", "no space left on the data folder's drive", 3u * 1024 * 1024 + 4095},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ForegroundStartText({"/srv/Brenmoor", "/srv/Brenmoor/log", c.address, 77, c.names_asked, c.log_mirrored,
                                   c.set_aside, c.log_failure, c.database_error, c.full_free}),
              c.text)
        << c.name;
  }
}

// The page's port is the one the service's process listens on at the
// loopback address, not one another process holds nor one the service
// only connects from.
TEST(HandRunTest, ThePagePortIsTheServicesOwnLoopbackListener) {
  using brenmoor::platform::SocketOwner;
  constexpr std::uint32_t kListen = 10;
  constexpr std::uint32_t kEstablished = 1;
  const std::vector<int> sequence = Join(Range(8123, 8140), {});
  struct Case {
    const char* name;
    std::optional<std::vector<SocketOwner>> sockets;
    std::optional<int> port;
  };
  const Case cases[] = {
      {"another program holds 8123", std::vector<SocketOwner>{{"127.0.0.1", 8123, kListen, 1, 900},
                                                              {"127.0.0.1", 8124, kListen, 2, 4321}},
       8124},
      {"gRPC on every interface is no page", std::vector<SocketOwner>{{"0.0.0.0", 50051, kListen, 3, 4321},
                                                                      {"127.0.0.1", 8125, kListen, 4, 4321}},
       8125},
      {"a connection is no listener", std::vector<SocketOwner>{{"127.0.0.1", 8123, kEstablished, 5, 4321}},
       std::nullopt},
      {"not on loopback", std::vector<SocketOwner>{{"10.0.0.2", 8123, kListen, 6, 4321}}, std::nullopt},
      {"outside the sequence", std::vector<SocketOwner>{{"127.0.0.1", 9000, kListen, 7, 4321}}, std::nullopt},
      {"table unreadable", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    brenmoor::platform::FakeNetTables tables;
    tables.SetTable(brenmoor::platform::SocketTable::kTcp4, c.sockets);
    EXPECT_EQ(ServedPagePort(tables, 4321, sequence), c.port) << c.name;
  }
}

// The page has no port to take only when each port of its sequence is held
// by another process at an address its 127.0.0.1 clashes with.
TEST(HandRunTest, ThePortsAreAllTakenOnlyWhenOthersListenOnEachOfThem) {
  using brenmoor::platform::SocketOwner;
  using brenmoor::platform::SocketTable;
  constexpr std::uint32_t kListen = 10;
  const std::vector<int> sequence = {8123, 8124, 8125};
  struct Case {
    const char* name;
    std::vector<SocketOwner> tcp4;
    std::vector<SocketOwner> tcp6;
    bool taken;
  };
  const Case cases[] = {
      {"others on loopback and every interface",
       {{"127.0.0.1", 8123, kListen, 1, 900}, {"0.0.0.0", 8124, kListen, 2, 901}, {"127.0.0.1", 8125, kListen, 3, 0}},
       {},
       true},
      {"one of them on IPv6 every interface", {{"127.0.0.1", 8123, kListen, 1, 900}, {"127.0.0.1", 8124, kListen, 2, 900}},
       {{"::", 8125, kListen, 3, 902}},
       true},
      {"one port free", {{"127.0.0.1", 8123, kListen, 1, 900}, {"127.0.0.1", 8125, kListen, 3, 900}}, {}, false},
      {"one is the service's own", {{"127.0.0.1", 8123, kListen, 1, 900}, {"127.0.0.1", 8124, kListen, 2, 4321},
                                    {"127.0.0.1", 8125, kListen, 3, 900}},
       {},
       false},
      {"another address does not clash", {{"127.0.0.1", 8123, kListen, 1, 900}, {"10.0.0.2", 8124, kListen, 2, 900},
                                          {"127.0.0.1", 8125, kListen, 3, 900}},
       {{"::1", 8124, kListen, 4, 900}},
       false},
  };
  for (const auto& c : cases) {
    brenmoor::platform::FakeNetTables tables;
    tables.SetTable(SocketTable::kTcp4, c.tcp4);
    tables.SetTable(SocketTable::kTcp6, c.tcp6);
    EXPECT_EQ(PagePortsTakenByOthers(tables, 4321, sequence), c.taken) << c.name;
  }

  // Then there is nothing to wait for.
  const auto runtime = std::make_shared<FakeRuntime>(FakeRuntime::Waits::ReturnAtOnce);
  brenmoor::platform::FakeNetTables tables;
  tables.SetTable(SocketTable::kTcp4, cases[0].tcp4);
  const auto start = runtime->SteadyNow();
  EXPECT_EQ(WaitForServedPagePort(tables, *runtime, 4321, sequence, 30s), std::nullopt);
  EXPECT_EQ(runtime->SteadyNow(), start);
}

TEST(HandRunTest, WaitsForTheWebServerToListenAndGivesUpAtTheLimit) {
  using brenmoor::platform::SocketOwner;
  const auto runtime = std::make_shared<FakeRuntime>(FakeRuntime::Waits::ReturnAtOnce);
  brenmoor::platform::FakeNetTables tables;
  tables.SetTable(brenmoor::platform::SocketTable::kTcp4, std::vector<SocketOwner>{});
  const auto start = runtime->SteadyNow();
  EXPECT_EQ(WaitForServedPagePort(tables, *runtime, 4321, Range(8123, 8140), 30s), std::nullopt);
  EXPECT_EQ(runtime->SteadyNow() - start, 30s);

  // Listening from the start: found without a wait.
  tables.SetTable(brenmoor::platform::SocketTable::kTcp4, std::vector<SocketOwner>{{"127.0.0.1", 8124, 10, 2, 4321}});
  const auto again = runtime->SteadyNow();
  EXPECT_EQ(WaitForServedPagePort(tables, *runtime, 4321, Range(8123, 8140), 30s), 8124);
  EXPECT_EQ(runtime->SteadyNow(), again);
}

// The host's stop step of the engine says what it did: a stop during the
// start-up, before the engine was started, stopped and saved nothing, and
// must not say it did; a stop whose models could not be written (their
// folder is a file here, as a full disk refuses them) says which and why,
// as a warning, and never that they were saved.
TEST(ProductionPartsTest, TheEngineStopSaysWhetherTheEngineRanAndWhatItSaved) {
  TempDataFolder data;
  Logging::SetLogRoot(data.data_folder());
  Logging::SetFileLoggingEnabled(true);
  // Whatever level an earlier host of this process configured.
  Logging::SetGlobalLevel(static_cast<std::int32_t>(Logging::LogLevel::Info));
  Logging::ResetComponentLevels();
  // A database of the test's own, with its own writer.
  Database::DbWriteQueueOptions queue_options;
  queue_options.manager = Database::SQLiteManager::GetInstance();
  queue_options.start_delay = 0ms;
  Database::DbWriteQueue queue(queue_options);
  Database::DbOperationsHandlerOptions database_options;
  database_options.manager = Database::SQLiteManager::GetInstance();
  database_options.queue = &queue;
  Database::DbOperationsHandler database(database_options);
  ASSERT_TRUE(database.Initialize((data.data_folder() / "brenmoor.db").string()).success);
  ASSERT_TRUE(Database::DatabaseSchema::CreateAllTables());

  auto runtime = std::make_shared<FakeRuntime>();
  const auto models = data.data_folder() / "che_ai";
  CHE::CHEEngine::Options engine_options{runtime, models.string()};
  engine_options.database = &database;
  auto engine = std::make_shared<CHE::CHEEngine>(engine_options);
  // The parts use the process-wide engine; ctest runs each case in a process
  // of its own, where none has been handed out yet.
  ASSERT_TRUE(CHE::CHEEngine::SetInstance(engine));
  const auto parts = ProductionServiceHostParts();
  const auto log = data.data_folder() / "log" / "service_main.log";

  parts->StopHealthEngine(runtime->SteadyNow() + 10s, runtime->SteadyNow() + 10s);
  ASSERT_TRUE(WaitForMessage(log, "CHE was not running: nothing to stop, no models saved.", 10s)) << ReadFile(log);
  EXPECT_FALSE(ContainsInOrder(LogMessages(log), {"CHE stopped and models saved successfully."})) << ReadFile(log);
  EXPECT_TRUE(parts->HealthEngineSavedAll());

  ASSERT_TRUE(engine->Initialize(nullptr, &database));
  ASSERT_TRUE(engine->Start());
  parts->StopHealthEngine(runtime->SteadyNow() + 10s, runtime->SteadyNow() + 10s);
  ASSERT_TRUE(WaitForMessage(log, "CHE stopped and models saved successfully.", 10s)) << ReadFile(log);
  EXPECT_TRUE(parts->HealthEngineSavedAll());
  EXPECT_TRUE(std::filesystem::exists(models / "neural_network.dat"));

  std::filesystem::remove_all(models);
  WriteFile(models, "not a folder");
  ASSERT_TRUE(engine->Start());
  parts->StopHealthEngine(runtime->SteadyNow() + 10s, runtime->SteadyNow() + 10s);
  const std::string unsaved =
      "CHE stopped, but not everything it learned was saved: models (neural_network.dat: Not a directory). The files "
      "and rows saved before are kept.";
  ASSERT_TRUE(WaitForMessage(log, unsaved, 10s)) << ReadFile(log);
  EXPECT_FALSE(parts->HealthEngineSavedAll());
  // A warning, which the system log gets as well.
  const std::string text = ReadFile(log);
  const auto at = text.find(unsaved);
  ASSERT_NE(at, std::string::npos);
  const auto line_start = text.rfind('\n', at);
  const std::string line = text.substr(line_start == std::string::npos ? 0 : line_start + 1,
                                       at - (line_start == std::string::npos ? 0 : line_start + 1));
  EXPECT_NE(line.find("] [WARN] ["), std::string::npos) << line;
  EXPECT_TRUE(ContainsInOrder(LogMessages(log), {"Stopping CHE and saving neural models...",
                                                 "CHE was not running: nothing to stop, no models saved.",
                                                 "Stopping CHE and saving neural models...",
                                                 "CHE stopped and models saved successfully.",
                                                 "Stopping CHE and saving neural models...", unsaved}))
      << ReadFile(log);
  const auto messages = LogMessages(log);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "CHE stopped and models saved successfully."), 1);
  EXPECT_TRUE(runtime->AwaitAllThreadsEnded());
  database.Shutdown();
}

// The process-wide objects of the host can be made on their own (with their
// options), and the holder hands out one only: once given, never replaced.
TEST(ProcessInstancesTest, StandAloneObjectsAndOneProcessWideInstance) {
  UpdateManager updates;
  std::vector<std::string> seen;
  updates.Subscribe([&seen](const UpdateEvent& event) { seen.push_back(event.message); });
  updates.Publish({.message = "checking"});
  updates.SuppressEvents();
  updates.Publish({.message = "late", .progress = 1.0, .terminal = true});
  EXPECT_EQ(seen, (std::vector<std::string>{"checking"}));

  CHE::CHEEngine engine(CHE::CHEEngine::Options{std::make_shared<FakeRuntime>(), "/nonexistent/models"});
  EXPECT_TRUE(engine.Start());
  engine.Stop();

  UpdateManager& process_wide = UpdateManager::GetInstance();
  EXPECT_FALSE(UpdateManager::SetInstance(std::make_shared<UpdateManager>()));
  EXPECT_EQ(&UpdateManager::GetInstance(), &process_wide);
  CHE::CHEEngine::GetInstance();
  EXPECT_FALSE(CHE::CHEEngine::SetInstance(std::make_shared<CHE::CHEEngine>()));
}

// A stop that is already waiting when the service starts is handed over right
// after the running report, while the worker thread is only just starting:
// the stop must not be lost, and the worker must still run the whole
// shut-down and end, or the process would wait for it for ever.
TEST(ServiceManagerTest, StopWaitingAtStartStillShutsDownAndEndsTheWorker) {
  // Before any thread exists, so that every later thread inherits the block.
  brenmoor::platform::BlockStopSignals();
  ResetServiceHost();
  TempDataFolder data;
  WriteFile(data.data_folder() / "config" / "brenmoor.conf", "LOG_LEVEL=INFO\n");
  Logging::SetLogRoot(data.data_folder());
  // An earlier run may have left its configuration's logging settings.
  Logging::SetFileLoggingEnabled(true);
  Logging::SetGlobalLevel(static_cast<std::int32_t>(Logging::LogLevel::Info));
  ServiceHostOptions options;
  options.parts = std::make_shared<FakeParts>();
  options.grpc_address = "127.0.0.1:0";
  SetServiceHostOptions(options);
  ::setenv("BRENMOOR_SERVICE_NAME", "BrenmoorService", 1);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);  // waits, blocked, for the dispatcher

  ASSERT_EQ(ServiceManager::Run("BrenmoorService"), 0);
  ::unsetenv("BRENMOOR_SERVICE_NAME");

  const auto engine_log = data.data_folder() / "log" / "service_engine.log";
  if (!WaitForMessage(engine_log, "Worker thread stopped", std::chrono::seconds(120))) {
    // The worker is stuck for good; joining it would hang the test run.
    ADD_FAILURE() << ReadFile(engine_log);
    std::fflush(stdout);
    std::_Exit(1);
  }
  ServiceManager::WaitForWorkerThread();
  EXPECT_TRUE(ContainsInOrder(LogMessages(engine_log), {"SERVICE_CONTROL_STOP received", "Service stopped"}))
      << ReadFile(engine_log);
  EXPECT_TRUE(ContainsInOrder(LogMessages(data.data_folder() / "log" / "service_main.log"),
                              {"StopServices requested; beginning shutdown sequence...", "StopServices completed."}));
  ResetServiceHost();
}

// The service under the service manager, on a fake runtime whose clock moves
// only when the test moves it, with parts whose save of the models on the way
// out lasts until the test ends it.
class ServiceStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before any thread exists, so that every later thread inherits the block.
    brenmoor::platform::BlockStopSignals();
    ResetServiceHost();
    WriteFile(data_.data_folder() / "config" / "brenmoor.conf", "LOG_LEVEL=INFO\n");
    Logging::SetLogRoot(data_.data_folder());
    Logging::SetFileLoggingEnabled(true);
    Logging::SetGlobalLevel(static_cast<std::int32_t>(Logging::LogLevel::Info));
    parts_->on_stop_health_engine = [this](brenmoor::platform::SteadyTime) {
      std::unique_lock guard(lock_);
      saving_ = true;
      changed_.notify_all();
      changed_.wait(guard, [this] { return saved_; });
    };
    ServiceHostOptions options;
    options.runtime = runtime_;
    options.parts = parts_;
    options.grpc_address = "127.0.0.1:0";
    SetServiceHostOptions(options);
    ::setenv("BRENMOOR_SERVICE_NAME", "BrenmoorService", 1);
  }
  void TearDown() override {
    // Whatever failed, the service is stopped and the save ends, and the
    // service with it.
    if (service_.joinable() && !stop_sent_) SendStop();
    FinishSaving();
    if (service_.joinable()) service_.join();
    ::unsetenv("BRENMOOR_SERVICE_NAME");
    ServiceManager::WaitForWorkerThread();
    ResetServiceHost();
  }

  void StartService() {
    service_ = std::thread([this] { result_ = ServiceManager::Run("BrenmoorService"); });
  }
  // The service manager's stop, as it comes: a SIGTERM to the process.
  void SendStop() {
    stop_sent_ = true;
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  }

  // Waits, in real time and with the service's clock standing still, for
  // the worker to begin its save on the way out.
  void AwaitSaving() {
    std::unique_lock guard(lock_);
    if (changed_.wait_for(guard, 60s, [this] { return saving_; })) return;
    ADD_FAILURE() << "the worker did not begin its shut-down; waits on the clock: " << runtime_->BlockedWaits()
                  << "\n"
                  << ReadFile(engine_log());
    // The service is stuck for good; joining it would hang the test run.
    std::fflush(stdout);
    std::_Exit(1);
  }
  void FinishSaving() {
    {
      std::lock_guard guard(lock_);
      saved_ = true;
    }
    changed_.notify_all();
  }

  // A minute of the service's clock passes while the worker saves; each
  // time, the stop is still pending and the service waits on. Once the save
  // ends, the service stops, in that order.
  void ExpectStopPendingUntilSaved() {
    for (int step = 0; step < 12; ++step) {
      ASSERT_TRUE(runtime_->AwaitBlockedWaits(1)) << ReadFile(engine_log());
      runtime_->Advance(5s);
    }
    ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));
    EXPECT_FALSE(ContainsInOrder(LogMessages(engine_log()), {"Service stopped"})) << ReadFile(engine_log());
    FinishSaving();
    service_.join();
    EXPECT_EQ(result_, 0);
    ServiceManager::WaitForWorkerThread();
    EXPECT_TRUE(ContainsInOrder(LogMessages(engine_log()),
                                {"SERVICE_CONTROL_STOP received", "Worker thread stopped", "Service stopped"}))
        << ReadFile(engine_log());
  }

  std::filesystem::path engine_log() const { return data_.data_folder() / "log" / "service_engine.log"; }

  TempDataFolder data_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  std::shared_ptr<FakeParts> parts_ = std::make_shared<FakeParts>();
  std::thread service_;
  bool stop_sent_ = false;
  int result_ = -1;
  std::mutex lock_;
  std::condition_variable changed_;
  bool saving_ = false;  // under lock_
  bool saved_ = false;   // under lock_
};

// The worker saves the models on its way out, which may take longer than
// any fixed time: until it has finished, the service reports its stop as
// pending, and Stopped only after it, for a service manager that ends the
// process at Stopped would cut the save short.
TEST_F(ServiceStopTest, StopStaysPendingUntilTheWorkerHasFinished) {
  SendStop();  // waits, blocked, for the dispatcher
  StartService();
  AwaitSaving();
  ExpectStopPendingUntilSaved();
}

// A stop request ends the host's main loop before the service manager's stop
// has lowered the running flag (a part that fails requests one, and the
// service manager's own stop requests it first): the worker then waits for
// that stop, and its shut-down follows it without the clock moving.
TEST_F(ServiceStopTest, AStopRequestedBeforeTheServiceManagersStopShutsDownWhenItComes) {
  StartService();
  // Running: the host's main loop, its sensor watchdog and six workers wait.
  ASSERT_TRUE(runtime_->AwaitBlockedWaits(8)) << runtime_->BlockedWaits();
  RequestStop();
  // The main loop and the workers have ended; only the service's worker
  // waits, for the service manager.
  ASSERT_TRUE(WaitUntil([this] { return runtime_->BlockedWaits() == 1; })) << runtime_->BlockedWaits();
  SendStop();
  AwaitSaving();
  ExpectStopPendingUntilSaved();
}

}  // namespace
}  // namespace Brenmoor
