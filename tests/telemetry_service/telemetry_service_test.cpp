#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Bridge/browser/grpc-server/collector_timing.h"
#include "Bridge/browser/http-server/client_socket.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Core/che/che_engine.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Core/shared-utils/src/logging/stop_waits.h"
#include "tests/http_server/http_client.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"
#include "tests/telemetry_service/service_fixture.h"

namespace brenmoor::service {
namespace {

using namespace std::chrono_literals;
using testing::ServiceParts;

DriveRecord Drive(const std::string& name, int total, int used) {
  DriveRecord drive;
  drive.device_id = name;
  drive.total_gb = total;
  drive.used_gb = used;
  drive.free_gb = total - used;
  return drive;
}

// The fake runtime with a steady clock that reads `since_boot` past its
// epoch at first, as a machine's does moments after it booted.
class JustBootedRuntime final : public platform::Runtime {
 public:
  JustBootedRuntime(std::shared_ptr<platform::FakeRuntime> fake, std::chrono::nanoseconds since_boot)
      : fake_(std::move(fake)), shift_(since_boot - fake_->SteadyNow().time_since_epoch()) {}

  platform::SteadyTime SteadyNow() const override {
    return fake_->SteadyNow() + std::chrono::duration_cast<platform::SteadyTime::duration>(shift_);
  }
  platform::SystemTime SystemNow() const override { return fake_->SystemNow(); }
  bool WaitFor(std::chrono::nanoseconds duration, const platform::StopSignal& stop) override {
    return fake_->WaitFor(duration, stop);
  }
  platform::RuntimeThread StartThread(std::string name, std::function<void()> body) override {
    return fake_->StartThread(std::move(name), std::move(body));
  }

 private:
  std::shared_ptr<platform::FakeRuntime> fake_;
  std::chrono::nanoseconds shift_;
};

// The threads of this process now: id and the name the system shows.
std::map<std::string, std::string> ThreadsOfThisProcess() {
  std::map<std::string, std::string> threads;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    threads[task.path().filename().string()] = name;
  }
  return threads;
}

class TelemetryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = parts_.MakeService();
    source().SetCpu([] {
      hardware::CpuInfo cpu;
      cpu.name = "Test CPU";
      cpu.cores = 8;
      cpu.core_usages = {10, 20};
      return cpu;
    }());
    source().SetGpu([] {
      hardware::GpuInfo gpu;
      gpu.name = "Test GPU";
      return gpu;
    }());
    hardware::MemoryInfo memory;
    memory.total_mb = 16384;
    source().SetMemory(memory);
    hardware::NetworkInfo adapter;
    adapter.adapter_name = "eth0";
    source().SetAdapters({adapter});
  }

  FakeHardwareSource& source() { return *parts_.source; }
  platform::FakeRuntime& runtime() { return *parts_.fake; }

  ServiceParts parts_;
  std::unique_ptr<HardwareMonitorServiceImpl> service_;
};

// Cycle timing -------------------------------------------------------------

TEST(CollectorTimingTest, PollIntervalIsClamped) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {50, 100}, {100, 100}, {1000, 1000}, {60000, 60000}, {70000, 60000}, {4'000'000'000u, 60000}};
  for (const auto& [configured, used] : cases) EXPECT_EQ(ClampPollInterval(configured), used) << configured;
}

TEST(CollectorTimingTest, PauseAimsAtIntervalLessFiftyAndNeverBelowHundred) {
  struct Case {
    std::uint32_t interval;
    long long collection_ms;
    long long sleep_ms;
    long long target_ms;
    bool overran;
  };
  const Case cases[] = {
      {100, 0, 100, 100, false},      {60000, 0, 59950, 59950, false}, {1000, 300, 650, 950, false},
      {1000, 1200, 100, 950, true},   {1000, 900, 100, 950, false},    {1000, 950, 100, 950, false},
  };
  for (const auto& c : cases) {
    const auto pause = ComputeCollectorPause(c.interval, std::chrono::milliseconds(c.collection_ms));
    EXPECT_EQ(pause.sleep.count(), c.sleep_ms) << c.interval << "/" << c.collection_ms;
    EXPECT_EQ(pause.target.count(), c.target_ms);
    EXPECT_EQ(pause.overran, c.overran);
  }
}

TEST(CollectorTimingTest, StreamIntervalIsAskedOrConfiguredWithAFloor) {
  struct Case {
    std::uint32_t requested_ms;
    std::uint32_t configured_ms;
    long long used_ms;
  };
  const Case cases[] = {
      {10, 1000, 100}, {1, 1000, 100},     {99, 1000, 100},       {100, 1000, 100},
      {101, 20, 101},  {5000, 1000, 5000}, {600'000, 0, 600'000}, {0, 1000, 1000},
      {0, 20, 100},    {0, 0, 100},        {0, 90'000, 90'000},  // configured: unclamped above
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StreamInterval(c.requested_ms, c.configured_ms).count(), c.used_ms)
        << c.requested_ms << "/" << c.configured_ms;
  }
}

// Caches and getters ---------------------------------------------------------

TEST_F(TelemetryServiceTest, NetworkCacheIsRebuiltOnlyAfterItsLimit) {
  service_->GetCachedNetworkTelemetry();
  runtime().Advance(500ms);
  service_->GetCachedNetworkTelemetry();
  EXPECT_EQ(source().network_reads(), 1);
  runtime().Advance(500ms);  // 1 s after the first build
  const auto snapshot = service_->GetCachedNetworkTelemetry();
  EXPECT_EQ(source().network_reads(), 2);
  EXPECT_EQ(snapshot.network_adapters_size(), 1);
  EXPECT_FALSE(snapshot.has_timestamp());
}

