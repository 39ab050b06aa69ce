#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Bridge/browser/grpc-server/cached_snapshot.h"
#include "Bridge/browser/grpc-server/drive_record.h"
#include "Bridge/browser/grpc-server/fresh_snapshot.h"
#include "Bridge/browser/grpc-server/hardware_source.h"
#include "Bridge/browser/grpc-server/part_task.h"
#include "Bridge/browser/grpc-server/stream_places.h"
#include "Bridge/browser/grpc-server/telemetry_service_options.h"
#include "Platform/runtime/runtime.h"
#include "hardware_service.grpc.pb.h"
#include "telemetry.pb.h"

// The service host reaches the telemetry service through its host object,
// GrpcServer, declared here as well.
#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"

namespace brenmoor::service {

class HttpServer;

// The implementation of brenmoor.HardwareMonitorService: it owns the
// hardware source, runs the collector thread that samples the machine every
// HARDWARE_POLL_MS, keeps the latest snapshot and four partial snapshot
// caches, and answers the rpcs and the web server's in-process calls.
class HardwareMonitorServiceImpl final : public brenmoor::HardwareMonitorService::Service {
 public:
  // The view numbers of the browser, in table order.
  static constexpr const char* kViewNames[] = {"dashboard", "cpu", "gpu", "memory", "network", "disk", "motherboard"};

  // Creates the hardware monitor of this machine.
  HardwareMonitorServiceImpl();
  explicit HardwareMonitorServiceImpl(TelemetryServiceOptions options);
  // Creates the hardware source with `make_source`; rethrows its failure.
  explicit HardwareMonitorServiceImpl(const std::function<std::unique_ptr<HardwareSource>()>& make_source,
                                      TelemetryServiceOptions options = {});
  ~HardwareMonitorServiceImpl() override;

  HardwareMonitorServiceImpl(const HardwareMonitorServiceImpl&) = delete;
  HardwareMonitorServiceImpl& operator=(const HardwareMonitorServiceImpl&) = delete;

  // Starts the first disk and motherboard refreshes and the collector
  // thread; false when the hardware source is not initialised or anything
  // throws.
  bool Initialize();
  // Stops and joins the collector and ends every open stream's wait. Safe to
  // call more than once and before Initialize.
  void Shutdown();
  bool IsRunning() const { return running_.load(); }

  // The rpcs, in the slot order of the generated base.
  grpc::Status StreamTelemetry(grpc::ServerContext* context, const brenmoor::StreamTelemetryRequest* request,
                               grpc::ServerWriter<brenmoor::TelemetrySnapshot>* writer) override;
  grpc::Status GetHardwareInventory(grpc::ServerContext* context, const brenmoor::GetHardwareInventoryRequest* request,
                                    brenmoor::GetHardwareInventoryResponse* response) override;
  grpc::Status GetHistoricalTelemetry(grpc::ServerContext* context,
                                      const brenmoor::GetHistoricalTelemetryRequest* request,
                                      brenmoor::GetHistoricalTelemetryResponse* response) override;
  grpc::Status HealthCheck(grpc::ServerContext* context, const brenmoor::HealthCheckRequest* request,
                           brenmoor::HealthCheckResponse* response) override;
  grpc::Status GetCpuProcesses(grpc::ServerContext* context, const brenmoor::GetCpuProcessesRequest* request,
                               brenmoor::GetCpuProcessesResponse* response) override;
  grpc::Status GetMemoryProcesses(grpc::ServerContext* context, const brenmoor::GetMemoryProcessesRequest* request,
                                  brenmoor::GetMemoryProcessesResponse* response) override;
  grpc::Status GetGpuProcesses(grpc::ServerContext* context, const brenmoor::GetGpuProcessesRequest* request,
                               brenmoor::GetGpuProcessesResponse* response) override;
  grpc::Status GetDiskProcesses(grpc::ServerContext* context, const brenmoor::GetDiskProcessesRequest* request,
                                brenmoor::GetDiskProcessesResponse* response) override;
  grpc::Status GetNetworkProcesses(grpc::ServerContext* context, const brenmoor::GetNetworkProcessesRequest* request,
                                   brenmoor::GetNetworkProcessesResponse* response) override;
  grpc::Status SetActiveView(grpc::ServerContext* context, const brenmoor::SetActiveViewRequest* request,
                             brenmoor::SetActiveViewResponse* response) override;
  grpc::Status GetDecisionRecords(grpc::ServerContext* context, const brenmoor::ListDecisionRecordsRequest* request,
                                  brenmoor::ListDecisionRecordsResponse* response) override;

