// The unary rpcs of brenmoor.HardwareMonitorService: the five process lists,
// the health check, the (empty) history, the view switch and the decision
// records.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/service_log.h"
#include "Bridge/browser/grpc-server/snapshot_assembly.h"
#include "Core/che/che_engine.h"

namespace brenmoor::service {

using Brenmoor::Logging::LogLevel;

namespace {

// Wall-clock time, unlike the uptime in HealthCheck, because clients read it as a date.
std::uint64_t NowMilliseconds(const platform::Runtime& runtime) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(runtime.SystemNow().time_since_epoch()).count());
}

// When the process views were made: the time stamp of the scan that made
// them, or now when no scan has been stored yet (the views are then those
// the source made as it started).
std::uint64_t ViewsMilliseconds(const platform::Runtime& runtime, const brenmoor::TelemetrySnapshot& scan) {
  if (!scan.has_timestamp()) return NowMilliseconds(runtime);
  // The seconds are widened to 64 bits before they are multiplied, and the nanoseconds are cut to
  // whole milliseconds: 12 s and 345,678,900 ns give 12,345.
  return static_cast<std::uint64_t>(scan.timestamp().seconds()) * 1000u +
         static_cast<std::uint64_t>(scan.timestamp().nanos() / 1'000'000);
}

// An unset number in the request arrives as 0, which therefore means the default of 10 and not an
// empty list. There is no upper bound here; the source gets the number as it came.
std::size_t LimitOf(std::uint32_t requested) { return requested == 0 ? 10 : requested; }

// Gives the same scaling as ConvertProcessInfoToMetrics, so the memory figures of the disk and
// network lists agree with those of the other lists: 512 becomes 524,288.
std::uint64_t TimesKilo(std::uint64_t figure) {
  return static_cast<std::uint64_t>(static_cast<double>(figure) * 1024.0);
}

// The CPU, GPU and memory lists share their steps and texts; `tag` is the
// bracketed list name of the log lines.
template <typename Response>
grpc::Status TopProcessList(const platform::Runtime& runtime, HardwareSource* source, int kind, std::uint32_t requested,
                            const std::string& tag, const std::string& fatal_text,
                            const std::function<brenmoor::TelemetrySnapshot()>& refresh, Response* response) {
  // The outer guard catches what the inner ones do not cover, such as a throwing refresh, so that
  // no exception leaves the handler. Failures with a guard of their own return a more specific
  // text.
  try {
    const std::size_t limit = LimitOf(requested);
    // Checked before the refresh, so a service without a source answers at once and does no scan
    // work.
    if (source == nullptr) {
      LogServiceTimed(LogLevel::Error, "    " + tag + " ERROR: hardware_monitor_ is null!");
      return grpc::Status(grpc::StatusCode::INTERNAL, "Hardware monitor not available");
    }
    // The refresh comes before the views are read, and its time stamp is kept for the response.
    // Asking for the views first would pair them with the time of a scan that may have come after
    // them.
    const std::uint64_t views_ms = ViewsMilliseconds(runtime, refresh());
    std::vector<hardware::ProcessInfo> processes;
    try {
      // The callers pass 0 for CPU, 1 for GPU and 2 for memory; the number goes to the source
      // unchanged.
      processes = source->GetTopProcesses(kind, limit);
    } catch (const std::exception& e) {
      LogServiceTimed(LogLevel::Error, "    " + tag + " ERROR in GetTopProcesses: " + e.what());
      return grpc::Status(grpc::StatusCode::INTERNAL, "Failed to get top processes");
    } catch (...) {
      LogServiceTimed(LogLevel::Error, "    " + tag + " ERROR: Unknown exception in GetTopProcesses");
      return grpc::Status(grpc::StatusCode::INTERNAL, "Unknown error in get top processes");
    }
    try {
      // Entries are added one by one, so a failure midway leaves a partly filled response. That
      // does no harm, as gRPC sends no message along with a failed status of a unary call.
      for (const auto& process : processes) ConvertProcessInfoToMetrics(process, response->add_processes());
    } catch (const std::exception& e) {
      LogServiceTimed(LogLevel::Error, "    " + tag + " ERROR in protobuf conversion: " + e.what());
      return grpc::Status(grpc::StatusCode::INTERNAL, "Failed to convert process");
    } catch (...) {
      LogServiceTimed(LogLevel::Error, "    " + tag + " ERROR: Unknown exception in protobuf conversion");
      return grpc::Status(grpc::StatusCode::INTERNAL, "Unknown error in conversion");
    }
    try {
      response->set_timestamp_ms(views_ms);
    } catch (const std::exception& e) {
      LogServiceTimed(LogLevel::Error, "    " + tag + " ERROR setting timestamp: " + e.what());
      return grpc::Status(grpc::StatusCode::INTERNAL, "Failed to set timestamp");
    }
    return grpc::Status::OK;
  } catch (const std::exception& e) {
    // The detail goes to the log, while the client gets the fixed text of its list.
    LogServiceTimed(LogLevel::Error, "    " + tag + " FATAL ERROR: " + e.what());
    return grpc::Status(grpc::StatusCode::INTERNAL, fatal_text);
  } catch (...) {
    LogServiceTimed(LogLevel::Error, "    " + tag + " FATAL ERROR: Unknown exception");
    return grpc::Status(grpc::StatusCode::INTERNAL, "Unknown fatal error");
  }
}

