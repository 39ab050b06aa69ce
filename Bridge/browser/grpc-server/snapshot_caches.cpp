// Snapshot assembly from the hardware source, the partial caches, their
// background refreshes and the synchronous getters of the telemetry service.

#include <exception>
#include <memory>
#include <optional>

#include "Bridge/browser/browser-update/sse_broadcaster.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/service_log.h"
#include "Bridge/browser/grpc-server/snapshot_assembly.h"
#include "Core/shared-utils/src/text/text.h"
#include "Platform/proc_text/collection_files.h"
#include "proto/message_json.h"

namespace brenmoor::service {

using Brenmoor::Logging::LogLevel;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

// Drops the fraction: 500.9 ms counts as 500, so a test such as "took > 500" first holds at a full
// 501 ms.
long long WholeMilliseconds(platform::SteadyTime::duration duration) {
  return std::chrono::duration_cast<milliseconds>(duration).count();
}

// Exact, case-sensitive match against the first seven view names; -1 when none fits, which
// SetActiveView turns into 0.
int ViewNumber(const std::string& name) {
  for (int i = 0; i < 7; ++i) {
    if (name == HardwareMonitorServiceImpl::kViewNames[i]) return i;
  }
  return -1;
}

}  // namespace

void HardwareMonitorServiceImpl::PopulateCpuTelemetry(brenmoor::TelemetrySnapshot* snapshot) {
  FillCpuTelemetry(hardware_monitor_->GetCpuInfo(), snapshot);
}

void HardwareMonitorServiceImpl::PopulateGpuTelemetry(brenmoor::TelemetrySnapshot* snapshot) {
  FillGpuTelemetry(hardware_monitor_->GetGpuInfo(), snapshot);
}

void HardwareMonitorServiceImpl::PopulateMemoryTelemetry(brenmoor::TelemetrySnapshot* snapshot) {
  FillMemoryTelemetry(hardware_monitor_->GetMemoryInfo(), snapshot);
}

// The drives come from the list GetCachedDiskInfo keeps, so a snapshot stamped now can carry drive
// readings almost 20 seconds old.
void HardwareMonitorServiceImpl::PopulateDiskTelemetry(brenmoor::TelemetrySnapshot* snapshot) {
  FillDiskTelemetry(GetCachedDiskInfo(), snapshot);
}

void HardwareMonitorServiceImpl::PopulateMotherboardTelemetry(brenmoor::TelemetrySnapshot* snapshot) {
  const auto start = runtime_->SteadyNow();
  const hardware::MotherboardInfo board = hardware_monitor_->GetMotherboardInfo();
  const long long took = WholeMilliseconds(runtime_->SteadyNow() - start);
  LogService(LogLevel::Debug, "[MOTHERBOARD] GetMotherboardInfo took " + std::to_string(took) + "ms");
  if (took > 500) LogService(LogLevel::Warn, "[WARNING] GetMotherboardInfo took " + std::to_string(took) + "ms");
  FillMotherboardTelemetry(board, snapshot);
}

void HardwareMonitorServiceImpl::PopulateNetworkTelemetry(brenmoor::TelemetrySnapshot* snapshot) {
  if (!hardware_monitor_) return;
  const auto adapters = hardware_monitor_->GetNetworkAdapters();
  LogService(LogLevel::Debug, "[PopulateNetworkTelemetry] Found " + std::to_string(adapters.size()) + " network adapters");
  // FillNetworkTelemetry counts only adapters that have a name, so this line can follow a "Found 3
  // network adapters" line when none of the three is named.
  if (FillNetworkTelemetry(adapters, snapshot) == 0) LogService(LogLevel::Debug, "[NETWORK] No network adapters found");
}

void HardwareMonitorServiceImpl::PopulateProcessTelemetry(brenmoor::TelemetrySnapshot* snapshot) {
  // Ranking 0 supplies the CPU list and 2 the memory list. With 15 entries in each and 5 processes
  // in both, 25 entries are added. Both lists are fetched before the merge starts, so a failure in
  // either leaves the snapshot without process entries.
  AppendMergedProcesses(hardware_monitor_->GetTopProcesses(0, 15), hardware_monitor_->GetTopProcesses(2, 15),
                        snapshot);
}