  // A complete snapshot collected now; never throws for a failing source.
  brenmoor::TelemetrySnapshot CollectCurrentTelemetry();
  // Each fills one part from the hardware source; source failures pass on.
  void PopulateCpuTelemetry(brenmoor::TelemetrySnapshot* snapshot);
  void PopulateGpuTelemetry(brenmoor::TelemetrySnapshot* snapshot);
  void PopulateMemoryTelemetry(brenmoor::TelemetrySnapshot* snapshot);
  void PopulateDiskTelemetry(brenmoor::TelemetrySnapshot* snapshot);
  void PopulateMotherboardTelemetry(brenmoor::TelemetrySnapshot* snapshot);
  void PopulateNetworkTelemetry(brenmoor::TelemetrySnapshot* snapshot);
  void PopulateProcessTelemetry(brenmoor::TelemetrySnapshot* snapshot);
  void PopulateMultiViewProcessTelemetry(brenmoor::TelemetrySnapshot* snapshot);
  // While the sensor service's readings in use are older than it allows,
  // notes its status text (with their age) among the snapshot's data
  // sources; fresh readings add nothing.
  void NoteSensorReadingsAge(brenmoor::TelemetrySnapshot* snapshot);

  // The web server's getters.
  // The collector's latest snapshot; before the first one, a minimal
  // snapshot with the time stamp, CPU and memory.
  brenmoor::TelemetrySnapshot GetCurrentSensors();
  brenmoor::TelemetrySnapshot GetCurrentProcesses();
  // A complete snapshot, shared with every request and stream tick that
  // arrives while it is collected or within a quarter second after.
  brenmoor::TelemetrySnapshot GetCurrentTelemetry();
  std::shared_ptr<const FreshSnapshot> GetFreshTelemetry();
  // Full collections made for the shared snapshot so far.
  std::uint64_t fresh_collections() const { return fresh_telemetry_.collections(); }
  std::string GetNetworkTelemetryJson();
  // Unknown names select the dashboard without complaint.
  void SetActiveView(const std::string& view);
  void RefreshDiskDataWithReset();
  std::string GetActiveViewName() const;

  // Background refreshes of the disk and motherboard slots. Each waits for
  // the slot's previous refresh first; throws when no thread can be
  // started.
  void TriggerDiskUpdate();
  void TriggerMotherboardUpdate();
  // Starts a scan of the process slot unless one is under way; never waits.
  void TriggerProcessUpdate();
  // On-demand caches: rebuilt when older than 0.95 s and 1.5 s. The process
  // slot is as old as the moment its scan began; a stale one starts a scan
  // unless one is under way, and waits for the scan it started
  // `process_request_wait` at most. Its snapshot's time stamp is when the
  // scan it holds began.
  brenmoor::TelemetrySnapshot GetCachedNetworkTelemetry();
  brenmoor::TelemetrySnapshot GetCachedProcessTelemetry();
  // The drive list, read again when older than 20 s or empty.
  std::vector<DriveRecord> GetCachedDiskInfo();
  // Copies of the disk and motherboard slots, and a wait for every slot's
  // background refresh (tests, diagnostics).
  brenmoor::TelemetrySnapshot CachedDiskSnapshot();
  brenmoor::TelemetrySnapshot CachedMotherboardSnapshot();
  void WaitForBackgroundUpdates();

  // Stores the hardware inventory once the database is ready; never throws.
  // False when nothing could be stored, to be tried again at a later check.
  bool StoreInventoryToDatabase();

  // The health engine's views for the browser, as JSON texts; each answers
  // an object with "error" when the engine fails, and never throws.
  std::string GetCHEStatus();
  std::string GetCHEStatistics();
  std::string GetCHELearningProgress();
  std::string GetCHEv2Ensemble();
  std::string GetCHEv2Thresholds();
  std::string GetCHEv2Feedback();
  std::string GetCHESummary();
  // Hands the snapshot's metrics and top processes to the health engine of
  // the options; nothing without one.
  void SendTelemetryToCHE(const brenmoor::TelemetrySnapshot& snapshot);