// The fields that the disk and network lists have in common. They do not go through
// ConvertProcessInfoToMetrics, so GPU figures and uptime stay unset there, and each list adds its
// own rates afterwards in its own unit.
void FillIdentity(const hardware::ProcessInfo& process, brenmoor::ProcessMetrics* metrics) {
  metrics->set_pid(process.pid);
  metrics->set_name(process.name);
  metrics->set_executable_path(process.path);
  metrics->set_cpu_percent(process.cpu_percent);
  metrics->set_memory_mb(TimesKilo(process.working_set_mb));
  metrics->set_private_memory_mb(TimesKilo(process.private_mb));
  metrics->set_private_working_set_mb(TimesKilo(process.private_working_set_mb));
}

// The disk and network lists: one outer guard only.
template <typename Response, typename Fetch, typename Fill>
grpc::Status RateProcessList(const platform::Runtime& runtime, HardwareSource* source, std::uint32_t requested,
                             const std::string& tag, const std::string& fatal_text,
                             const std::function<brenmoor::TelemetrySnapshot()>& refresh, Fetch fetch, Fill fill,
                             Response* response) {
  try {
    // The fetch callbacks of both callers dereference the same source pointer without a check, so
    // this test must stay ahead of fetch.
    if (source == nullptr) {
      LogServiceTimed(LogLevel::Error, "    " + tag + " ERROR: hardware_monitor_ is null!");
      return grpc::Status(grpc::StatusCode::INTERNAL, "Hardware monitor not available");
    }
    // As in TopProcessList, the refresh precedes the fetch so that the time stamp is not newer
    // than the views.
    const std::uint64_t views_ms = ViewsMilliseconds(runtime, refresh());
    // A zero limit is replaced by the default here, so the callbacks receive a count they can pass
    // straight on. What they throw ends in the guards below with the list's fatal text.
    const auto processes = fetch(LimitOf(requested));
    // The tag doubles as a switch: a changed tag text in GetDiskProcesses would silently drop this
    // line.
    if (tag == "[DISK PROCESSES]") {
      LogService(LogLevel::Debug, "[gRPC] GetDiskProcesses: Returning " + std::to_string(processes.size()) + " processes");
    }
    // The callback fills an entry that is already part of the response, so it needs no copy and no
    // return value.
    for (const auto& process : processes) fill(process, response->add_processes());
    response->set_timestamp_ms(views_ms);
    return grpc::Status::OK;
  } catch (const std::exception& e) {
    LogServiceTimed(LogLevel::Error, "    " + tag + " FATAL ERROR: " + e.what());
    return grpc::Status(grpc::StatusCode::INTERNAL, fatal_text);
  } catch (...) {
    LogServiceTimed(LogLevel::Error, "    " + tag + " FATAL ERROR: Unknown exception");
    return grpc::Status(grpc::StatusCode::INTERNAL, "Unknown fatal error");
  }
}

}  // namespace

// The refresh is passed as a callback so that it runs inside the helper's guard and after its null
// check. Capturing `this` is fine because the helper calls it before it returns.
grpc::Status HardwareMonitorServiceImpl::GetCpuProcesses(grpc::ServerContext*,
                                                         const brenmoor::GetCpuProcessesRequest* request,
                                                         brenmoor::GetCpuProcessesResponse* response) {
  return TopProcessList(
      *runtime_, hardware_monitor_.get(), 0, request->limit(), "[CPU PROCESSES]", "Fatal error in GetCpuProcesses",
      [this] { return GetCachedProcessTelemetry(); }, response);
}

// Same path as the CPU list, with kind 1.
grpc::Status HardwareMonitorServiceImpl::GetGpuProcesses(grpc::ServerContext*,
                                                         const brenmoor::GetGpuProcessesRequest* request,
                                                         brenmoor::GetGpuProcessesResponse* response) {
  return TopProcessList(
      *runtime_, hardware_monitor_.get(), 1, request->limit(), "[GPU PROCESSES]", "Fatal error in GetGpuProcesses",
      [this] { return GetCachedProcessTelemetry(); }, response);
}