TEST_F(TelemetryServiceTest, BackgroundProcessRefreshServesTheProcessCache) {
  service_->TriggerProcessUpdate();
  service_->WaitForBackgroundUpdates();
  EXPECT_EQ(source().process_updates(), 1);
  runtime().Advance(1s);
  service_->GetCachedProcessTelemetry();
  EXPECT_EQ(source().process_updates(), 1);
  runtime().Advance(600ms);
  service_->GetCachedProcessTelemetry();
  EXPECT_EQ(source().process_updates(), 2);
}

TEST_F(TelemetryServiceTest, BackgroundProcessRefreshesShareOneThreadThatShutdownEnds) {
  // One after the other: a trigger while a refresh runs starts none.
  for (int i = 0; i < 5; ++i) {
    service_->TriggerProcessUpdate();
    service_->WaitForBackgroundUpdates();
  }
  EXPECT_EQ(source().process_updates(), 5);
  EXPECT_EQ(runtime().StartedThreads(), std::vector<std::string>{"tel-proc-cache"});
  service_->Shutdown();
  EXPECT_TRUE(runtime().AwaitAllThreadsEnded());
  service_->TriggerProcessUpdate();
  service_->WaitForBackgroundUpdates();
  EXPECT_EQ(source().process_updates(), 6);
}

TEST_F(TelemetryServiceTest, DriveListIsReadAgainAfterTwentySecondsOrAReset) {
  source().SetDrives({Drive("C:", 500, 100)});
  service_->GetCachedDiskInfo();
  runtime().Advance(19s);
  service_->GetCachedDiskInfo();
  EXPECT_EQ(source().disk_reads(), 1);
  runtime().Advance(2s);
  service_->GetCachedDiskInfo();
  EXPECT_EQ(source().disk_reads(), 2);

  service_->RefreshDiskDataWithReset();
  EXPECT_EQ(source().disk_resets(), 1);
  const auto telemetry = service_->GetCurrentTelemetry();
  EXPECT_EQ(source().disk_reads(), 3);
  EXPECT_EQ(telemetry.storage_devices_size(), 1);
}

TEST_F(TelemetryServiceTest, EmptyDriveListIsReadOnEveryCall) {
  service_->GetCachedDiskInfo();
  service_->GetCachedDiskInfo();
  EXPECT_EQ(source().disk_reads(), 2);
}

TEST_F(TelemetryServiceTest, InProcessViewSwitchStartsTheViewsRefresh) {
  struct Case {
    const char* view;
    const char* active;
    int disk_refreshes;
    int board_refreshes;
  };
  const Case cases[] = {
      {"disk", "disk", 1, 0},
      {"motherboard", "motherboard", 0, 1},
      {"dashboard", "dashboard", 1, 0},
      {"Disk", "dashboard", 0, 0},  // unknown names select the dashboard, nothing more
      {"cpu", "cpu", 0, 0},
  };
  for (const auto& c : cases) {
    const int disks_before = source().disk_reads();
    const int boards_before = source().motherboard_reads();
    service_->SetActiveView(c.view);
    service_->WaitForBackgroundUpdates();
    EXPECT_EQ(service_->GetActiveViewName(), c.active) << c.view;
    EXPECT_EQ(source().disk_reads() - disks_before, c.disk_refreshes) << c.view;
    EXPECT_EQ(source().motherboard_reads() - boards_before, c.board_refreshes) << c.view;
  }
}

TEST_F(TelemetryServiceTest, ConcurrentTriggersEachRunTheirOwnRefreshOneAtATime) {
  // The web server, the rpc threads and the collector trigger the same slots
  // at once; every trigger's task must run, one after the other.
  constexpr int kPerThread = 10;
  source().HoldBoardReads();
  auto trigger = [this] {
    for (int i = 0; i < kPerThread; ++i) {
      service_->TriggerDiskUpdate();
      service_->TriggerMotherboardUpdate();
    }
  };
  std::thread first(trigger);
  std::thread second(trigger);
  // Let both threads pile up behind the held board read.
  while (source().motherboard_reads() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);
  source().ReleaseBoardReads();
  first.join();
  second.join();
  service_->WaitForBackgroundUpdates();
  EXPECT_EQ(source().disk_reads(), 2 * kPerThread);  // the drive list is empty, so each task reads it
  EXPECT_EQ(source().motherboard_reads(), 2 * kPerThread);
  EXPECT_EQ(source().most_concurrent_board_reads(), 1);
}

TEST_F(TelemetryServiceTest, FailedDiskRefreshKeepsThePreviousDiskSnapshot) {
  source().SetDrives({Drive("C:", 500, 100)});
  service_->TriggerDiskUpdate();
  service_->WaitForBackgroundUpdates();
  ASSERT_EQ(service_->CachedDiskSnapshot().storage_devices_size(), 1);

  runtime().Advance(30s);  // the drive list is due again
  source().ThrowFrom("disks", "drive read failed");
  service_->TriggerDiskUpdate();
  service_->WaitForBackgroundUpdates();
  EXPECT_EQ(service_->CachedDiskSnapshot().storage_devices_size(), 1);
}

TEST_F(TelemetryServiceTest, SensorsBeforeTheFirstCycleAreAMinimalSnapshot) {
  const auto minimal = service_->GetCurrentSensors();
  EXPECT_TRUE(minimal.has_timestamp());
  EXPECT_TRUE(minimal.has_cpu());
  EXPECT_TRUE(minimal.has_ram());
  EXPECT_EQ(minimal.gpus_size(), 0);
  EXPECT_EQ(minimal.network_adapters_size(), 0);
}

TEST_F(TelemetryServiceTest, NetworkJsonWithoutAdaptersIsAnEmptyListNotAnError) {
  source().SetAdapters({});
  const std::string json = service_->GetNetworkTelemetryJson();
  EXPECT_NE(json.find("\"networkAdapters\":[]"), std::string::npos) << json;
  EXPECT_EQ(json.find("error"), std::string::npos);
  EXPECT_EQ(json.find("Windows Network APIs"), std::string::npos);
}