  // Switches on the collector's pushes to the browser; not owned.
  void SetWebServer(HttpServer* server) { web_server_.store(server); }
  HardwareSource* hardware_source() { return hardware_monitor_.get(); }
  platform::Runtime& runtime() { return *runtime_; }
  const ConnectionLimits& connection_limits() const { return options_.connection_limits; }
  // Where a call's peer is found as its connection was accepted; unset (or
  // empty for a peer): looked up at the call (DescribeStreamPeer).
  void SetConnectionPeers(std::function<std::optional<StreamPeer>(std::string_view peer)> find);
  std::shared_ptr<platform::Runtime> shared_runtime() const { return runtime_; }
  // Batches handed to the health engine so far; read on the thread that
  // runs the collector cycles.
  std::int32_t health_engine_batches_sent() const { return che_batches_sent_; }

  // One collector cycle and what it carries to the next. The collector
  // thread runs the cycles; tests and the benchmark drive them directly.
  struct CollectorState {
    std::uint32_t interval_ms = 1000;
    std::uint32_t process_interval_ms = 2000;
    bool first = true;
    // A disk part still running when its cycle ended, merged by a later one.
    PartTask pending_disk;
    platform::SteadyTime last_process_refresh{};
  };
  CollectorState StartCollectorState();
  // Runs one cycle and returns the pause before the next; a source failure
  // passes on (the cycle's snapshot is then dropped).
  std::chrono::milliseconds RunCollectorCycle(CollectorState& state);

 private:
  // The engine of the options, else the process-wide one.
  Brenmoor::CHE::CHEEngine& HealthEngine();
  void BackgroundCollector(platform::StopSignal stop);
  platform::StopSignal CurrentStopSignal();
  // The synchronous server tells a handler of a cancellation only when
  // asked, and each asking polls the call's queue. A stream asks before each
  // of its writes; for a stream whose pause is longer than the watcher's
  // check, one watcher asks meanwhile and ends the pause of a stream whose
  // client has gone. At shut-down the watcher ends every stream's pause,
  // through the signal the stream handed in. `ended` is requested at once
  // when the service is not running.
  void WatchStream(grpc::ServerContext* context, std::chrono::milliseconds interval,
                   const platform::StopSignal& ended);
  void UnwatchStream(grpc::ServerContext* context);
  void WatchStreams(platform::StopSignal stop);
  void StopStreamWatcher();
  // Takes one of the `max_streams` stream places for `peer`, counted toward
  // `holder`'s share; the refusal when its share is taken. The handler
  // gives it back as it returns.
  StreamPlaces::Refusal TakeStreamPlace(const StreamPeer& peer, StreamPlaces::Holder& holder);

  // The steps of one collector cycle.
  // The first cycle: CPU, memory and GPU for instant display; the disk part
  // goes on into the next cycles, the network and board parts only warm
  // their sources up.
  void CollectFirstCycleParts(CollectorState& state, brenmoor::TelemetrySnapshot* snapshot);
  // Every later cycle: every part but the disk, which starts as a task of
  // its own (handed back) when the view shows it or the disk cache is stale.
  PartTask CollectCycleParts(brenmoor::TelemetrySnapshot* snapshot);
  bool DiskCacheIsStale();
  // The storage devices come from exactly one place: the pending disk part,
  // the cycle's own, or the disk cache.
  void MergeDiskParts(CollectorState& state, PartTask fresh_disk, brenmoor::TelemetrySnapshot* snapshot);
  void LendCachedDisks(brenmoor::TelemetrySnapshot* snapshot);
  void PublishLatest(const brenmoor::TelemetrySnapshot& snapshot);
  void RefreshProcessesWhenDue(CollectorState& state);
  PartTask StartPart(const char* name, brenmoor::TelemetrySnapshot (HardwareMonitorServiceImpl::*collect)());

  brenmoor::TelemetrySnapshot CollectDiskOnlySnapshot();
  brenmoor::TelemetrySnapshot CollectMotherboardOnlySnapshot();
  brenmoor::TelemetrySnapshot CollectNetworkOnlySnapshot();
  brenmoor::TelemetrySnapshot CollectProcessOnlySnapshot();
  brenmoor::TelemetrySnapshot GetCachedPartial(CachedSnapshot& slot, std::chrono::nanoseconds limit,
                                               brenmoor::TelemetrySnapshot (HardwareMonitorServiceImpl::*build)());
  void StartSlotRefresh(CachedSnapshot& slot, const char* thread_name,
                        brenmoor::TelemetrySnapshot (HardwareMonitorServiceImpl::*build)(), const char* failure);
  // Starts a scan of the process slot on its thread unless one is under
  // way; the signal requested when the scan it started has ended, nothing
  // when it started none.
  std::optional<platform::StopSignal> StartProcessScan();
  void RunProcessScan();