// Same path as the CPU list, with kind 2.
grpc::Status HardwareMonitorServiceImpl::GetMemoryProcesses(grpc::ServerContext*,
                                                            const brenmoor::GetMemoryProcessesRequest* request,
                                                            brenmoor::GetMemoryProcessesResponse* response) {
  return TopProcessList(
      *runtime_, hardware_monitor_.get(), 2, request->limit(), "[MEMORY PROCESSES]",
      "Fatal error in GetMemoryProcesses", [this] { return GetCachedProcessTelemetry(); }, response);
}

grpc::Status HardwareMonitorServiceImpl::GetDiskProcesses(grpc::ServerContext*,
                                                          const brenmoor::GetDiskProcessesRequest* request,
                                                          brenmoor::GetDiskProcessesResponse* response) {
  // A plain pointer for the fetch callback; hardware_monitor_ remains the owner. It may be null
  // here, which RateProcessList tests before it calls the callback.
  HardwareSource* source = hardware_monitor_.get();
  return RateProcessList(
      *runtime_, source, request->limit(), "[DISK PROCESSES]", "Fatal error in GetDiskProcesses",
      [this] { return GetCachedProcessTelemetry(); },
      [source](std::size_t limit) { return source->GetTopDiskProcesses(limit); },
      [](const hardware::ProcessInfo& process, brenmoor::ProcessMetrics* metrics) {
        FillIdentity(process, metrics);
        // Bytes to MiB per second, the same unit as in the snapshot's process list: 5,242,880
        // becomes 5.0.
        metrics->set_disk_io_mbps(process.disk_bytes_per_sec / 1048576.0);
      },
      response);
}

grpc::Status HardwareMonitorServiceImpl::GetNetworkProcesses(grpc::ServerContext*,
                                                             const brenmoor::GetNetworkProcessesRequest* request,
                                                             brenmoor::GetNetworkProcessesResponse* response) {
  // As with the disk list, the pointer may be null until the helper has tested it.
  HardwareSource* source = hardware_monitor_.get();
  return RateProcessList(
      *runtime_, source, request->limit(), "[NETWORK PROCESSES]", "Fatal error in GetNetworkProcesses",
      [this] { return GetCachedProcessTelemetry(); },
      [source](std::size_t limit) { return source->GetTopNetworkProcesses(limit); },
      [](const hardware::ProcessInfo& process, brenmoor::ProcessMetrics* metrics) {
        // Megabits per second (decimal), as the desktop host's network page
        // shows them.
        FillIdentity(process, metrics);
        // One megabit is 125,000 bytes, so 1,250,000 bytes per second become 10.
        // ConvertProcessInfoToMetrics fills the same fields in MiB per second, so a reader must
        // know which call an entry came from.
        metrics->set_network_recv_mbps(process.net_recv_bytes_per_sec / 125000.0);
        metrics->set_network_send_mbps(process.net_send_bytes_per_sec / 125000.0);
        // The sum is made from the two directions, which keeps it equal to receive plus send; the
        // record's own net_bytes_per_sec is not used here.
        metrics->set_network_io_mbps((process.net_send_bytes_per_sec + process.net_recv_bytes_per_sec) / 125000.0);
        metrics->set_network_total_recv_bytes(process.net_total_recv_bytes);
        metrics->set_network_total_send_bytes(process.net_total_send_bytes);
        metrics->set_connections_count(process.connections);
        metrics->set_parent_name(process.parent_name);
        metrics->set_state(process.state);
      },
      response);
}

// Answers SERVING whenever it is reached; neither the hardware source nor the engine is consulted.
grpc::Status HardwareMonitorServiceImpl::HealthCheck(grpc::ServerContext*, const brenmoor::HealthCheckRequest*,
                                                     brenmoor::HealthCheckResponse* response) {
  response->set_status(brenmoor::HealthCheckResponse::SERVING);
  response->set_version("1.0.0");
  // Measured on the steady clock, so a changed system time cannot make the uptime jump or go
  // backwards. Parts of a second are cut off.
  response->set_uptime_seconds(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(runtime_->SteadyNow() - start_time_).count()));
  return grpc::Status::OK;
}

