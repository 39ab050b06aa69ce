#include "Bridge/browser/grpc-server/grpc_server.h"

#include "Bridge/browser/browser-update/sse_broadcaster.h"
#include "Bridge/browser/http-server/http_server.h"

#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <utility>

#include "Bridge/browser/grpc-server/che_feed.h"
#include "Bridge/browser/grpc-server/collector_timing.h"
#include "Bridge/browser/grpc-server/grpc_database_ops.h"
#include "Core/database/db_operations_handler.h"
#include "Bridge/browser/grpc-server/log_crash_info.h"
#include "Bridge/browser/grpc-server/machine_hardware_source.h"
#include "Bridge/browser/grpc-server/service_log.h"
#include "Bridge/browser/grpc-server/snapshot_assembly.h"
#include "Core/shared-utils/src/config/config_manager.h"

namespace brenmoor::service {

using Brenmoor::Logging::LogLevel;
using std::chrono::milliseconds;

namespace {

long long WholeMilliseconds(platform::SteadyTime::duration duration) {
  return std::chrono::duration_cast<milliseconds>(duration).count();
}

std::shared_ptr<platform::Runtime> ChosenRuntime(const TelemetryServiceOptions& options) {
  return options.runtime ? options.runtime : platform::SystemRuntime();
}

void AppendDiskPart(const brenmoor::TelemetrySnapshot& part, brenmoor::TelemetrySnapshot* snapshot) {
  for (const auto& device : part.storage_devices()) *snapshot->add_storage_devices() = device;
  for (const auto& [key, value] : part.data_sources()) (*snapshot->mutable_data_sources())[key] = value;
}

}  // namespace

HardwareMonitorServiceImpl::HardwareMonitorServiceImpl() : HardwareMonitorServiceImpl(TelemetryServiceOptions{}) {}

HardwareMonitorServiceImpl::HardwareMonitorServiceImpl(TelemetryServiceOptions options)
    : HardwareMonitorServiceImpl([] { return std::make_unique<MachineHardwareSource>(); }, std::move(options)) {}

HardwareMonitorServiceImpl::HardwareMonitorServiceImpl(
    const std::function<std::unique_ptr<HardwareSource>()>& make_source, TelemetryServiceOptions options)
    : options_(std::move(options)),
      runtime_(ChosenRuntime(options_)),
      database_(options_.database ? options_.database : FacadeInventoryDatabase()),
      fresh_telemetry_(runtime_, [this] { return CollectCurrentTelemetry(); }),
      stream_places_(options_.max_streams, options_.max_streams_per_remote_peer, options_.loopback_stream_reserve,
                     options_.max_streams_per_local_account, options_.service_stream_reserve,
                     options_.service_accounts.empty() ? StreamPlaces::ServiceAccounts() : options_.service_accounts),
      cycle_disk_worker_(*runtime_, "tel-cycle-disk") {
  start_time_ = runtime_->SteadyNow();
  LogService(LogLevel::Debug, "[DEBUG] HardwareMonitorServiceImpl constructor called");
  LogService(LogLevel::Debug, "[DEBUG] Creating HardwareMonitor...");
  try {
    hardware_monitor_ = make_source();
    if (!hardware_monitor_) throw std::runtime_error("no hardware source");
  } catch (const std::exception& e) {
    LogServiceTimed(LogLevel::Error, std::string("Failed to create hardware monitor: ") + e.what());
    throw;
  }
  LogService(LogLevel::Debug, "[DEBUG] HardwareMonitor created successfully");
}

HardwareMonitorServiceImpl::~HardwareMonitorServiceImpl() {
  try {
    Shutdown();
  } catch (...) {
  }
  // The slots wait for their tasks again as they go; waiting here first
  // keeps every task's view of the service whole.
  const StopWait wait(*runtime_, "the background refreshes (drives, board, network, processes)");
  WaitForBackgroundUpdates();
}

bool HardwareMonitorServiceImpl::Initialize() {
  const auto start = runtime_->SteadyNow();
  if (collector_thread_.Joinable()) {
    // A second start would replace a running thread, which ends the process.
    LogService(LogLevel::Warn, "[STARTUP] Telemetry service already initialized");
    return running_.load();
  }
  try {
    LogService(LogLevel::Debug, "[STARTUP] Initializing hardware monitor...");
    // The database layer captures the process lists of an alert through the
    // hardware monitor. A test's stand-in source has no monitor to hand over.
    if (auto* monitor = hardware_monitor_->Monitor()) {
      Brenmoor::Database::DbOperationsHandler::GetInstance().SetHardwareMonitor(monitor);
    }
    if (!hardware_monitor_->IsInitialized()) {
      LogCrashInfo("Failed to initialize hardware monitor");
      LogServiceTimed(LogLevel::Error, "Failed to initialize hardware monitor");
      return false;
    }
    LogService(LogLevel::Debug, "[DEBUG] Hardware monitor ready for CHE integration");
    LogService(LogLevel::Debug, "[STARTUP] Hardware monitor initialized in " +
                                    std::to_string(WholeMilliseconds(runtime_->SteadyNow() - start)) + "ms");
    LogService(LogLevel::Debug, "[STARTUP] Starting background cache initialization...");
    TriggerDiskUpdate();
    TriggerMotherboardUpdate();
    platform::StopSignal stop;
    {
      std::lock_guard lock(stop_mutex_);
      if (stop_.Requested()) stop_ = platform::StopSignal();
      stop = stop_;
      running_ = true;
      shut_down_ = false;
    }
    hardware_monitor_->SetProcessUpdatesStopped(false);
    collector_thread_ = runtime_->StartThread("tel-collector", [this, stop] { BackgroundCollector(stop); });
    LogService(LogLevel::Debug, "[BACKGROUND] Sensor collection thread started");
    LogService(LogLevel::Debug, "[STARTUP] Service initialization completed in " +
                                    std::to_string(WholeMilliseconds(runtime_->SteadyNow() - start)) + "ms");
    return true;
  } catch (const std::exception& e) {
    running_ = false;
    LogCrashInfo("Exception during hardware monitor initialization", &e);
    LogServiceTimed(LogLevel::Error, std::string("Exception during hardware monitor initialization: ") + e.what());
    return false;
  } catch (...) {
    running_ = false;
    LogCrashInfo("Unknown exception during hardware monitor initialization");
    LogServiceTimed(LogLevel::Error, "Unknown exception during hardware monitor initialization");
    return false;
  }
}

namespace {

// One wait of Shutdown. The service is shut down up to three times in one
// stop (the server's stop, the server's release, the service's release),
// each time waiting for the same parts again in case a call in progress
// started one since; only the first pass says its waits in the log, or
// every stop line stood there three times. A later pass is still named to
// the host, which says what a stop that ran out of time waits for.
class ShutdownWait {
 public:
  ShutdownWait(const platform::Runtime& runtime, std::string what, bool said,
               const std::source_location& location = std::source_location::current()) {
    if (said) {
      said_.emplace(runtime, std::move(what), location);
    } else {
      named_.emplace(runtime, std::move(what));
    }
  }

