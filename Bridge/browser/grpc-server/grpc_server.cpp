#include "Bridge/browser/grpc-server/grpc_server.h"

#include "Bridge/browser/browser-update/sse_broadcaster.h"
#include "Bridge/browser/http-server/http_server.h"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "Bridge/browser/grpc-server/collector_timing.h"
#include "Bridge/browser/grpc-server/grpc_database_ops.h"
#include "Bridge/browser/grpc-server/log_crash_info.h"
#include "Bridge/browser/grpc-server/machine_hardware_source.h"
#include "Bridge/browser/grpc-server/service_log.h"
#include "Bridge/browser/grpc-server/snapshot_assembly.h"
#include "Core/shared-utils/src/config/config_manager.h"
#include "Platform/crash/crash_signals.h"

namespace brenmoor::service {

using Brenmoor::Logging::LogLevel;
using std::chrono::milliseconds;

namespace {

long long WholeMilliseconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration_cast<milliseconds>(duration).count();
}

}  // namespace

HardwareMonitorServiceImpl::HardwareMonitorServiceImpl()
    : HardwareMonitorServiceImpl([] { return std::make_unique<MachineHardwareSource>(); }) {}

HardwareMonitorServiceImpl::HardwareMonitorServiceImpl(
    const std::function<std::unique_ptr<HardwareSource>()>& make_source, TelemetryServiceOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : RealServiceClock()),
      database_(options_.database ? options_.database : FacadeInventoryDatabase()) {
  start_time_ = clock_->SteadyNow();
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
  WaitForBackgroundUpdates();
}