// Every polled request collects afresh; the timing line of that
// collection, with the local time in front, is written at Debug only.
TEST_F(TelemetryServiceTest, FreshCollectionWritesItsTimingLineAtDebugOnly) {
  brenmoor::testing::TempFolder logs;
  Brenmoor::Logging::SetLogRoot(logs.path());
  constexpr auto kGrpcServer = static_cast<std::int32_t>(Brenmoor::Logging::LogComponent::GrpcServer);
  const auto timing_lines = [&] {
    const std::filesystem::path file = logs.path() / "log" / "grpc_server.log";
    if (!std::filesystem::exists(file)) return 0;
    std::istringstream in(brenmoor::testing::ReadFile(file));
    int count = 0;
    for (std::string line; std::getline(in, line);) {
      count += line.find("Service updates: processes=") != std::string::npos;
    }
    return count;
  };
  service_->CollectCurrentTelemetry();
  EXPECT_EQ(timing_lines(), 0);
  Brenmoor::Logging::SetComponentLevel(kGrpcServer, 1);
  service_->CollectCurrentTelemetry();
  Brenmoor::Logging::SetComponentLevel(kGrpcServer, std::nullopt);
  EXPECT_EQ(timing_lines(), 1);
}

TEST_F(TelemetryServiceTest, FullSnapshotSurvivesAFailingPart) {
  source().ThrowFrom("gpu");
  const auto snapshot = service_->CollectCurrentTelemetry();
  EXPECT_EQ(snapshot.timestamp().nanos(), 0);
  EXPECT_GT(snapshot.timestamp().seconds(), 0);
  EXPECT_EQ(snapshot.gpus_size(), 0);
  EXPECT_TRUE(snapshot.has_cpu());
  EXPECT_TRUE(snapshot.has_ram());
  EXPECT_TRUE(snapshot.has_motherboard());
  EXPECT_EQ(snapshot.network_adapters_size(), 1);
}

// Collector cycles -----------------------------------------------------------

TEST_F(TelemetryServiceTest, FirstCycleShowsOnlyCpuMemoryAndGpu) {
  auto state = service_->StartCollectorState();
  service_->RunCollectorCycle(state);
  const auto latest = service_->GetCurrentSensors();
  EXPECT_TRUE(latest.has_cpu());
  EXPECT_TRUE(latest.has_ram());
  EXPECT_EQ(latest.gpus_size(), 1);
  EXPECT_EQ(latest.network_adapters_size(), 0);
  EXPECT_FALSE(latest.has_motherboard());
  EXPECT_EQ(latest.top_processes_size(), 0);
  EXPECT_EQ(source().sensor_cycles(), 1);
}

TEST_F(TelemetryServiceTest, YoungDiskCacheServesOtherViewsWithoutADiskTask) {
  source().SetDrives({Drive("C:", 500, 100)});
  service_->TriggerDiskUpdate();
  service_->WaitForBackgroundUpdates();
  service_->SetActiveView("cpu");
  auto state = service_->StartCollectorState();
  state.first = false;
  const int reads = source().disk_reads();
  runtime().Advance(30s);
  service_->RunCollectorCycle(state);
  const auto latest = service_->GetCurrentSensors();
  EXPECT_EQ(source().disk_reads(), reads);
  EXPECT_EQ(latest.storage_devices_size(), 1);
  EXPECT_EQ(latest.data_sources().count("storage_total_gb"), 0u);  // the cache lends devices only
  EXPECT_TRUE(latest.has_motherboard());
  EXPECT_EQ(latest.network_adapters_size(), 1);
}

TEST_F(TelemetryServiceTest, StaleDiskCacheStartsADiskTaskOnAnyView) {
  source().SetDrives({Drive("C:", 500, 100)});
  service_->TriggerDiskUpdate();
  service_->WaitForBackgroundUpdates();
  service_->SetActiveView("gpu");
  auto state = service_->StartCollectorState();
  state.first = false;
  runtime().Advance(61s);
  service_->RunCollectorCycle(state);
  const auto latest = service_->GetCurrentSensors();
  ASSERT_EQ(latest.storage_devices_size(), 1);
  EXPECT_EQ(latest.data_sources().at("storage_disk_count"), "1");
}

TEST_F(TelemetryServiceTest, UnfilledDiskCacheIsStaleAlsoJustAfterBoot) {
  // The steady clock is 10 s past its epoch, and no disk refresh has filled
  // the cache: the collector must still fetch the drives on the cpu view.
  parts_.runtime = std::make_shared<JustBootedRuntime>(parts_.fake, 10s);
  service_ = parts_.MakeService();
  source().SetDrives({Drive("C:", 500, 100)});
  service_->SetActiveView("cpu");
  auto state = service_->StartCollectorState();
  state.first = false;
  service_->RunCollectorCycle(state);
  EXPECT_EQ(source().disk_reads(), 1);
  EXPECT_EQ(service_->GetCurrentSensors().storage_devices_size(), 1);
}

TEST_F(TelemetryServiceTest, UnfilledPartialCacheIsBuiltAlsoJustAfterBoot) {
  // 0.5 s past the steady epoch: an unfilled slot must not pass for a fresh
  // one under the network cache's 0.95 s limit.
  parts_.runtime = std::make_shared<JustBootedRuntime>(parts_.fake, 500ms);
  service_ = parts_.MakeService();
  hardware::NetworkInfo adapter;
  adapter.adapter_name = "eth0";
  source().SetAdapters({adapter});
  const auto snapshot = service_->GetCachedNetworkTelemetry();
  EXPECT_EQ(source().network_reads(), 1);
  EXPECT_EQ(snapshot.network_adapters_size(), 1);
}