// Appends the CPU ranking alone, without the memory list that PopulateProcessTelemetry merges in.
// It does not scan; CollectProcessOnlySnapshot calls UpdateProcesses first for that reason.
void HardwareMonitorServiceImpl::PopulateMultiViewProcessTelemetry(brenmoor::TelemetrySnapshot* snapshot) {
  for (const auto& process : hardware_monitor_->GetTopProcesses(0, 15)) {
    ConvertProcessInfoToMetrics(process, snapshot->add_top_processes());
  }
  LogService(LogLevel::Debug, "    [MULTI-VIEW] DEPRECATED: Using CPU-prioritized fallback - ");
  LogService(LogLevel::Debug,
             "    [MULTI-VIEW] RECOMMENDATION: Use separate GetCpuProcesses() and GetMemoryProcesses() endpoints");
}

void HardwareMonitorServiceImpl::NoteSensorReadingsAge(brenmoor::TelemetrySnapshot* snapshot) {
  // The records keep serving the last readings while the sensor service
  // is stopped, hung or restarting; whoever reads them must see how old
  // they are.
  const hardware::LHMStatus status = hardware_monitor_->GetLHMStatus();
  // The entry is written only while the readings are stale; otherwise the key is not added here.
  if (status.stale) (*snapshot->mutable_data_sources())[utils::SSEBroadcaster::kSensorStatusSource] = status.message;
}

// Builds a full snapshot on the calling thread. Each part runs in its own try block, so a part
// that throws a standard exception is logged and the others are still filled in; the caller gets
// an incomplete snapshot rather than an error.
brenmoor::TelemetrySnapshot HardwareMonitorServiceImpl::CollectCurrentTelemetry() {
  // The parts of one snapshot read each kernel file once, as a collector
  // cycle's do: the processor and memory records both want /proc/stat and
  // /proc/meminfo.
  const platform::proc_text::CollectionScope files(std::make_shared<platform::proc_text::CollectionFiles>());
  brenmoor::TelemetrySnapshot snapshot;
  // Whole seconds only, taken before the parts are read: 12:00:00.900 is stored as 12:00:00. The
  // partial snapshots use SetTimestamp and keep the fraction.
  snapshot.mutable_timestamp()->set_seconds(
      std::chrono::duration_cast<std::chrono::seconds>(runtime_->SystemNow().time_since_epoch()).count());

  using Populate = void (HardwareMonitorServiceImpl::*)(brenmoor::TelemetrySnapshot*);
  struct Part {
    Populate populate;
    // Ends in a colon and a space, because the exception's text is appended directly.
    const char* failure;
  };
  // The parts run in this order. A new part needs a row here; the process part stays outside the
  // table because its duration is measured.
  static constexpr Part kParts[] = {
      {&HardwareMonitorServiceImpl::PopulateCpuTelemetry, "Error collecting CPU telemetry: "},
      {&HardwareMonitorServiceImpl::PopulateGpuTelemetry, "Error collecting GPU telemetry: "},
      {&HardwareMonitorServiceImpl::PopulateMemoryTelemetry, "Error collecting Memory telemetry: "},
      {&HardwareMonitorServiceImpl::PopulateDiskTelemetry, "Error collecting Disk telemetry: "},
      {&HardwareMonitorServiceImpl::PopulateMotherboardTelemetry, "Error collecting Motherboard telemetry: "},
      {&HardwareMonitorServiceImpl::PopulateNetworkTelemetry, "Error collecting Network telemetry: "},
  };
  for (const Part& part : kParts) {
    try {
      (this->*part.populate)(&snapshot);
    } catch (const std::exception& e) {
      LogServiceTimed(LogLevel::Error, std::string(part.failure) + e.what());
    }
  }
  try {
    NoteSensorReadingsAge(&snapshot);
  } catch (const std::exception& e) {
    LogServiceTimed(LogLevel::Error, std::string("Error reading the sensor service's state: ") + e.what());
  }
  // Stays 0 when the process part throws, so the debug line below then reports 0 ms for a failed
  // collection as well.
  long long process_ms = 0;
  const auto start = runtime_->SteadyNow();
  try {
    PopulateProcessTelemetry(&snapshot);
    process_ms = WholeMilliseconds(runtime_->SteadyNow() - start);
  } catch (const std::exception& e) {
    LogServiceTimed(LogLevel::Error, std::string("Error collecting Process telemetry: ") + e.what());
  }
  // Every polled request comes here: the local time is formatted only for a
  // line that is kept.
  if (ServiceLogKeeps(LogLevel::Debug)) {
    LogService(LogLevel::Debug, FormatBracketedTime(runtime_->SystemNow()) +
                                    " Service updates: processes=" + std::to_string(process_ms) + "ms");
  }
  return snapshot;
}

