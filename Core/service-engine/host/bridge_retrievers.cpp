/*
 * Answers the bridge's data requests with JSON text taken from the telemetry service. A retriever
 * fetches the current gRPC server, calls it inside a try block and turns a missing server or a
 * standard exception into an error object. Three templates carry the common path: PrintedSnapshot
 * and ProcessList print protobuf messages, while PassedOn returns text that the server has already
 * written. InstallTelemetryRetrievers registers these functions with a bridge;
 * InstallFallbackRetrievers fills most of the same slots with fixed error texts.
 * StorageStatusMembers adds the disk space and database state to the system status and can be
 * given other sources for both.
 */
#include "Core/service-engine/host/bridge_retrievers.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Bridge/browser/grpc-server/fresh_snapshot.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/database/database_startup.h"
#include "Core/service-engine/host/health_predictions.h"
#include "Platform/block_devices/block_devices.h"
#include "Platform/paths/paths.h"
#include "Core/service-engine/host/service_host.h"
#include "proto/message_json.h"

namespace Brenmoor {
namespace {

using brenmoor::service::ErrorJson;
using brenmoor::service::GrpcServer;
using Logging::LogLevel;

// These constants are sent as they stand, so each must remain a complete JSON object, with the
// quotes inside the literal escaped.
constexpr const char* kServiceUnavailable =
    "{\"error\": \"gRPC server unavailable\", \"message\": \"Brenmoor service failed to start properly. Please check "
    "that port 50051 is not in use and try running as Administrator.\"}";
constexpr const char* kProcessMonitoringUnavailable =
    "{\"error\": \"gRPC server unavailable\", \"message\": \"Process monitoring requires the gRPC server to be "
    "running.\"}";
// The answer of the regular retrievers when the slot is empty at the time of the call; the two
// longer texts above belong to the fallback retrievers.
constexpr const char* kServerGone = "{\"error\":\"gRPC server not available\"}";
constexpr const char* kDiskRefreshed =
    "{\"status\":\"success\", \"message\":\"Disk data refreshed with baseline reset\"}";

// Every retriever reads the slot at call time and holds the server for the
// whole call: the shut-down may empty the slot meanwhile, and the last
// holder then destroys the server after the call has returned.
std::shared_ptr<GrpcServer> CurrentServer() { return GrpcServerInstance.Get(); }

// The message as JSON, or the error object of the printer's reason.
std::string Printed(const google::protobuf::Message& message) {
  std::string error;
  // An empty result means that the conversion failed, and only then is the reason in error used.
  if (auto json = brenmoor::MessageToJson(message, &error)) return *json;
  return ErrorJson("JSON conversion failed: " + error);
}

// Yields the bare JSON literals, to be joined into an object without quotes.
std::string Flag(bool value) { return value ? "true" : "false"; }

// ---- printed snapshots ----

template <typename Get>
std::string PrintedSnapshot(Get get, const char* failure) {
  const auto server = CurrentServer();
  if (!server) return kServerGone;
  // Both the server call and the printing are inside the try, so an exception from either one
  // becomes an error object that starts with the caller's own wording.
  try {
    return Printed(get(*server));
  } catch (const std::exception& e) {
    // One operand has to be a std::string here, because two plain character pointers cannot be
    // added.
    return ErrorJson(failure + std::string(e.what()));
  }
}

std::string Sensors() {
  return PrintedSnapshot([](GrpcServer& s) { return s.GetCurrentSensors(); }, "Failed to get sensors: ");
}

std::string Processes() {
  return PrintedSnapshot([](GrpcServer& s) { return s.GetCurrentProcesses(); }, "Failed to get processes: ");
}

std::shared_ptr<const std::string> Shared(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// The shared snapshot's text, printed once for everyone who shares it and
// handed out without a copy: the pointer keeps the snapshot alive.
std::shared_ptr<const std::string> TelemetryText() {
  const auto server = CurrentServer();
  if (!server) return Shared(kServerGone);
  try {
    const auto fresh = server->GetFreshTelemetry();
    // Having no snapshot is not treated as an error: the reader gets an empty message in the usual
    // shape.
    if (!fresh) return Shared(Printed(brenmoor::TelemetrySnapshot{}));
    std::string error;
    // This shared_ptr constructor shares ownership of the snapshot but points at the string inside
    // it. It depends on Json returning a reference to text that the snapshot itself stores; a
    // pointer into a temporary would dangle after the return.
    if (const auto& json = fresh->Json(&error)) return std::shared_ptr<const std::string>(fresh, &*json);
    return Shared(ErrorJson("JSON conversion failed: " + error));
  } catch (const std::exception& e) {
    return Shared(ErrorJson("Failed to get telemetry: " + std::string(e.what())));
  }
}

// Makes a copy for the retriever that returns its text by value. The temporary pointer lives until
// the end of the statement, so the text is still there while it is copied.
std::string Telemetry() { return *TelemetryText(); }

std::string Inventory() {
  return PrintedSnapshot([](GrpcServer& s) { return s.GetHardwareInventory(); }, "Failed to get inventory: ");
}

// ---- process lists ----

// `word` names the view in the texts: "CPU", "Memory", "GPU", "Disk", "Network".
template <typename Get>
std::string ProcessList(unsigned int limit, Get get, const std::string& word) {
  const auto server = CurrentServer();
  if (!server) return kServerGone;
  // A limit above 2147483647 turns negative in the cast below: 4294967295 is passed as -1, and the
  // same bits read as unsigned give 4294967295 again.
  try {
    // The telemetry service reads the limit's 32 bits back as unsigned.
    return Printed(get(*server, static_cast<int>(limit)));
  } catch (const std::exception& e) {
    LogHost(LogLevel::Error, "[BRIDGE] FATAL ERROR in " + word + " processes retriever: " + e.what());
    return ErrorJson("Failed to get " + word + " processes: " + e.what());
  } catch (...) {
    // Reached for thrown objects that are not a std::exception and so have no what() text. The
    // view's word goes into the JSON unescaped, which works because the callers pass fixed plain
    // words.
    LogHost(LogLevel::Error, "[BRIDGE] FATAL ERROR: Unknown exception in " + word + " processes retriever");
    return "{\"error\":\"Unknown error in " + word + " processes retriever\"}";
  }
}

// The five list functions differ only in the server call and the word. A further view needs its
// own function here and a registration in both install functions at the end.
std::string CpuProcesses(unsigned int limit) {
  return ProcessList(limit, [](GrpcServer& s, int n) { return s.GetCpuProcesses(n); }, "CPU");
}

std::string MemoryProcesses(unsigned int limit) {
  return ProcessList(limit, [](GrpcServer& s, int n) { return s.GetMemoryProcesses(n); }, "Memory");
}

std::string GpuProcesses(unsigned int limit) {
  return ProcessList(limit, [](GrpcServer& s, int n) { return s.GetGpuProcesses(n); }, "GPU");
}

std::string DiskProcesses(unsigned int limit) {
  return ProcessList(limit, [](GrpcServer& s, int n) { return s.GetDiskProcesses(n); }, "Disk");
}

std::string NetworkProcesses(unsigned int limit) {
  return ProcessList(limit, [](GrpcServer& s, int n) { return s.GetNetworkProcesses(n); }, "Network");
}

// ---- texts the telemetry service writes itself ----

// `log_name` empty: failures are answered but not logged.
template <typename Get>
std::string PassedOn(Get get, const char* log_name) {
  const auto server = CurrentServer();
  if (!server) return kServerGone;
  try {
    // Returned unchanged, without a conversion or check, so the server's text must already be the
    // JSON that the browser expects.
    return get(*server);
  } catch (const std::exception& e) {
    // Looks at the first character, so log_name may be empty but must not be null.
    if (*log_name != '\0') LogHost(LogLevel::Error, std::string("[BRIDGE] ERROR in ") + log_name + ": " + e.what());
    return ErrorJson(e.what());
  }
}

std::string CheStatus() {
  return PassedOn([](GrpcServer& s) { return s.GetCHEStatus(); }, "CHEStatus");
}

std::string CheStatistics() {
  return PassedOn([](GrpcServer& s) { return s.GetCHEStatistics(); }, "CHEStatistics");
}

std::string CheLearningProgress() {
  return PassedOn([](GrpcServer& s) { return s.GetCHELearningProgress(); }, "CHELearningProgress");
}

std::string NetworkTelemetry() {
  return PassedOn([](GrpcServer& s) { return s.GetNetworkTelemetryJson(); }, "");
}

std::string CheV2Ensemble() {
  return PassedOn([](GrpcServer& s) { return s.GetCHEv2Ensemble(); }, "CHEv2Ensemble");
}

// The statistics carry the alert pipeline's stage counts.
std::string CheV2Pipeline() {
  // Makes the same server call as CheStatistics; the separate log name shows which of the two
  // requests failed.
  return PassedOn([](GrpcServer& s) { return s.GetCHEStatistics(); }, "CHEv2Pipeline");
}

std::string CheV2Thresholds() {
  return PassedOn([](GrpcServer& s) { return s.GetCHEv2Thresholds(); }, "CHEv2Thresholds");
}

std::string CheV2Feedback() {
  return PassedOn([](GrpcServer& s) { return s.GetCHEv2Feedback(); }, "CHEv2Feedback");
}

// ---- actions ----

std::string RefreshDisks() {
  const auto server = CurrentServer();
  if (!server) {
    // Unlike the templates above, this action also logs a missing server, not just an exception.
    LogHost(LogLevel::Error, "[BRIDGE] ERROR: gRPC server is null!");
    return kServerGone;
  }
  try {
    // Success means no more than that this call returned without throwing; the answer carries no
    // disk data, so the caller has to request that separately.
    server->RefreshDiskDataWithReset();
    return kDiskRefreshed;
  } catch (const std::exception& e) {
    LogHost(LogLevel::Error, std::string("[BRIDGE] ERROR in disk refresh: ") + e.what());
    return ErrorJson(std::string("Failed to refresh disk data: ") + e.what());
  }
}

std::string SystemStatus() {
  const auto server = CurrentServer();
  if (!server) return kServerGone;
  try {
    const auto caps = server->GetSensorCapabilities();
    // The object is joined by hand: StorageStatusMembers returns bare members with no braces and
    // no leading comma, so both are supplied here. Default sources make it use the real data
    // folder and the running database.
    return "{\"adminRights\":" + Flag(caps.adminRights) + ",\"lhmAvailable\":" + Flag(caps.lhmAvailable) +
           ",\"smartmonAvailable\":" + Flag(caps.smartmonAvailable) + ",\"cdiAvailable\":" + Flag(caps.cdiAvailable) +
           ",\"adv\":" + Flag(caps.adv) + ",\"r0\":" + Flag(caps.r0) + ",\"dcm\":" + Flag(caps.dcm) + "," +
           StorageStatusMembers(StorageStatusSources{}) + "}";
  } catch (const std::exception& e) {
    return ErrorJson(std::string("Failed to get system status: ") + e.what());
  }
}

// The process list that the browser shows first in the view just chosen.
std::string ViewProcesses(GrpcServer& server, const std::string& view) {
  constexpr int kLimit = 10;
  std::string error;
  std::optional<std::string> printed;
  if (view == "cpu") {
    printed = brenmoor::MessageToJson(server.GetCpuProcesses(kLimit), &error);
  } else if (view == "memory") {
    printed = brenmoor::MessageToJson(server.GetMemoryProcesses(kLimit), &error);
  } else if (view == "gpu") {
    printed = brenmoor::MessageToJson(server.GetGpuProcesses(kLimit), &error);
  } else if (view == "network") {
    printed = brenmoor::MessageToJson(server.GetNetworkProcesses(kLimit), &error);
  }
  // A name without a branch above and a failed conversion both give JSON null, which the caller
  // puts unquoted into the "processes" member.
  return printed ? *printed : "null";
}

std::string SetActiveView(const std::string& view) {
  const auto server = CurrentServer();
  if (!server) return kServerGone;
  try {
    // The switch comes first, so the list in the answer is fetched with the new view already set.
    // An exception from either step replaces the whole answer with an error object.
    server->SetActiveView(view);
    // The name comes from the browser's request: escaped like any text.
    return "{\"success\":true,\"message\":\"View set to " + brenmoor::service::EscapeJson(view) +
           "\",\"processes\":" + ViewProcesses(*server, view) + "}";
  } catch (const std::exception& e) {
    LogHost(LogLevel::Error, std::string("[BRIDGE] ERROR in SetActiveView: ") + e.what());
    return ErrorJson(e.what());
  }
}

std::string HealthPredictions() {
  LogHost(LogLevel::Info, "[HEALTH] Health predictions requested");
  const auto server = CurrentServer();
  if (!server) {
    LogHost(LogLevel::Info, "[HEALTH] ERROR: gRPC server not available");
    return kServerGone;
  }
  try {
    LogHost(LogLevel::Info, "[HEALTH] Getting inventory for component names...");
    HealthPredictionInputs inputs;
    // The inputs are collected here and BuildHealthPredictionsJson turns them into text, so the
    // server and the learning state are read in this function and the layout is decided there.
    inputs.inventory = server->GetHardwareInventory();
    inputs.initializing = Bridge::IsCHEInitializing();
    inputs.secondsUntilReady = Bridge::GetSecondsUntilReady();
    inputs.stage = Bridge::GetLearningStageInfo();
    // Passed as a function, not as a result: the analysis does not run on this line but when the
    // builder calls it. The builder is called inside this try, so an exception from the analysis
    // is caught below.
    inputs.predictions = [] { return Bridge::PredictionEnhancer::AnalyzeSystemHealth(); };
    std::string json = BuildHealthPredictionsJson(inputs);
    LogHost(LogLevel::Info, "[HEALTH] Returning response: " + json);
    return json;
  } catch (const std::exception& e) {
    LogHost(LogLevel::Error, std::string("[HEALTH] Exception: ") + e.what());
    return ErrorJson(std::string("Failed to get health predictions: ") + e.what());
  }
}

}  // namespace

std::string StorageStatusMembers(const StorageStatusSources& sources) {
  // The folder may not exist yet: its nearest existing parent is on the
  // same file system once it does.
  std::filesystem::path folder =
      sources.data_folder.empty() ? brenmoor::platform::DataFolder() : sources.data_folder;
  std::optional<brenmoor::platform::VolumeSpace> space;
  // Climbs one level after each failed query: /srv/app/data, /srv/app, /srv, then /. The root has
  // no relative part, so the loop ends there, but only after the root has been queried too. A
  // relative path ends at the empty path in the same way.
  for (;;) {
    space = sources.query_space ? sources.query_space(folder) : brenmoor::platform::QueryVolumeSpace(folder);
    if (space || !folder.has_relative_path()) break;
    folder = folder.parent_path();
  }
  const std::uint64_t free_bytes = space ? brenmoor::platform::WritableBytes(*space) : 0;
  // When no level could be queried, the free bytes read 0 but full stays false, so an unknown
  // amount of space is not reported as a full disk.
  const bool full = space && free_bytes < kDataFolderFullBelowBytes;
  // The three database members below are built from this one copy, not from separate queries that
  // could see different states.
  const Database::DatabaseState database =
      sources.database ? sources.database() : Database::DatabaseStartup::GetInstance().State();
  // Numbers and flags go in bare, while the two free texts are quoted and therefore escaped. The
  // error is blanked while the database is open, even if the state still holds a text.
  return "\"dataFolderFull\":" + Flag(full) + ",\"dataFolderFreeBytes\":" + std::to_string(free_bytes) +
         ",\"databaseOpen\":" + Flag(database.open) + ",\"databaseError\":\"" +
         brenmoor::service::EscapeJson(database.open ? std::string() : database.error) + "\",\"databaseSetAside\":\"" +
         brenmoor::service::EscapeJson(database.set_aside) + "\"";
}

// The registered functions hold no server and look it up on each call, so a bridge set up here
// answers with kServerGone while the slot is empty and with data once it is filled.
void InstallTelemetryRetrievers(brenmoor::service::GrpcBridge& bridge) {
  bridge.SetSensorsRetriever(Sensors);
  bridge.SetProcessesRetriever(Processes);
  bridge.SetTelemetryRetriever(Telemetry);
  bridge.SetTelemetryTextRetriever(TelemetryText);
  bridge.SetInventoryRetriever(Inventory);
  bridge.SetHealthPredictionsRetriever(HealthPredictions);
  bridge.SetCpuProcessesRetriever(CpuProcesses);
  bridge.SetMemoryProcessesRetriever(MemoryProcesses);
  bridge.SetGpuProcessesRetriever(GpuProcesses);
  bridge.SetDiskProcessesRetriever(DiskProcesses);
  bridge.SetNetworkProcessesRetriever(NetworkProcesses);
  bridge.SetDiskRefresher(RefreshDisks);
  bridge.SetSystemStatusRetriever(SystemStatus);
  bridge.SetActiveViewSetter(SetActiveView);
  bridge.SetCHEStatusRetriever(CheStatus);
  bridge.SetCHEStatisticsRetriever(CheStatistics);
  bridge.SetCHELearningProgressRetriever(CheLearningProgress);
  bridge.SetNetworkTelemetryRetriever(NetworkTelemetry);
  bridge.SetCHEv2EnsembleRetriever(CheV2Ensemble);
  bridge.SetCHEv2PipelineRetriever(CheV2Pipeline);
  bridge.SetCHEv2ThresholdsRetriever(CheV2Thresholds);
  bridge.SetCHEv2FeedbackRetriever(CheV2Feedback);
}

void InstallFallbackRetrievers(brenmoor::service::GrpcBridge& bridge) {
  // The std::string gives both lambdas the return type of the regular retrievers; returning the
  // constant alone would make it a character pointer. The process lists get their own text and
  // ignore the limit.
  const auto unavailable = [] { return std::string(kServiceUnavailable); };
  const auto no_processes = [](unsigned int) { return std::string(kProcessMonitoringUnavailable); };
  bridge.SetSensorsRetriever(unavailable);
  bridge.SetProcessesRetriever(unavailable);
  bridge.SetTelemetryRetriever(unavailable);
  bridge.SetInventoryRetriever(unavailable);
  bridge.SetNetworkTelemetryRetriever(unavailable);
  bridge.SetHealthPredictionsRetriever(unavailable);
  bridge.SetCpuProcessesRetriever(no_processes);
  bridge.SetMemoryProcessesRetriever(no_processes);
  bridge.SetGpuProcessesRetriever(no_processes);
  bridge.SetDiskProcessesRetriever(no_processes);
  bridge.SetNetworkProcessesRetriever(no_processes);
  bridge.SetSystemStatusRetriever(unavailable);
  bridge.SetCHEStatusRetriever(unavailable);
  bridge.SetCHEStatisticsRetriever(unavailable);
  bridge.SetCHELearningProgressRetriever(unavailable);
  bridge.SetCHEv2EnsembleRetriever(unavailable);
  bridge.SetCHEv2PipelineRetriever(unavailable);
  bridge.SetCHEv2ThresholdsRetriever(unavailable);
  bridge.SetCHEv2FeedbackRetriever(unavailable);
}

void KeepBridgeForProcessLifetime(std::unique_ptr<brenmoor::service::GrpcBridge> bridge) {
  // Never destroyed: a web server still held at exit keeps using its bridge
  // while it stops, after ordinary statics may already be gone.
  static std::mutex* mutex = new std::mutex;
  // Only the pointers are static, so no destructor runs for the list or its bridges at exit. The
  // list only grows, by one entry per call.
  static auto* bridges = new std::vector<std::unique_ptr<brenmoor::service::GrpcBridge>>;
  std::lock_guard lock(*mutex);
  // Moving the unique_ptr, now or when the vector grows, leaves the bridge at its address, so
  // pointers to it that others hold stay valid.
  bridges->push_back(std::move(bridge));
}

}  // namespace Brenmoor