TEST_F(TelemetryServiceTest, SlowDiskTaskIsMergedByALaterCycle) {
  parts_.disk_task_wait = 0ms;
  service_ = parts_.MakeService();
  source().SetDrives({Drive("C:", 500, 100)});
  auto state = service_->StartCollectorState();
  state.first = false;  // dashboard view: a disk task every cycle

  source().HoldDiskReads();
  service_->RunCollectorCycle(state);
  EXPECT_EQ(service_->GetCurrentSensors().storage_devices_size(), 0);
  ASSERT_TRUE(state.pending_disk.Valid());

  source().ReleaseDiskReads();
  state.pending_disk.Wait();
  runtime().Advance(1s);
  service_->RunCollectorCycle(state);
  const auto latest = service_->GetCurrentSensors();
  ASSERT_EQ(latest.storage_devices_size(), 1);  // once, although this cycle's task may have finished too
  EXPECT_EQ(latest.data_sources().at("storage_capacity_individual"), "500 GB");
  state.pending_disk.Wait();
}

TEST_F(TelemetryServiceTest, DiskPartsOfEveryCycleShareOneLastingThread) {
  source().SetDrives({Drive("C:", 500, 100)});
  auto state = service_->StartCollectorState();
  state.first = false;  // dashboard view: a disk task every cycle
  for (int cycle = 0; cycle < 5; ++cycle) {
    service_->RunCollectorCycle(state);
    EXPECT_EQ(service_->GetCurrentSensors().storage_devices_size(), 1) << "cycle " << cycle;
    runtime().Advance(1s);
  }
  const auto started = runtime().StartedThreads();
  EXPECT_EQ(std::count(started.begin(), started.end(), "tel-cycle-disk"), 1);
}

TEST_F(TelemetryServiceTest, ProcessRefreshRunsEveryProcessInterval) {
  parts_.ChangeConfig([](auto& config) {
    config.hardwarePollMs = 1000;
    config.processPollMs = 2000;
  });
  auto state = service_->StartCollectorState();
  service_->RunCollectorCycle(state);
  runtime().Advance(1s);
  service_->RunCollectorCycle(state);
  service_->WaitForBackgroundUpdates();
  EXPECT_EQ(source().process_updates(), 0);
  runtime().Advance(1s);
  service_->RunCollectorCycle(state);
  service_->WaitForBackgroundUpdates();
  EXPECT_EQ(source().process_updates(), 1);
}

TEST_F(TelemetryServiceTest, CycleWithAFailingSourcePublishesNothing) {
  source().ThrowFrom("cpu");
  auto state = service_->StartCollectorState();
  EXPECT_THROW(service_->RunCollectorCycle(state), std::runtime_error);
  source().ThrowFrom("");
  service_->RunCollectorCycle(state);
  EXPECT_EQ(service_->GetCurrentSensors().gpus_size(), 1);
}

TEST_F(TelemetryServiceTest, CollectorFeedsOnlyTheHealthEngineItIsGiven) {
  struct Case {
    Brenmoor::CHE::CHEEngine* engine;
    int batches;
  };
  const Case cases[] = {{nullptr, 0}, {&Brenmoor::CHE::CHEEngine::GetInstance(), 1}};
  for (const auto& c : cases) {
    parts_.health_engine = c.engine;
    service_ = parts_.MakeService();
    auto state = service_->StartCollectorState();
    service_->RunCollectorCycle(state);
    runtime().Advance(1s);  // one poll interval: the second cycle feeds
    service_->RunCollectorCycle(state);
    EXPECT_EQ(service_->health_engine_batches_sent(), c.batches) << (c.engine ? "engine" : "none");
    service_->SendTelemetryToCHE(service_->GetCurrentSensors());
    EXPECT_EQ(service_->health_engine_batches_sent(), 2 * c.batches);
  }
}

// The collector aims at a cycle every interval less 50 ms; every such cycle
// after the first feeds the engine, so it gets one batch per poll interval,
// and a second collection within half an interval does not feed it twice.
TEST_F(TelemetryServiceTest, EveryCollectorCycleFeedsTheHealthEngine) {
  parts_.health_engine = &Brenmoor::CHE::CHEEngine::GetInstance();
  service_ = parts_.MakeService();
  auto state = service_->StartCollectorState();
  constexpr int kCycles = 20;
  for (int i = 0; i < kCycles; ++i) {
    service_->RunCollectorCycle(state);
    runtime().Advance(ComputeCollectorPause(1000, 0ms).target);  // 950 ms
  }
  EXPECT_EQ(service_->health_engine_batches_sent(), kCycles - 1);
  service_->RunCollectorCycle(state);
  EXPECT_EQ(service_->health_engine_batches_sent(), kCycles);
  runtime().Advance(400ms);
  service_->RunCollectorCycle(state);
  EXPECT_EQ(service_->health_engine_batches_sent(), kCycles);
}

TEST_F(TelemetryServiceTest, InventoryIsStoredAtTheFirstCheckThatSeesTheGpu) {
  auto state = service_->StartCollectorState();
  parts_.database->Answer("machine_identity", "machine-1");
  service_->RunCollectorCycle(state);
  runtime().Advance(30s);
  service_->RunCollectorCycle(state);
  EXPECT_TRUE(parts_.database->statements().empty());
  runtime().Advance(31s);
  service_->RunCollectorCycle(state);
  EXPECT_FALSE(parts_.database->statements().empty());
  const auto count = parts_.database->statements().size();
  runtime().Advance(61s);
  service_->RunCollectorCycle(state);
  EXPECT_EQ(parts_.database->statements().size(), count);  // once per run
}

TEST_F(TelemetryServiceTest, InventoryWithoutGpuIsStoredAtTheThirdAttempt) {
  source().SetGpu([] {
    hardware::GpuInfo gpu;
    gpu.name = "GPU Not Detected";
    return gpu;
  }());
  parts_.database->Answer("machine_identity", "machine-1");
  auto state = service_->StartCollectorState();
  service_->RunCollectorCycle(state);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_TRUE(parts_.database->statements().empty()) << attempt;
    runtime().Advance(60s);
    service_->RunCollectorCycle(state);
  }
  EXPECT_FALSE(parts_.database->statements().empty());
}