brenmoor::TelemetrySnapshot HardwareMonitorServiceImpl::CollectDiskOnlySnapshot() {
  brenmoor::TelemetrySnapshot snapshot;
  SetTimestamp(snapshot.mutable_timestamp(), runtime_->SystemNow());
  PopulateDiskTelemetry(&snapshot);
  return snapshot;
}

brenmoor::TelemetrySnapshot HardwareMonitorServiceImpl::CollectMotherboardOnlySnapshot() {
  brenmoor::TelemetrySnapshot snapshot;
  SetTimestamp(snapshot.mutable_timestamp(), runtime_->SystemNow());
  PopulateMotherboardTelemetry(&snapshot);
  return snapshot;
}

// Sets no time stamp, unlike the other partial snapshots, so has_timestamp() is false on the
// result.
brenmoor::TelemetrySnapshot HardwareMonitorServiceImpl::CollectNetworkOnlySnapshot() {
  brenmoor::TelemetrySnapshot snapshot;
  PopulateNetworkTelemetry(&snapshot);
  return snapshot;
}

brenmoor::TelemetrySnapshot HardwareMonitorServiceImpl::CollectProcessOnlySnapshot() {
  brenmoor::TelemetrySnapshot snapshot;
  SetTimestamp(snapshot.mutable_timestamp(), runtime_->SystemNow());
  // Has to come before the list is read below, and after the time stamp is set, so that the stamp
  // marks the start of the scan and not its end.
  if (hardware_monitor_) hardware_monitor_->UpdateProcesses();
  PopulateMultiViewProcessTelemetry(&snapshot);
  return snapshot;
}

// Rebuilds a slot on a background thread. The build runs without the slot's lock, so readers keep
// getting the old snapshot meanwhile; the lock is held only to swap in the new one. On failure the
// old snapshot and its age stay. The task keeps references to this object and the slot and the
// bare failure pointer, so all three must outlive it.
void HardwareMonitorServiceImpl::StartSlotRefresh(CachedSnapshot& slot, const char* thread_name,
                                                  brenmoor::TelemetrySnapshot (HardwareMonitorServiceImpl::*build)(),
                                                  const char* failure) {
  slot.StartBackgroundUpdate(*runtime_, thread_name, [this, &slot, build, failure] {
    try {
      brenmoor::TelemetrySnapshot fresh = (this->*build)();
      std::lock_guard lock(slot.lock);
      slot.snapshot = std::move(fresh);
      slot.last_update = runtime_->SteadyNow();
    } catch (const std::exception& e) {
      LogServiceTimed(LogLevel::Error, std::string(failure) + e.what());
    } catch (...) {
      LogServiceTimed(LogLevel::Error, std::string(failure) + "unknown exception");
    }
  });
}

void HardwareMonitorServiceImpl::TriggerDiskUpdate() {
  StartSlotRefresh(disk_cache_, "tel-disk-cache", &HardwareMonitorServiceImpl::CollectDiskOnlySnapshot,
                   "[ERROR] Disk background update failed: ");
}

void HardwareMonitorServiceImpl::TriggerMotherboardUpdate() {
  StartSlotRefresh(motherboard_cache_, "tel-board-cache", &HardwareMonitorServiceImpl::CollectMotherboardOnlySnapshot,
                   "[ERROR] Motherboard background update failed: ");
}

// Drops the returned signal, so the caller does not wait for the scan; does nothing when one is
// already running.
void HardwareMonitorServiceImpl::TriggerProcessUpdate() { StartProcessScan(); }