 private:
  std::optional<StopWait> said_;
  std::optional<Brenmoor::Logging::NamedStopWait> named_;
};

}  // namespace

void HardwareMonitorServiceImpl::Shutdown() {
  platform::StopSignal stop;
  bool first = false;
  {
    std::lock_guard lock(stop_mutex_);
    running_ = false;
    stop = stop_;
    first = !shut_down_;
    shut_down_ = true;
  }
  stop.Request();
  // A process scan in progress (on the process slot's thread) ends at its
  // next process instead of being waited out.
  if (hardware_monitor_) hardware_monitor_->SetProcessUpdatesStopped(true);
  // The requests waiting for that scan answer at once.
  {
    std::lock_guard lock(process_scan_lock_);
    process_scan_done_.Request();
  }
  {
    const ShutdownWait wait(*runtime_, "the stream watcher", first);
    StopStreamWatcher();
  }
  if (collector_thread_.Joinable()) {
    const ShutdownWait wait(*runtime_, "the collector thread (its current cycle)", first);
    collector_thread_.Join();
    LogService(LogLevel::Debug, "[BACKGROUND] Sensor collection thread stopped");
  }
  // Its trigger, the collector, has stopped; a later trigger starts it again.
  {
    const ShutdownWait wait(*runtime_, "the process refresh thread and the cycle's drive read", first);
    process_cache_.StopLastingThread();
    cycle_disk_worker_.Stop();
  }
  // The database keeps capturing process lists for alerts while the engine
  // runs on after this service, whose monitor goes with it: it must not
  // keep the pointer. This waits for a capture that is reading it now.
  if (hardware_monitor_) {
    if (auto* monitor = hardware_monitor_->Monitor()) {
      const ShutdownWait wait(*runtime_, "the database's capture of the process lists", first);
      Brenmoor::Database::DbOperationsHandler::GetInstance().ReleaseHardwareMonitor(monitor);
    }
  }
}

platform::StopSignal HardwareMonitorServiceImpl::CurrentStopSignal() {
  std::lock_guard lock(stop_mutex_);
  return stop_;
}

Brenmoor::ConfigSnapshot HardwareMonitorServiceImpl::ReadConfig() const {
  if (options_.read_config) return options_.read_config();
  return Brenmoor::ConfigManager::GetInstance().GetSnapshot();
}

void HardwareMonitorServiceImpl::BackgroundCollector(platform::StopSignal stop) {
  LogService(LogLevel::Debug, "[BACKGROUND] Collector thread started, starting immediate collection...");
  CollectorState state = StartCollectorState();
  while (running_.load()) {
    milliseconds pause(100);
    try {
      pause = RunCollectorCycle(state);
    } catch (const std::exception& e) {
      LogServiceTimed(LogLevel::Error, std::string("[BACKGROUND] Collection error: ") + e.what());
    } catch (...) {
      LogServiceTimed(LogLevel::Error, "[BACKGROUND] Collection error: unknown exception");
    }
    // Ended at once by Shutdown, so a stop never waits out a long poll
    // interval.
    if (!runtime_->WaitFor(pause, stop)) break;
  }
  LogService(LogLevel::Debug, "[BACKGROUND] Collector thread exiting");
  state.pending_disk.Wait();
}

HardwareMonitorServiceImpl::CollectorState HardwareMonitorServiceImpl::StartCollectorState() {
  const Brenmoor::ConfigSnapshot config = ReadConfig();
  CollectorState state;
  state.interval_ms = ClampPollInterval(config.hardwarePollMs);
  state.process_interval_ms = ClampPollInterval(config.processPollMs);
  state.last_process_refresh = runtime_->SteadyNow();
  return state;
}

std::chrono::milliseconds HardwareMonitorServiceImpl::RunCollectorCycle(CollectorState& state) {
  const auto cycle_start = runtime_->SteadyNow();
  brenmoor::TelemetrySnapshot snapshot;
  SetTimestamp(snapshot.mutable_timestamp(), runtime_->SystemNow());

  hardware_monitor_->StartSensorCycle();
  PartTask fresh_disk;
  if (state.first) {
    CollectFirstCycleParts(state, &snapshot);
  } else {
    fresh_disk = CollectCycleParts(&snapshot);
  }
  MergeDiskParts(state, std::move(fresh_disk), &snapshot);
  NoteSensorReadingsAge(&snapshot);
  PublishLatest(snapshot);

  // The engine's sample comes first: nothing the browser push or the
  // inventory check does may cost it its rate.
  FeedHealthEngine(state.interval_ms, snapshot);
  CheckInventory(snapshot);
  if (HttpServer* server = web_server_.load()) PushBrowserUpdate(server, snapshot);

  const auto collection_time = std::chrono::duration_cast<milliseconds>(runtime_->SteadyNow() - cycle_start);
  LogServiceTimed(LogLevel::Debug,
                  "[BACKGROUND] Collection completed in " + std::to_string(collection_time.count()) + "ms");
  // A stop that came during the cycle starts no process scan.
  if (!CurrentStopSignal().Requested()) RefreshProcessesWhenDue(state);

  const CollectorPause pause = ComputeCollectorPause(state.interval_ms, collection_time);
  if (pause.overran) {
    LogService(LogLevel::Debug, "[BACKGROUND] Collection took " + std::to_string(collection_time.count()) +
                                    "ms (target: " + std::to_string(pause.target.count()) + "ms)");
  }
  return pause.sleep;
}

PartTask HardwareMonitorServiceImpl::StartPart(const char* name,
                                               brenmoor::TelemetrySnapshot (HardwareMonitorServiceImpl::*collect)()) {
  return PartTask(*runtime_, name, [this, collect] { return (this->*collect)(); });
}

void HardwareMonitorServiceImpl::CollectFirstCycleParts(CollectorState& state, brenmoor::TelemetrySnapshot* snapshot) {
  LogService(LogLevel::Debug, "[BACKGROUND] First collection - minimal data for instant display");
  PartTask disk = StartPart("tel-cycle-disk", &HardwareMonitorServiceImpl::CollectDiskOnlySnapshot);
  PartTask network = StartPart("tel-cycle-net", &HardwareMonitorServiceImpl::CollectNetworkOnlySnapshot);
  PartTask board = StartPart("tel-cycle-board", &HardwareMonitorServiceImpl::CollectMotherboardOnlySnapshot);
  PopulateCpuTelemetry(snapshot);
  PopulateMemoryTelemetry(snapshot);
  PopulateGpuTelemetry(snapshot);
  state.first = false;
  for (PartTask* warm_up : {&network, &board}) {
    try {
      warm_up->Get();
    } catch (...) {
    }
  }
  // Waits for an older task first; its result is dropped.
  state.pending_disk = std::move(disk);
}

bool HardwareMonitorServiceImpl::DiskCacheIsStale() {
  long long age_ms = 0;
  bool stale = false;
  {
    std::lock_guard lock(disk_cache_.lock);
    const auto now = runtime_->SteadyNow();
    age_ms = WholeMilliseconds(now - disk_cache_.last_update);
    // Stale past 60000 whole milliseconds.
    stale = disk_cache_.IsOlderThan(now, std::chrono::nanoseconds(60'000'999'999));
  }
  if (stale) LogService(LogLevel::Debug, "[BACKGROUND] Disk cache is stale (" + std::to_string(age_ms) + "ms)");
  return stale;
}

PartTask HardwareMonitorServiceImpl::CollectCycleParts(brenmoor::TelemetrySnapshot* snapshot) {
  const std::string view = GetActiveViewName();
  const bool stale = DiskCacheIsStale();
  PartTask fresh_disk;
  if (view == "dashboard" || view == "disk" || stale) {
    LogService(LogLevel::Debug, "[BACKGROUND] Starting async disk collection (view: " + view + ")");
    // Asked for every second on the dashboard: one lasting thread, not one
    // started for every cycle.
    fresh_disk = PartTask(cycle_disk_worker_, [this] { return CollectDiskOnlySnapshot(); });
  } else {
    LogService(LogLevel::Debug, "[BACKGROUND] Skipping disk collection (view: " + view + ")");
  }
  PopulateCpuTelemetry(snapshot);
  PopulateGpuTelemetry(snapshot);
  PopulateMemoryTelemetry(snapshot);
  PopulateNetworkTelemetry(snapshot);
  PopulateMotherboardTelemetry(snapshot);
  return fresh_disk;
}

void HardwareMonitorServiceImpl::MergeDiskParts(CollectorState& state, PartTask fresh_disk,
                                                brenmoor::TelemetrySnapshot* snapshot) {
  bool merged = false;
  if (state.pending_disk.Ready()) {
    try {
      AppendDiskPart(state.pending_disk.Get(), snapshot);
      LogService(LogLevel::Debug, "[BACKGROUND] Disk data from previous collection added");
      merged = true;
    } catch (const std::exception& e) {
      LogServiceTimed(LogLevel::Error, std::string("[BACKGROUND] Failed to get pending disk data: ") + e.what());
    }
  }
  if (!fresh_disk.Valid()) {
    if (!merged) LendCachedDisks(snapshot);
    return;
  }
  if (!fresh_disk.WaitAtMost(*runtime_, options_.disk_task_wait)) {
    // Waits for an older task first; its result is dropped.
    state.pending_disk = std::move(fresh_disk);
    LogService(LogLevel::Debug, "[BACKGROUND] Disk collection still running, will check next cycle");
    return;
  }
  try {
    const brenmoor::TelemetrySnapshot part = fresh_disk.Get();
    if (merged) {
      LogService(LogLevel::Debug, "[BACKGROUND] Fresh disk data ready but skipped to avoid duplicates this cycle");
    } else {
      AppendDiskPart(part, snapshot);
      LogService(LogLevel::Debug, "[BACKGROUND] Fresh disk data added to snapshot");
    }
  } catch (const std::exception& e) {
    LogServiceTimed(LogLevel::Error, std::string("[BACKGROUND] Failed to get disk data: ") + e.what());
  }
}

void HardwareMonitorServiceImpl::LendCachedDisks(brenmoor::TelemetrySnapshot* snapshot) {
  // Devices only: the cache's storage data sources describe an older read.
  std::lock_guard lock(disk_cache_.lock);
  if (!disk_cache_.snapshot.has_timestamp()) return;
  for (const auto& device : disk_cache_.snapshot.storage_devices()) *snapshot->add_storage_devices() = device;
  LogService(LogLevel::Debug, "[BACKGROUND] Using cached disk data (age: " +
                                  std::to_string(WholeMilliseconds(runtime_->SteadyNow() - disk_cache_.last_update)) +
                                  "ms)");
}

void HardwareMonitorServiceImpl::PublishLatest(const brenmoor::TelemetrySnapshot& snapshot) {
  std::lock_guard lock(latest_mutex_);
  latest_snapshot_ = snapshot;
  has_latest_ = true;
}

void HardwareMonitorServiceImpl::RefreshProcessesWhenDue(CollectorState& state) {
  const auto now = runtime_->SteadyNow();
  if (now - state.last_process_refresh < milliseconds(state.process_interval_ms)) return;
  TriggerProcessUpdate();
  state.last_process_refresh = now;
}

void HardwareMonitorServiceImpl::CheckInventory(const brenmoor::TelemetrySnapshot& snapshot) {
  const auto now = runtime_->SteadyNow();
  if (!last_inventory_check_) last_inventory_check_ = now;
  ++inventory_check_count_;
  const long long elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last_inventory_check_).count();
  if (inventory_check_count_ <= 20) {
    const long long last_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(last_inventory_check_->time_since_epoch()).count();
    LogService(LogLevel::Debug, "[DEBUG] DB Write Check #" + std::to_string(inventory_check_count_) +
                                    ": elapsed=" + std::to_string(elapsed) + "s" +
                                    ", last_write=" + std::to_string(last_seconds));
  }
  if (elapsed < 60 || !GrpcDatabaseOps::IsDatabaseReady(*database_)) return;
  last_inventory_check_ = now;
  if (inventory_stored_) return;

  bool gpu_seen = false;
  if (snapshot.gpus_size() > 0) {
    const auto& gpu = snapshot.gpus(0);
    gpu_seen = (!gpu.device_id().empty() && gpu.device_id() != "GPU0" && gpu.device_id() != "GPU Not Detected") ||
               gpu.vram_usage_mb() != 0;
  }
  ++inventory_attempts_;
  if (!gpu_seen && inventory_attempts_ < 3) return;
  try {
    // A store that wrote nothing (no machine identity yet, a database
    // failure) is tried again at the next check instead of being forgotten.
    if (!StoreInventoryToDatabase()) {
      LogServiceTimed(LogLevel::Warn, "[DB] Hardware inventory not stored; trying again at the next check");
      return;
    }
    inventory_stored_ = true;
    LogService(LogLevel::Debug, "[" + GetCurrentTimestamp() + "] Hardware inventory stored " +
                                    (gpu_seen ? "with GPU data" : "after timeout"));
  } catch (const std::exception& e) {
    LogServiceTimed(LogLevel::Error, std::string("[DB] ERROR storing inventory: ") + e.what());
  } catch (...) {
    LogServiceTimed(LogLevel::Error, "[DB] CRITICAL: Unknown exception in inventory storage!");
  }
}

void HardwareMonitorServiceImpl::PushBrowserUpdate(HttpServer* server, const brenmoor::TelemetrySnapshot& snapshot) {
  int view = 0;
  {
    std::lock_guard lock(view_mutex_);
    view = active_view_;
  }
  brenmoor::utils::SSEBroadcaster::BroadcastUpdate(
      view, snapshot, this, [server](const std::string& json) { server->BroadcastTelemetry(json); });
  PushBrowserEvents(*server);
}

void HardwareMonitorServiceImpl::PushBrowserEvents(HttpServer& server) {
  // Built only for someone: the alerts read the database and the summary
  // repeats every engine view. A client that opens the stream gets each
  // event at the next cycle.
  if (server.UpdateClientCount() == 0) return;
  browser_event_times_.resize(options_.browser_events.size());
  for (std::size_t i = 0; i < options_.browser_events.size(); ++i) {
    const BrowserEventSource& source = options_.browser_events[i];
    const auto now = runtime_->SteadyNow();
    auto& last = browser_event_times_[i];
    if (last && now - *last < source.interval) continue;
    last = now;
    try {
      const std::string json = source.build ? source.build(*this) : std::string();
      if (!json.empty()) server.BroadcastEvent(source.name, json);
    } catch (const std::exception& e) {
      LogService(LogLevel::Warn, "[SSE] " + source.log_label + " broadcast error: " + e.what());
    } catch (...) {
      LogService(LogLevel::Warn, "[SSE] " + source.log_label + " broadcast error: unknown exception");
    }
  }
}

void HardwareMonitorServiceImpl::FeedHealthEngine(std::uint32_t interval_ms,
                                                  const brenmoor::TelemetrySnapshot& snapshot) {
  if (options_.health_engine == nullptr) return;
  const auto now = runtime_->SteadyNow();
  if (!last_che_feed_) last_che_feed_ = now;
  // The collector aims at a cycle every interval less 50 ms and a cycle's
  // collection time varies, so the gap between two feeds is a little under
  // or over the interval: waiting for a full interval would skip every
  // other cycle. Half the interval takes every cycle and still refuses a
  // second batch within one interval.
  if (now - *last_che_feed_ < milliseconds(interval_ms) / 2) return;
  last_che_feed_ = now;
  // The engine's copy alone carries the top processes; the browser's update
  // and the inventory check see the cycle's snapshot as it was collected.
  brenmoor::TelemetrySnapshot sample = snapshot;
  for (const auto& process : hardware_monitor_->GetTopProcesses(0, 10)) {
    ConvertProcessInfoToMetrics(process, sample.add_top_processes());
  }
  SendTelemetryToCHE(sample);
}

void HardwareMonitorServiceImpl::SendTelemetryToCHE(const brenmoor::TelemetrySnapshot& snapshot) {
  if (options_.health_engine == nullptr) return;
  try {
    const std::int64_t timestamp =
        std::chrono::duration_cast<std::chrono::nanoseconds>(runtime_->SteadyNow().time_since_epoch()).count();
    HandSnapshotToEngine(*options_.health_engine, snapshot, timestamp);
    ++che_batches_sent_;
    if (ShouldLogBatchNumber(che_batches_sent_)) {
      LogService(Brenmoor::Logging::LogLevel::Debug,
                 "[CHE FEED] Telemetry batch #" + std::to_string(che_batches_sent_) +
                     " sent to CHE (components: CPU/GPU/Memory/Disk/Network/Processes)");
    }
  } catch (const std::exception& e) {
    LogService(Brenmoor::Logging::LogLevel::Error, std::string("[CHE] Error sending telemetry: ") + e.what());
  }
}

}  // namespace brenmoor::service