// Neither parameter is named because neither is read: a client gets an empty message with status
// OK and not an error.
grpc::Status HardwareMonitorServiceImpl::GetHistoricalTelemetry(grpc::ServerContext*,
                                                                const brenmoor::GetHistoricalTelemetryRequest*,
                                                                brenmoor::GetHistoricalTelemetryResponse*) {
  // The service keeps no history for the desktop host.
  return grpc::Status::OK;
}

// Stores the index of the requested name in kViewNames. An unknown name is reported through the
// success field with status OK, so a client has to look at the response and not just at the
// status.
grpc::Status HardwareMonitorServiceImpl::SetActiveView(grpc::ServerContext*,
                                                       const brenmoor::SetActiveViewRequest* request,
                                                       brenmoor::SetActiveViewResponse* response) {
  const std::string& view = request->view();
  int number = -1;
  // The bound has to match the number of entries in kViewNames; a view added there is not found
  // until it is raised. The comparison is exact, so upper and lower case matter.
  for (int i = 0; i < 7; ++i) {
    if (view == kViewNames[i]) number = i;
  }
  // Returns before the lock is taken, so an unknown name leaves the active view as it was.
  if (number < 0) {
    response->set_success(false);
    response->set_message("Unknown view: " + view);
    return grpc::Status::OK;
  }
  {
    // The lock covers just the store. It is released before the log line and the motherboard
    // trigger run, so neither of them holds up other users of the view.
    std::lock_guard lock(view_mutex_);
    active_view_ = number;
  }
  response->set_success(true);
  response->set_message("View set to: " + view);
  LogService(LogLevel::Debug, "[SSE] Active view changed to: " + view);
  // This view asks for its data at once; the other names just change the stored number.
  if (view == "motherboard") {
    // The view is already switched and the response filled, so a failed update is dropped and the
    // client still hears of success.
    try {
      TriggerMotherboardUpdate();
    } catch (...) {
    }
  }
  return grpc::Status::OK;
}

namespace {

// Shared by both tiers, whose record types differ; the caller takes the fields apart and passes
// them singly.
void FillDecisionRecord(brenmoor::DecisionRecord* out, const std::string& id, const Brenmoor::CHE::ProposedEvent& event,
                        double confidence, const char* tier, std::int64_t first_seen, std::int64_t last_updated,
                        const std::vector<std::string>& reasons) {
  out->set_id(id);
  out->set_component_type(event.componentType);
  out->set_component_id(event.componentId);
  out->set_metric_name(event.metricName);
  out->set_summary(event.summary);
  out->set_evidence(event.evidence);
  // NaN and infinity become 0, so the client receives an ordinary number.
  out->set_confidence(std::isfinite(confidence) ? confidence : 0.0);
  out->set_tier(tier);
  // Times before 1970 cannot be told in the unsigned field.
  out->set_first_detected_ms(static_cast<std::uint64_t>(std::max<std::int64_t>(first_seen / 10000, 0)));
  // Dividing by 10,000 turns 100-ns ticks into milliseconds, cutting off the rest: 25,000 ticks
  // become 2 ms. Without the lower bound of 0 a negative time would wrap to a huge unsigned value.
  out->set_last_updated_ms(static_cast<std::uint64_t>(std::max<std::int64_t>(last_updated / 10000, 0)));
  for (const auto& reason : reasons) out->add_reason_codes(reason);
  out->set_proposal_key(event.GetKey());
  out->set_source(event.source);
}

}  // namespace

// Copies the engine's two lists into the response, each with its own tier label.
grpc::Status HardwareMonitorServiceImpl::GetDecisionRecords(grpc::ServerContext*,
                                                            const brenmoor::ListDecisionRecordsRequest*,
                                                            brenmoor::ListDecisionRecordsResponse* response) {
  try {
    auto& engine = HealthEngine();
    // A disabled pipeline is a normal state: the client gets OK with two empty lists.
    if (!engine.IsDecisionPipelineEnabled()) return grpc::Status::OK;
    for (const auto& record : engine.GetEarlyWarnings()) {
      FillDecisionRecord(response->add_early_warnings(), record.id, record.event, record.confidence, "early_warning",
                         record.firstSeenAt, record.lastUpdatedAt, record.reasons);
    }
    // For an alarm the creation time of its event serves as the last update, whereas an early
    // warning brings a lastUpdatedAt of its own.
    for (const auto& record : engine.GetActiveAlarms()) {
      FillDecisionRecord(response->add_alarms(), record.id, record.event, record.confidence, "alarm",
                         record.firstSeenAt, record.event.createdAt, record.reasons);
    }
    return grpc::Status::OK;
  } catch (const std::exception& e) {
    // Here the exception's own text becomes the status message, while the process lists send fixed
    // texts.
    return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
  }
}

}  // namespace brenmoor::service