  // The inventory of GetHardwareInventory; record failures pass on.
  void FillHardwareInventory(brenmoor::HardwareInventory* inventory);
  void CheckInventory(const brenmoor::TelemetrySnapshot& snapshot);
  void PushBrowserUpdate(HttpServer* server, const brenmoor::TelemetrySnapshot& snapshot);
  void PushBrowserEvents(HttpServer& server);
  void FeedHealthEngine(std::uint32_t interval_ms, const brenmoor::TelemetrySnapshot& snapshot);
  Brenmoor::ConfigSnapshot ReadConfig() const;

  TelemetryServiceOptions options_;
  std::shared_ptr<platform::Runtime> runtime_;
  std::shared_ptr<InventoryDatabase> database_;
  FreshSnapshotSharer fresh_telemetry_;

  std::int32_t active_view_ = 0;
  mutable std::mutex view_mutex_;
  std::unique_ptr<HardwareSource> hardware_monitor_;
  platform::SteadyTime start_time_;
  platform::RuntimeThread collector_thread_;
  std::atomic<bool> running_{false};
  // Ends the collector's pause and every stream's pause at shut-down; a
  // fresh one for each start, since a signal is never cleared.
  std::mutex stop_mutex_;
  platform::StopSignal stop_;
  // A Shutdown ran since the last Initialize (under stop_mutex_).
  bool shut_down_ = false;
  StreamPlaces stream_places_;
  std::mutex connection_peers_mutex_;
  std::function<std::optional<StreamPeer>(std::string_view peer)> connection_peers_;
  std::mutex watch_mutex_;
  struct WatchedStream {
    platform::StopSignal ended;
    // Whether the watcher asks for this stream's cancellation: its pause
    // is longer than the watcher's check.
    bool long_pause = false;
  };
  std::map<grpc::ServerContext*, WatchedStream> watched_streams_;
  // Ends the watcher's pause while no open stream needs its checks.
  platform::StopSignal watcher_wake_;
  // Started with the first stream, stopped with the service.
  platform::RuntimeThread stream_watcher_;
  std::mutex latest_mutex_;
  brenmoor::TelemetrySnapshot latest_snapshot_;
  std::atomic<bool> has_latest_{false};
  std::atomic<HttpServer*> web_server_{nullptr};
  // Held across the (possibly slow) drive read, so that concurrent readers
  // wait for one read instead of starting several.
  std::mutex disk_info_mutex_;
  std::vector<DriveRecord> disk_info_cache_;
  platform::SteadyTime disk_info_time_{};

  // Timers and counters that outlive a collector restart; the collector
  // thread alone touches them.
  std::uint32_t inventory_check_count_ = 0;
  std::optional<platform::SteadyTime> last_inventory_check_;
  int inventory_attempts_ = 0;
  bool inventory_stored_ = false;
  // When each of the options' browser events was last pushed.
  std::vector<std::optional<platform::SteadyTime>> browser_event_times_;
  std::optional<platform::SteadyTime> last_che_feed_;
  std::int32_t che_batches_sent_ = 0;

  // The collector's disk part of each cycle on the dashboard.
  platform::RuntimeWorker cycle_disk_worker_;

  // The process slot's scan: one at a time, on the slot's thread, for the
  // collector and every request alike, so that neither queues behind it.
  // `process_scan_done_` is requested when the scan under way has ended,
  // and at shut-down, which ends the requests' waits for it.
  std::mutex process_scan_lock_;
  bool process_scan_running_ = false;        // under process_scan_lock_
  platform::StopSignal process_scan_done_;   // under process_scan_lock_
  // Declared last: destroyed first, each waiting for its background task,
  // which reads the members above.
  CachedSnapshot disk_cache_;
  CachedSnapshot motherboard_cache_;
  CachedSnapshot network_cache_;
  // Refreshed every PROCESS_POLL_MS, on one thread kept until Shutdown.
  CachedSnapshot process_cache_{CachedSnapshot::Refreshes::kLastingThread};
};

}  // namespace brenmoor::service