// Claims the single scan and starts it in the background. The returned signal is requested when
// the scan ends; an empty result means another scan is running or the start failed. The copies
// held by the task, by process_scan_done_ and by the caller must share one state, because the
// task's Request is what ends a caller's wait.
std::optional<platform::StopSignal> HardwareMonitorServiceImpl::StartProcessScan() {
  const platform::StopSignal done;
  {
    std::lock_guard lock(process_scan_lock_);
    // A scan of a few thousand processes takes seconds on a busy machine, up
    // to a minute: a second one queued behind it would hold its caller that
    // long, only to scan again what the first one is scanning.
    if (process_scan_running_) return std::nullopt;
    // Set under the same lock as the test above, so of two callers arriving together only one
    // starts a scan.
    process_scan_running_ = true;
    process_scan_done_ = done;
  }
  try {
    // The slot's previous task has ended but for these last steps: this
    // does not wait on a scan.
    process_cache_.StartBackgroundUpdate(*runtime_, "tel-proc-cache", [this, done] {
      // Must not let an exception out: the flag would stay set and no later scan could start.
      // RunProcessScan catches everything for this reason.
      RunProcessScan();
      {
        std::lock_guard lock(process_scan_lock_);
        process_scan_running_ = false;
      }
      // Comes after the flag is cleared, so that a caller woken by the signal can start the next
      // scan at once instead of finding this one still marked as running.
      done.Request();
    });
    return done;
  } catch (const std::exception& e) {
    LogServiceTimed(LogLevel::Error, std::string("[ERROR] Process background update failed: ") + e.what());
  } catch (...) {
    LogServiceTimed(LogLevel::Error, "[ERROR] Process background update failed: unknown exception");
  }
  // No task is left to undo the claim, so it is undone here. Without the reset every later call
  // would return empty, and without the request anyone waiting on process_scan_done_ would not be
  // woken.
  std::lock_guard lock(process_scan_lock_);
  process_scan_running_ = false;
  done.Request();
  return std::nullopt;
}

// Collects without the slot's lock, so requests can read the previous views during a long scan. A
// failed scan changes neither the views nor their age, and the next request that finds them too
// old tries again.
void HardwareMonitorServiceImpl::RunProcessScan() {
  try {
    // The views are as old as the moment their scan began: it lists the
    // processes first, and one started later is not among them. The
    // snapshot's time stamp is that moment too.
    const platform::SteadyTime began = runtime_->SteadyNow();
    brenmoor::TelemetrySnapshot fresh = CollectProcessOnlySnapshot();
    std::lock_guard lock(process_cache_.lock);
    process_cache_.snapshot = std::move(fresh);
    process_cache_.last_update = began;
  } catch (const std::exception& e) {
    LogServiceTimed(LogLevel::Error, std::string("[ERROR] Process background update failed: ") + e.what());
  } catch (...) {
    LogServiceTimed(LogLevel::Error, "[ERROR] Process background update failed: unknown exception");
  }
}

// Waits for the slots one after another. Do not call it while holding a slot's lock: the task
// needs that lock to store its result, and neither side would go on.
void HardwareMonitorServiceImpl::WaitForBackgroundUpdates() {
  for (CachedSnapshot* slot : {&disk_cache_, &motherboard_cache_, &network_cache_, &process_cache_}) {
    slot->WaitForBackgroundUpdate();
  }
}

// Returns the slot's snapshot, rebuilding it on the calling thread when it is older than the
// limit. If the build throws, the slot stays as it was, the lock is released and the exception
// reaches the caller. The build function must not take the same slot's lock.
brenmoor::TelemetrySnapshot HardwareMonitorServiceImpl::GetCachedPartial(
    CachedSnapshot& slot, nanoseconds limit, brenmoor::TelemetrySnapshot (HardwareMonitorServiceImpl::*build)()) {
  // Held through a rebuild, so that concurrent callers wait and then find
  // the fresh content instead of building again.
  std::lock_guard lock(slot.lock);
  if (slot.IsOlderThan(runtime_->SteadyNow(), limit)) {
    brenmoor::TelemetrySnapshot fresh = (this->*build)();
    slot.snapshot = fresh;
    // Read after the build, so the time spent building does not count towards the content's age.
    slot.last_update = runtime_->SteadyNow();
    return fresh;
  }
  return slot.snapshot;
}

brenmoor::TelemetrySnapshot HardwareMonitorServiceImpl::GetCachedNetworkTelemetry() {
  // Just under 950 ms, so requests that follow each other faster than that share one read of the
  // adapters.
  return GetCachedPartial(network_cache_, nanoseconds(949'999'999),
                          &HardwareMonitorServiceImpl::CollectNetworkOnlySnapshot);
}