// A check that finds no machine identity yet stores nothing; it must not
// count as done, or the inventory of a first start is never stored.
TEST_F(TelemetryServiceTest, InventoryIsStoredOnceTheIdentityRowLandsLate) {
  auto state = service_->StartCollectorState();
  service_->RunCollectorCycle(state);
  runtime().Advance(61s);
  service_->RunCollectorCycle(state);
  EXPECT_TRUE(parts_.database->statements().empty());

  parts_.database->Answer("machine_identity", "machine-1");
  runtime().Advance(61s);
  service_->RunCollectorCycle(state);
  const auto statements = parts_.database->statements();
  ASSERT_FALSE(statements.empty());
  EXPECT_NE(statements.front().sql.find("INSERT INTO hardware_inventory_snapshots"), std::string::npos);
  EXPECT_EQ(std::get<std::string>(statements.front().values[1]), "machine-1");
}

// The disk is full when the inventory is stored: nothing is committed, so
// the inventory is not taken as stored and the next check writes it.
TEST_F(TelemetryServiceTest, InventoryThatWasNotCommittedIsStoredAtTheNextCheck) {
  parts_.database->Answer("machine_identity", "machine-1");
  parts_.database->SetCommitFails(true);
  auto state = service_->StartCollectorState();
  service_->RunCollectorCycle(state);
  runtime().Advance(61s);
  service_->RunCollectorCycle(state);
  EXPECT_EQ(parts_.database->commits_tried(), 1);
  EXPECT_TRUE(parts_.database->statements().empty());

  parts_.database->SetCommitFails(false);
  runtime().Advance(61s);
  service_->RunCollectorCycle(state);
  EXPECT_EQ(parts_.database->commits_tried(), 2);
  const auto statements = parts_.database->statements();
  ASSERT_EQ(statements.size(), 5u);  // snapshot, CPU, memory, GPU, OS
  EXPECT_NE(statements.front().sql.find("INSERT INTO hardware_inventory_snapshots"), std::string::npos);

  runtime().Advance(61s);
  service_->RunCollectorCycle(state);
  EXPECT_EQ(parts_.database->commits_tried(), 2);  // stored once, not again
}

TEST_F(TelemetryServiceTest, InventoryWaitsForTheDatabase) {
  parts_.database->SetInitialized(false);
  parts_.database->Answer("machine_identity", "machine-1");
  auto state = service_->StartCollectorState();
  service_->RunCollectorCycle(state);
  runtime().Advance(61s);
  service_->RunCollectorCycle(state);
  EXPECT_TRUE(parts_.database->statements().empty());
  parts_.database->SetInitialized(true);
  runtime().Advance(1s);
  service_->RunCollectorCycle(state);
  EXPECT_FALSE(parts_.database->statements().empty());
}

TEST_F(TelemetryServiceTest, InventoryStoreReadsTheDrivesOnlyUnderTheDriveListLock) {
  // A disk task holds the drive read; the store must wait for it instead of
  // reading the drives at the same time.
  parts_.database->Answer("machine_identity", "machine-1");
  source().SetDrives({Drive("C:", 500, 100)});
  source().HoldDiskReads();
  auto disk_task = std::async(std::launch::async, [this] { return service_->GetCachedDiskInfo(); });
  while (source().disk_reads() == 0) std::this_thread::yield();
  auto store = std::async(std::launch::async, [this] { service_->StoreInventoryToDatabase(); });
  // Give the store every chance to reach the drives while the read is held.
  store.wait_for(100ms);
  source().ReleaseDiskReads();
  disk_task.get();
  store.get();
  EXPECT_EQ(source().disk_reads(), 2);
  EXPECT_EQ(source().most_concurrent_disk_reads(), 1);
}

// Collector thread ----------------------------------------------------------