bool HardwareMonitorServiceImpl::Initialize() {
  const auto start = std::chrono::steady_clock::now();
  if (collector_thread_.joinable()) {
    // A second start would replace a running thread, which ends the process.
    LogService(LogLevel::Warn, "[STARTUP] Telemetry service already initialized");
    return running_.load();
  }
  try {
    LogService(LogLevel::Debug, "[STARTUP] Initializing hardware monitor...");
    // The database layer captures the process lists of an alert through the
    // hardware monitor; its facade takes the monitor once it offers that.
    if (!hardware_monitor_->IsInitialized()) {
      LogCrashInfo("Failed to initialize hardware monitor");
      LogServiceTimed(LogLevel::Error, "Failed to initialize hardware monitor");
      return false;
    }
    LogService(LogLevel::Debug, "[DEBUG] Hardware monitor ready for CHE integration");
    LogService(LogLevel::Debug, "[STARTUP] Hardware monitor initialized in " +
                                    std::to_string(WholeMilliseconds(std::chrono::steady_clock::now() - start)) + "ms");
    LogService(LogLevel::Debug, "[STARTUP] Starting background cache initialization...");
    TriggerDiskUpdate();
    TriggerMotherboardUpdate();
    {
      std::lock_guard lock(stop_mutex_);
      running_ = true;
    }
    collector_thread_ = std::thread(&HardwareMonitorServiceImpl::BackgroundCollector, this);
    LogService(LogLevel::Debug, "[BACKGROUND] Sensor collection thread started");
    LogService(LogLevel::Debug, "[STARTUP] Service initialization completed in " +
                                    std::to_string(WholeMilliseconds(std::chrono::steady_clock::now() - start)) + "ms");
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

void HardwareMonitorServiceImpl::Shutdown() {
  {
    std::lock_guard lock(stop_mutex_);
    running_ = false;
  }
  stop_cv_.notify_all();
  if (collector_thread_.joinable()) {
    if (collector_thread_.get_id() == std::this_thread::get_id()) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    collector_thread_.join();
    LogService(LogLevel::Debug, "[BACKGROUND] Sensor collection thread stopped");
  }
}

bool HardwareMonitorServiceImpl::WaitWhileRunning(milliseconds duration) {
  std::unique_lock lock(stop_mutex_);
  stop_cv_.wait_for(lock, duration, [this] { return !running_.load(); });
  return running_.load();
}

Brenmoor::ConfigSnapshot HardwareMonitorServiceImpl::ReadConfig() const {
  if (options_.read_config) return options_.read_config();
  return Brenmoor::ConfigManager::GetInstance().GetSnapshot();
}

void HardwareMonitorServiceImpl::BackgroundCollector() {
  brenmoor::platform::PrepareThreadCrashStack();
  try {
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
      // Woken at once by Shutdown, so a stop never waits out a long poll
      // interval.
      WaitWhileRunning(pause);
    }
    LogService(LogLevel::Debug, "[BACKGROUND] Collector thread exiting");
    if (state.pending_disk.valid()) state.pending_disk.wait();
  } catch (...) {
    // Nothing may leave the thread; the cycle errors are logged above.
  }
}

HardwareMonitorServiceImpl::CollectorState HardwareMonitorServiceImpl::StartCollectorState() {
  const Brenmoor::ConfigSnapshot config = ReadConfig();
  CollectorState state;
  state.interval_ms = ClampPollInterval(config.hardwarePollMs);
  state.process_interval_ms = ClampPollInterval(config.processPollMs);
  state.last_process_refresh = clock_->SteadyNow();
  return state;
}

void HardwareMonitorServiceImpl::MergeDiskPart(const brenmoor::TelemetrySnapshot& part,
                                               brenmoor::TelemetrySnapshot* snapshot) const {
  for (const auto& device : part.storage_devices()) *snapshot->add_storage_devices() = device;
  for (const auto& [key, value] : part.data_sources()) (*snapshot->mutable_data_sources())[key] = value;
}

std::chrono::milliseconds HardwareMonitorServiceImpl::RunCollectorCycle(CollectorState& state) {
  const auto cycle_start = clock_->SteadyNow();
  brenmoor::TelemetrySnapshot snapshot;
  SetTimestamp(snapshot.mutable_timestamp(), clock_->SystemNow());

  hardware_monitor_->StartSensorCycle();

  const auto start_part = [this](brenmoor::TelemetrySnapshot (HardwareMonitorServiceImpl::*collect)()) {
    return std::async(std::launch::async, collect, this);
  };
  const auto replace_pending = [&state](std::future<brenmoor::TelemetrySnapshot> task) {
    // The older task is never abandoned while it runs; its result is dropped.
    if (state.pending_disk.valid()) state.pending_disk.wait();
    state.pending_disk = std::move(task);
  };

  std::future<brenmoor::TelemetrySnapshot> fresh_disk;
  if (state.first) {
    LogService(LogLevel::Debug, "[BACKGROUND] First collection - minimal data for instant display");
    auto disk = start_part(&HardwareMonitorServiceImpl::CollectDiskOnlySnapshot);
    auto network = start_part(&HardwareMonitorServiceImpl::CollectNetworkOnlySnapshot);
    auto board = start_part(&HardwareMonitorServiceImpl::CollectMotherboardOnlySnapshot);
    PopulateCpuTelemetry(&snapshot);
    PopulateMemoryTelemetry(&snapshot);
    PopulateGpuTelemetry(&snapshot);
    state.first = false;
    // The first snapshot is for instant display: the network and board
    // parts only warm their sources up.
    for (auto* part : {&network, &board}) {
      try {
        part->get();
      } catch (...) {
      }
    }
    replace_pending(std::move(disk));
  } else {
    const std::string view = GetActiveViewName();
    long long disk_cache_age_ms = 0;
    bool stale = false;
    {
      std::lock_guard lock(disk_cache_.lock);
      const auto now = clock_->SteadyNow();
      disk_cache_age_ms = WholeMilliseconds(now - disk_cache_.last_update);
      // Stale past 60000 whole milliseconds.
      stale = disk_cache_.IsOlderThan(now, std::chrono::nanoseconds(60'000'999'999));
    }
    if (view == "dashboard" || view == "disk" || stale) {
      if (stale) {
        LogService(LogLevel::Debug, "[BACKGROUND] Disk cache is stale (" + std::to_string(disk_cache_age_ms) + "ms)");
      }
      LogService(LogLevel::Debug, "[BACKGROUND] Starting async disk collection (view: " + view + ")");
      fresh_disk = start_part(&HardwareMonitorServiceImpl::CollectDiskOnlySnapshot);
    } else {
      LogService(LogLevel::Debug, "[BACKGROUND] Skipping disk collection (view: " + view + ")");
    }
    PopulateCpuTelemetry(&snapshot);
    PopulateGpuTelemetry(&snapshot);
    PopulateMemoryTelemetry(&snapshot);
    PopulateNetworkTelemetry(&snapshot);
    PopulateMotherboardTelemetry(&snapshot);
  }

  // The storage devices and the storage data sources come only from here.
  bool merged = false;
  if (state.pending_disk.valid() && state.pending_disk.wait_for(milliseconds(0)) == std::future_status::ready) {
    try {
      MergeDiskPart(state.pending_disk.get(), &snapshot);
      LogService(LogLevel::Debug, "[BACKGROUND] Disk data from previous collection added");
      merged = true;
    } catch (const std::exception& e) {
      LogServiceTimed(LogLevel::Error, std::string("[BACKGROUND] Failed to get pending disk data: ") + e.what());
    }
  }
  if (!fresh_disk.valid()) {
    if (!merged) {
      std::lock_guard lock(disk_cache_.lock);
      if (disk_cache_.snapshot.has_timestamp()) {
        for (const auto& device : disk_cache_.snapshot.storage_devices()) *snapshot.add_storage_devices() = device;
        LogService(LogLevel::Debug,
                   "[BACKGROUND] Using cached disk data (age: " +
                       std::to_string(WholeMilliseconds(clock_->SteadyNow() - disk_cache_.last_update)) + "ms)");
      }
    }
  } else if (fresh_disk.wait_for(options_.disk_task_wait) == std::future_status::ready) {
    try {
      const brenmoor::TelemetrySnapshot part = fresh_disk.get();
      if (merged) {
        LogService(LogLevel::Debug, "[BACKGROUND] Fresh disk data ready but skipped to avoid duplicates this cycle");
      } else {
        MergeDiskPart(part, &snapshot);
        LogService(LogLevel::Debug, "[BACKGROUND] Fresh disk data added to snapshot");
      }
    } catch (const std::exception& e) {
      LogServiceTimed(LogLevel::Error, std::string("[BACKGROUND] Failed to get disk data: ") + e.what());
    }
  } else {
    replace_pending(std::move(fresh_disk));
    LogService(LogLevel::Debug, "[BACKGROUND] Disk collection still running, will check next cycle");
  }

  {
    std::lock_guard lock(latest_mutex_);
    latest_snapshot_ = snapshot;
    has_latest_ = true;
  }

  CheckInventory(snapshot);
  if (HttpServer* server = web_server_.load()) PushBrowserUpdate(server, snapshot);
  FeedHealthEngine(state.interval_ms, snapshot);

  const auto collection_time = std::chrono::duration_cast<milliseconds>(clock_->SteadyNow() - cycle_start);
  LogServiceTimed(LogLevel::Debug,
                  "[BACKGROUND] Collection completed in " + std::to_string(collection_time.count()) + "ms");

  const auto now = clock_->SteadyNow();
  if (now - state.last_process_refresh >= milliseconds(state.process_interval_ms)) {
    TriggerProcessUpdate();
    state.last_process_refresh = now;
  }

  const CollectorPause pause = ComputeCollectorPause(state.interval_ms, collection_time);
  if (pause.overran) {
    LogService(LogLevel::Debug, "[BACKGROUND] Collection took " + std::to_string(collection_time.count()) +
                                    "ms (target: " + std::to_string(pause.target.count()) + "ms)");
  }
  return pause.sleep;
}

void HardwareMonitorServiceImpl::CheckInventory(const brenmoor::TelemetrySnapshot& snapshot) {
  const auto now = clock_->SteadyNow();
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
    StoreInventoryToDatabase();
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
  // The alerts and health-engine summary events join once the engine's
  // decisions exist; the live update goes out every cycle.
  brenmoor::utils::SSEBroadcaster::BroadcastUpdate(
      view, snapshot, this, [server](const std::string& json) { server->BroadcastTelemetry(json); });
}

void HardwareMonitorServiceImpl::FeedHealthEngine(std::uint32_t interval_ms, brenmoor::TelemetrySnapshot& snapshot) {
  const auto now = clock_->SteadyNow();
  if (!last_che_feed_) last_che_feed_ = now;
  if (now - *last_che_feed_ < milliseconds(interval_ms)) return;
  last_che_feed_ = now;
  for (const auto& process : hardware_monitor_->GetTopProcesses(0, 10)) {
    ConvertProcessInfoToMetrics(process, snapshot.add_top_processes());
  }
  SendTelemetryToCHE(snapshot);
}

}  // namespace brenmoor::service