brenmoor::TelemetrySnapshot HardwareMonitorServiceImpl::GetCachedProcessTelemetry() {
  {
    // This lock must be gone before the wait below: RunProcessScan needs it to store its views,
    // and a waiting holder would block the very scan it waits for.
    std::lock_guard lock(process_cache_.lock);
    // Age counts from the start of the scan. Views from a scan that took 2 seconds are already
    // past this limit when stored, so the next request starts another scan.
    if (!process_cache_.IsOlderThan(runtime_->SteadyNow(), nanoseconds(1'499'999'999))) {
      return process_cache_.snapshot;
    }
  }
  // A request waits only for a scan it starts itself, and only a few
  // seconds: one that finds another's scan under way answers at once from
  // the last finished scan, as one whose own scan outlasts the wait does.
  // The scan goes on and is stored for the requests after it. A stopping
  // service answers at once.
  if (const std::optional<platform::StopSignal> scan = StartProcessScan()) {
    if (!CurrentStopSignal().Requested()) runtime_->WaitFor(options_.process_request_wait, *scan);
  }
  // Returned without a second age check, as the wait may have ended early. Before a first scan has
  // been stored this is the slot's initial content, which is why GetCurrentProcesses tests for a
  // time stamp.
  std::lock_guard lock(process_cache_.lock);
  return process_cache_.snapshot;
}

// The lock is held during the read, so concurrent callers wait and share one result. If the read
// throws, the old list and its time stay and the next call tries again.
std::vector<DriveRecord> HardwareMonitorServiceImpl::GetCachedDiskInfo() {
  std::lock_guard lock(disk_info_mutex_);
  const auto now = runtime_->SteadyNow();
  // An age of exactly 20 seconds is read again, one nanosecond less is not. An empty list counts
  // as nothing cached, so it is read again on every call.
  if (now - disk_info_time_ > nanoseconds(19'999'999'999) || disk_info_cache_.empty()) {
    const auto read_start = runtime_->SteadyNow();
    disk_info_cache_ = hardware_monitor_->GetDiskInfo();
    // The time from before the read: after a read of 4 seconds the list is served for about 16
    // more.
    disk_info_time_ = now;
    const long long took = WholeMilliseconds(runtime_->SteadyNow() - read_start);
    const std::string message = "[DISK] Disk info collection took " + std::to_string(took) + "ms";
    // Up to 300 ms nothing is logged, from 301 to 3000 ms a warning, and from 3001 ms an error.
    if (took > 3000) {
      LogService(LogLevel::Error, message);
    } else if (took > 300) {
      LogService(LogLevel::Warn, message);
    }
  }
  return disk_info_cache_;
}

// Returns what the slot holds, without checking its age or starting a refresh; TriggerDiskUpdate
// is what renews it.
brenmoor::TelemetrySnapshot HardwareMonitorServiceImpl::CachedDiskSnapshot() {
  std::lock_guard lock(disk_cache_.lock);
  return disk_cache_.snapshot;
}

brenmoor::TelemetrySnapshot HardwareMonitorServiceImpl::CachedMotherboardSnapshot() {
  std::lock_guard lock(motherboard_cache_.lock);
  return motherboard_cache_.snapshot;
}

// Copies the latest background snapshot; until there is one, reads only the processor and memory
// on the calling thread to keep the first answer short. Exceptions from those two reads reach the
// caller.
brenmoor::TelemetrySnapshot HardwareMonitorServiceImpl::GetCurrentSensors() {
  // Tested before the lock is taken, so the flag may be set only once latest_snapshot_ has been
  // filled.
  if (has_latest_.load()) {
    const auto start = runtime_->SteadyNow();
    brenmoor::TelemetrySnapshot copy;
    {
      std::lock_guard lock(latest_mutex_);
      copy = latest_snapshot_;
    }
    // Includes the wait for latest_mutex_, so a high figure can mean a busy lock rather than a
    // slow copy.
    const long long took = WholeMilliseconds(runtime_->SteadyNow() - start);
    if (took >= 6) LogService(LogLevel::Debug, "[SENSORS] Response time: " + std::to_string(took) + "ms (slow copy?)");
    return copy;
  }
  LogService(LogLevel::Debug, "[SENSORS] No background data yet - collecting minimal instant data...");
  brenmoor::TelemetrySnapshot minimal;
  SetTimestamp(minimal.mutable_timestamp(), runtime_->SystemNow());
  PopulateCpuTelemetry(&minimal);
  PopulateMemoryTelemetry(&minimal);
  return minimal;
}

brenmoor::TelemetrySnapshot HardwareMonitorServiceImpl::GetCurrentProcesses() {
  brenmoor::TelemetrySnapshot snapshot;
  try {
    // Scanned as the process lists are, and dated from their scan.
    const brenmoor::TelemetrySnapshot scanned = GetCachedProcessTelemetry();
    if (scanned.has_timestamp()) {
      *snapshot.mutable_timestamp() = scanned.timestamp();
    } else {
      SetTimestamp(snapshot.mutable_timestamp(), runtime_->SystemNow());
    }
    // Only the time stamp is taken from the cached scan; the entries are asked from the hardware
    // source again. If that throws, the snapshot goes out with its stamp and whatever entries were
    // already added.
    if (hardware_monitor_) PopulateMultiViewProcessTelemetry(&snapshot);
  } catch (const std::exception& e) {
    LogServiceTimed(LogLevel::Error, std::string("Error collecting process data: ") + e.what());
  }
  return snapshot;
}

brenmoor::TelemetrySnapshot HardwareMonitorServiceImpl::GetCurrentTelemetry() { return GetFreshTelemetry()->message(); }

// Shares one read-only snapshot with its callers, who can use it without copying the message.
std::shared_ptr<const FreshSnapshot> HardwareMonitorServiceImpl::GetFreshTelemetry() { return fresh_telemetry_.Get(); }

// Standard exceptions and conversion failures both come back as a JSON object with an "error"
// member. QuoteJson quotes the text, so quotation marks in a message do not break the JSON.
std::string HardwareMonitorServiceImpl::GetNetworkTelemetryJson() {
  try {
    const brenmoor::TelemetrySnapshot snapshot = GetCachedNetworkTelemetry();
    std::string error;
    if (auto json = brenmoor::MessageToJson(snapshot, &error)) return *json;
    return "{\"error\":" + brenmoor::text::QuoteJson("JSON conversion failed: " + error) + "}";
  } catch (const std::exception& e) {
    return "{\"error\":" + brenmoor::text::QuoteJson(e.what()) + "}";
  }
}

std::string HardwareMonitorServiceImpl::GetActiveViewName() const {
  std::lock_guard lock(view_mutex_);
  // Number 0 and anything outside 1 to 6 read as "dashboard".
  return active_view_ >= 1 && active_view_ <= 6 ? kViewNames[active_view_] : "dashboard";
}

void HardwareMonitorServiceImpl::SetActiveView(const std::string& view) {
  std::lock_guard lock(view_mutex_);
  const int number = ViewNumber(view);
  // An unknown name is stored as 0, so GetActiveViewName then answers "dashboard". The tests below
  // look at the text itself, so such a name starts no refresh.
  active_view_ = number < 0 ? 0 : number;
  LogService(LogLevel::Debug, "[GRPC] Active view changed to: " + view);
  if (view == "dashboard" || view == "disk") {
    TriggerDiskUpdate();
  } else if (view == "motherboard") {
    TriggerMotherboardUpdate();
  }
}

// Makes the next GetCachedDiskInfo call read the drives again; it reads nothing itself, and the
// snapshot in disk_cache_ stays until the next disk update.
void HardwareMonitorServiceImpl::RefreshDiskDataWithReset() {
  try {
    // Done before the list is aged: a caller slipping in between the other way round could read
    // from the source before its reset and keep that result for 20 seconds.
    hardware_monitor_->ResetDiskCache();
    {
      std::lock_guard lock(disk_info_mutex_);
      // An hour back is far beyond the 20-second limit, so the list counts as expired although its
      // content is still there.
      disk_info_time_ = runtime_->SteadyNow() - std::chrono::seconds(3600);
    }
    LogService(LogLevel::Debug, "Disk cache invalidated with baseline reset for immediate refresh");
  } catch (const std::exception& e) {
    LogServiceTimed(LogLevel::Error, std::string("Error refreshing disk data with reset: ") + e.what());
  } catch (...) {
    LogServiceTimed(LogLevel::Error, "Unknown error refreshing disk data with reset");
  }
}

}  // namespace brenmoor::service