TEST_F(TelemetryServiceTest, ShutdownEndsTheCollectorsLongPause) {
  parts_.ChangeConfig([](auto& config) { config.hardwarePollMs = 60000; });
  service_ = parts_.MakeService();
  ASSERT_TRUE(service_->Initialize());
  EXPECT_TRUE(service_->IsRunning());
  // The first cycle publishes the GPU; then the collector pauses ~60 s.
  ASSERT_TRUE(runtime().AwaitBlockedWaits(1));
  EXPECT_EQ(service_->GetCurrentSensors().gpus_size(), 1);
  auto stopped = std::async(std::launch::async, [this] { service_->Shutdown(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(service_->IsRunning());
  service_->Shutdown();  // harmless again
}

// A process scan under way when the stop comes is told to end at its next
// process: the shut-down does not wait for the whole scan.
TEST_F(TelemetryServiceTest, ShutdownCutsAProcessScanInProgressShort) {
  source().SetLongProcessScans(true);
  service_->TriggerProcessUpdate();
  ASSERT_TRUE(brenmoor::testing::Eventually([&] { return source().process_updates_running() == 1; }));
  auto stopped = std::async(std::launch::async, [this] { service_->Shutdown(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(source().process_updates_running(), 0);
  EXPECT_EQ(source().process_updates(), 1);
}

// A process list asked while another request's scan is under way answers
// at once from the views of the last scan, without a scan of its own.
TEST_F(TelemetryServiceTest, ProcessListDoesNotQueueBehindAnotherRequestsScan) {
  hardware::ProcessInfo editor;
  editor.pid = 4242;
  editor.name = "editor";
  source().SetProcesses(0, {editor});
  source().SetLongProcessScans(true);
  auto first = std::async(std::launch::async, [this] { service_->GetCachedProcessTelemetry(); });
  ASSERT_TRUE(brenmoor::testing::Eventually([&] { return source().process_updates_running() == 1; }));

  brenmoor::GetCpuProcessesRequest request;
  brenmoor::GetCpuProcessesResponse response;
  const grpc::Status status = service_->GetCpuProcesses(nullptr, &request, &response);
  EXPECT_EQ(source().process_updates_running(), 1);  // answered while the scan still runs
  EXPECT_EQ(source().process_updates(), 1);
  EXPECT_TRUE(status.ok());
  ASSERT_EQ(response.processes_size(), 1);
  EXPECT_EQ(response.processes(0).pid(), 4242u);
  EXPECT_EQ(response.processes(0).name(), "editor");

  source().SetProcessUpdatesStopped(true);
  first.get();
  EXPECT_EQ(source().process_updates_running(), 0);
}

hardware::ProcessInfo Process(std::uint32_t pid, const std::string& name) {
  hardware::ProcessInfo process;
  process.pid = pid;
  process.name = name;
  return process;
}

std::uint64_t Milliseconds(platform::SystemTime time) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

brenmoor::GetMemoryProcessesResponse MemoryList(HardwareMonitorServiceImpl& service) {
  brenmoor::GetMemoryProcessesRequest request;
  brenmoor::GetMemoryProcessesResponse response;
  EXPECT_TRUE(service.GetMemoryProcesses(nullptr, &request, &response).ok());
  return response;
}

std::vector<std::uint32_t> Pids(const brenmoor::GetMemoryProcessesResponse& response) {
  std::vector<std::uint32_t> pids;
  for (const auto& process : response.processes()) pids.push_back(process.pid());
  return pids;
}

// A scan of a few thousand processes may take a minute on a busy machine. A
// request waits for the scan it started 3 s at most, then answers from the
// last finished scan, dated from when that scan began; the scan goes on,
// and what it found serves the requests after it. Neither another request
// nor the collector's trigger waits for it meanwhile, or scans again.
TEST_F(TelemetryServiceTest, ProcessListOutlastedByItsScanAnswersAtTheBoundFromTheLastFinishedScan) {
  source().ShowProcessesThroughRefreshes();
  source().SetProcesses(2, {Process(10, "editor")});
  const std::uint64_t first_scan_ms = Milliseconds(runtime().SystemNow());
  service_->TriggerProcessUpdate();
  service_->WaitForBackgroundUpdates();

  runtime().Advance(2s);
  const std::uint64_t second_scan_ms = first_scan_ms + 2000;
  source().SetProcesses(2, {Process(10, "editor"), Process(20, "newcomer")});
  source().HoldProcessUpdates();
  auto asked = std::async(std::launch::async, [this] { return MemoryList(*service_); });
  ASSERT_TRUE(runtime().AwaitBlockedWaits(1));  // the request waits for its scan
  ASSERT_TRUE(brenmoor::testing::Eventually([&] { return source().process_updates_running() == 1; }));

  const auto meanwhile = MemoryList(*service_);
  EXPECT_EQ(Pids(meanwhile), std::vector<std::uint32_t>{10});
  EXPECT_EQ(meanwhile.timestamp_ms(), first_scan_ms);
  service_->TriggerProcessUpdate();
  EXPECT_EQ(source().process_updates(), 2);

  runtime().Advance(2999ms);
  EXPECT_EQ(runtime().BlockedWaits(), 1);  // not before the bound
  runtime().Advance(1ms);
  const auto answered = asked.get();
  EXPECT_EQ(Pids(answered), std::vector<std::uint32_t>{10});
  EXPECT_EQ(answered.timestamp_ms(), first_scan_ms);
  EXPECT_EQ(source().process_updates_running(), 1);  // the scan goes on

  source().ReleaseProcessUpdates();
  service_->WaitForBackgroundUpdates();
  // Begun 3 s ago, the finished scan is due again: the next request starts
  // another, and answers from the finished one while that one runs.
  source().HoldProcessUpdates();
  auto next = std::async(std::launch::async, [this] { return MemoryList(*service_); });
  ASSERT_TRUE(runtime().AwaitBlockedWaits(1));
  ASSERT_TRUE(brenmoor::testing::Eventually([&] { return source().process_updates_running() == 1; }));
  runtime().Advance(3s);
  const auto later = next.get();
  EXPECT_EQ(Pids(later), (std::vector<std::uint32_t>{10, 20}));
  EXPECT_EQ(later.timestamp_ms(), second_scan_ms);
  EXPECT_EQ(source().process_updates(), 3);
  source().ReleaseProcessUpdates();
}

// A process started while a scan runs is not in that scan's list, which is
// as old as the moment the scan began; the list is due again 1.5 s after
// that moment however long the scan took, and the next scan shows the
// newcomer.
TEST_F(TelemetryServiceTest, ProcessStartedDuringAScanShowsInTheNextScansList) {
  source().ShowProcessesThroughRefreshes();
  source().SetProcesses(2, {Process(10, "editor")});
  const std::uint64_t first_scan_ms = Milliseconds(runtime().SystemNow());
  source().HoldProcessUpdates();
  auto asked = std::async(std::launch::async, [this] { return MemoryList(*service_); });
  ASSERT_TRUE(brenmoor::testing::Eventually([&] { return source().process_updates_running() == 1; }));
  source().SetProcesses(2, {Process(10, "editor"), Process(20, "newcomer")});
  runtime().Advance(1s);
  source().ReleaseProcessUpdates();
  const auto first = asked.get();
  EXPECT_EQ(Pids(first), std::vector<std::uint32_t>{10});
  EXPECT_EQ(first.timestamp_ms(), first_scan_ms);

  runtime().Advance(600ms);  // 1.6 s after the scan began, 0.6 s after it ended
  const auto second = MemoryList(*service_);
  EXPECT_EQ(Pids(second), (std::vector<std::uint32_t>{10, 20}));
  EXPECT_EQ(second.timestamp_ms(), first_scan_ms + 1600);
  EXPECT_EQ(source().process_updates(), 2);
}

// The stop comes while a request waits for its scan, and the scan is stuck
// in one process: the request answers at once from what it has, and the
// shut-down waits for the scan's thread, saying so, so that nothing scans
// the machine once the service has stopped.
TEST_F(TelemetryServiceTest, ShutdownDuringARequestsScanAnswersTheRequestAndEndsTheScansThread) {
  source().SetProcesses(2, {Process(10, "editor")});
  source().HoldProcessUpdates();
  auto asked = std::async(std::launch::async, [this] { return MemoryList(*service_); });
  ASSERT_TRUE(runtime().AwaitBlockedWaits(1));
  ASSERT_TRUE(brenmoor::testing::Eventually([&] { return source().process_updates_running() == 1; }));
  auto stopped = std::async(std::launch::async, [this] { service_->Shutdown(); });
  const auto answered = asked.get();  // the clock has not moved
  EXPECT_EQ(Pids(answered), std::vector<std::uint32_t>{10});
  EXPECT_TRUE(brenmoor::testing::Eventually([&] {
    return Brenmoor::Logging::DescribeStopWaits(runtime()).find("the process refresh thread") != std::string::npos;
  }));
  EXPECT_EQ(source().process_updates_running(), 1);
  source().ReleaseProcessUpdates();
  stopped.get();
  EXPECT_EQ(source().process_updates_running(), 0);
  EXPECT_TRUE(runtime().AwaitAllThreadsEnded());
}

TEST_F(TelemetryServiceTest, EveryThreadOfTheServiceComesFromItsRuntime) {
  const auto before = ThreadsOfThisProcess();
  ASSERT_TRUE(service_->Initialize());
  ASSERT_TRUE(runtime().AwaitBlockedWaits(1));  // the collector pauses after its first cycle
  service_->TriggerProcessUpdate();

  const std::vector<std::string> started = runtime().StartedThreads();
  EXPECT_EQ(started, (std::vector<std::string>{"tel-disk-cache", "tel-board-cache", "tel-collector", "tel-cycle-disk",
                                               "tel-cycle-net", "tel-cycle-board", "tel-proc-cache"}));
  // A thread that ends leaves the task list a moment after the runtime
  // stops counting it, hence the second look.
  std::string unexplained;
  const bool within = brenmoor::testing::Eventually([&] {
    unexplained.clear();
    const int running = runtime().RunningThreads();
    int grown = 0;
    for (const auto& [id, name] : ThreadsOfThisProcess()) {
      if (before.count(id) != 0) continue;
      ++grown;
      if (std::find(started.begin(), started.end(), name) == started.end()) unexplained += name + " ";
    }
    return grown <= running && unexplained.empty();
  });
  EXPECT_TRUE(within) << "threads not from the runtime: " << unexplained;

  service_->Shutdown();
  service_->WaitForBackgroundUpdates();
  EXPECT_TRUE(runtime().AwaitAllThreadsEnded());
  EXPECT_TRUE(brenmoor::testing::Eventually([&] { return ThreadsOfThisProcess() == before; }));
  EXPECT_TRUE(runtime().Escapes().empty());
}

// The shared fresh snapshot ----------------------------------------------------

TEST_F(TelemetryServiceTest, RequestsWithinAQuarterSecondShareOneCollectionAndOneText) {
  const auto first = service_->GetFreshTelemetry();
  const int reads = source().network_reads();
  runtime().Advance(250ms);
  const auto second = service_->GetFreshTelemetry();
  EXPECT_EQ(second, first);
  EXPECT_EQ(source().network_reads(), reads);
  EXPECT_EQ(service_->fresh_collections(), 1u);
  // Printed once: every sharer gets the very same text.
  ASSERT_TRUE(first->Json().has_value());
  EXPECT_EQ(&*first->Json(), &*second->Json());
  EXPECT_NE(first->Json()->find("\"cpu\""), std::string::npos);

  // Past the quarter second, the next caller collects afresh.
  runtime().Advance(1ms);
  const auto third = service_->GetFreshTelemetry();
  EXPECT_NE(third, first);
  EXPECT_EQ(source().network_reads(), reads + 1);
  EXPECT_EQ(service_->fresh_collections(), 2u);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(service_->GetCurrentTelemetry(), third->message()));
}

TEST_F(TelemetryServiceTest, CallersArrivingDuringACollectionTakeItsResult) {
  source().HoldDiskReads();
  std::vector<std::future<std::shared_ptr<const FreshSnapshot>>> callers;
  callers.push_back(std::async(std::launch::async, [this] { return service_->GetFreshTelemetry(); }));
  ASSERT_TRUE(brenmoor::testing::Eventually([&] { return source().disk_reads() == 1; }));
  for (int i = 0; i < 4; ++i) {
    callers.push_back(std::async(std::launch::async, [this] { return service_->GetFreshTelemetry(); }));
  }
  source().ReleaseDiskReads();
  const auto shared = callers.front().get();
  for (auto& caller : callers) {
    if (caller.valid()) {
      EXPECT_EQ(caller.get(), shared);
    }
  }
  EXPECT_EQ(service_->fresh_collections(), 1u);
  EXPECT_EQ(source().disk_reads(), 1);
}

TEST(FreshSnapshotSharerTest, AFailedCollectionReachesItsCallerAndTheNextOneCollectsAgain) {
  auto runtime = std::make_shared<platform::FakeRuntime>();
  int calls = 0;
  FreshSnapshotSharer sharer(runtime, [&] {
    if (++calls == 1) throw std::runtime_error("source failed");
    brenmoor::TelemetrySnapshot snapshot;
    snapshot.mutable_timestamp()->set_seconds(calls);
    return snapshot;
  });
  EXPECT_THROW(sharer.Get(), std::runtime_error);
  const auto after = sharer.Get();
  EXPECT_EQ(after->message().timestamp().seconds(), 2);
  EXPECT_EQ(sharer.Get(), after);
  EXPECT_EQ(sharer.collections(), 2u);
}

TEST_F(TelemetryServiceTest, InitializeFailsWhenTheHardwareMonitorIsNotReady) {
  testing::ScopedCurrentFolder folder;
  source().SetInitialized(false);
  EXPECT_FALSE(service_->Initialize());
  EXPECT_FALSE(service_->IsRunning());
  EXPECT_NE(brenmoor::testing::ReadFile(folder.path() / "Brenmoor_crash.log").find("] Failed to initialize hardware monitor"),
            std::string::npos);
}

TEST(TelemetryServiceConstructionTest, FailingHardwareMonitorIsRethrown) {
  EXPECT_THROW(HardwareMonitorServiceImpl([]() -> std::unique_ptr<HardwareSource> {
                 throw std::runtime_error("no counters");
               }),
               std::runtime_error);
}


// Browser events ---------------------------------------------------------------

// One client of the server's update-event stream, on a socket pair.
class EventStreamClient {
 public:
  explicit EventStreamClient(HttpServer& server) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
    reader_ = ends[1];
    server.AddUpdateEventClient(std::make_shared<ClientSocket>(ends[0], 1s));
  }
  ~EventStreamClient() { ::close(reader_); }
  EventStreamClient(const EventStreamClient&) = delete;
  EventStreamClient& operator=(const EventStreamClient&) = delete;

 private:
  int reader_ = -1;
};

TEST(TelemetryBrowserEventsTest, EachEventIsBuiltOnlyWhileSomeoneListensThenOncePerIntervalEvenWhenOneFails) {
  testing::ServiceParts parts;
  std::map<std::string, int> builds;
  parts.browser_events = {
      {"alerts", "Alerts", 5s,
       [&](HardwareMonitorServiceImpl&) {
         ++builds["alerts"];
         return std::string(R"({"alerts":[]})");
       }},
      {"che-summary", "CHE summary", 5s,
       [&](HardwareMonitorServiceImpl&) -> std::string {
         ++builds["che-summary"];
         throw std::runtime_error("engine gone");
       }},
  };
  auto service = parts.MakeService();
  HttpServer web;  // not started: pushes go nowhere, but the events are built
  service->SetWebServer(&web);
  auto state = service->StartCollectorState();

  // Nobody listens yet: nothing is built.
  service->RunCollectorCycle(state);
  parts.fake->Advance(10s);
  service->RunCollectorCycle(state);
  EXPECT_TRUE(builds.empty());

  // A client of the event stream: built at the next cycle, then once per
  // interval.
  const EventStreamClient client(web);
  const std::vector<std::pair<std::chrono::milliseconds, int>> steps = {
      {0ms, 1}, {1s, 1}, {3999ms, 1}, {1ms, 2}, {4s, 2}, {1s, 3}};
  for (const auto& [advance, expected] : steps) {
    parts.fake->Advance(advance);
    service->RunCollectorCycle(state);
    EXPECT_EQ(builds["alerts"], expected) << "after " << advance.count() << " ms";
    EXPECT_EQ(builds["che-summary"], expected) << "after " << advance.count() << " ms";
  }
  service->SetWebServer(nullptr);
}

// 64 clients of the browser's event stream that never read: the pushes only
// queue the updates, so the health engine still gets one sample per poll
// interval. The server's clock is the fake one: a push that waited for a
// stalled socket would wait until the test moved it, which it never does.
TEST(TelemetryBrowserPushTest, SixtyFourClientsThatNeverReadLeaveTheEngineItsSampleRate) {
  testing::ServiceParts parts;
  parts.health_engine = &Brenmoor::CHE::CHEEngine::GetInstance();
  auto service = parts.MakeService();
  // Every update carries this name: a few hundred kilobytes, so the stalled
  // sockets are full after the first cycles.
  hardware::NetworkInfo adapter;
  adapter.adapter_id = "2";
  adapter.adapter_name = std::string(300 * 1024, 'n');
  parts.source->SetAdapters({adapter});

  HttpServerOptions options;
  options.runtime = parts.fake;
  options.heartbeat_interval = 1h;
  options.max_stream_clients_per_account = 64;  // every client here is the test's own account
  HttpServer web(options);
  ASSERT_TRUE(web.Start(0, (brenmoor::testing::TestDataFolder() / "http_server" / "ui").string()));
  std::vector<int> stalled;
  for (int i = 0; i < 64; ++i) {
    stalled.push_back(brenmoor::testing::ConnectLoopback(web.BoundPort(), 4096));
    brenmoor::testing::SendText(stalled.back(), brenmoor::testing::BuildRequest("GET", "/api/stream", web.BoundPort()));
  }
  ASSERT_TRUE(brenmoor::testing::Eventually([&] { return web.StreamClientCount() == 64; }));

  service->SetWebServer(&web);
  auto state = service->StartCollectorState();
  constexpr int kCycles = 20;
  for (int i = 0; i < kCycles; ++i) {
    service->RunCollectorCycle(state);
    parts.fake->Advance(1s);
  }
  // The first cycle starts the interval; every later one feeds.
  EXPECT_EQ(service->health_engine_batches_sent(), kCycles - 1);
  service->SetWebServer(nullptr);
  web.Stop();
  for (const int fd : stalled) ::close(fd);
}

TEST(TelemetryBrowserEventsTest, NothingIsBuiltWithoutAWebServer) {
  testing::ServiceParts parts;
  int builds = 0;
  parts.browser_events = {{"alerts", "Alerts", 5s, [&](HardwareMonitorServiceImpl&) {
                             ++builds;
                             return std::string("{}");
                           }}};
  auto service = parts.MakeService();
  auto state = service->StartCollectorState();
  service->RunCollectorCycle(state);
  EXPECT_EQ(builds, 0);
}
}  // namespace
}  // namespace brenmoor::service
