#pragma once

#include <functional>
#include <memory>
#include <string>

namespace brenmoor::service {

// The only path from the web server's JSON routes to the data they serve.
// The service host installs one retriever per kind of answer; each getter
// calls its retriever and returns its text unchanged, or a fixed error object
// when none was installed ({"error":"<Kind> retriever not set"}, and for the
// disk refresher {"status":"Disk refresh not available"}). The bridge catches
// nothing: an exception from a retriever reaches the route handler.
//
// Threads: call the setters first, on one thread, then hand the bridge to
// HttpServer::SetGrpcBridge and never call a setter again. From then on the
// getters run on any number of connection threads at once without a lock, so
// every retriever must accept concurrent calls. A setter given an empty
// function makes its getter answer the fixed text again.
class GrpcBridge {
 public:
  using JsonRetriever = std::function<std::string()>;
  using SharedJsonRetriever = std::function<std::shared_ptr<const std::string>()>;
  using ProcessListRetriever = std::function<std::string(unsigned int limit)>;
  using ProcessVerifier = std::function<std::string(const std::string& processName, const std::string& filePath)>;
  using ActiveViewSetter = std::function<std::string(const std::string& view)>;

  virtual ~GrpcBridge() = default;

  virtual void SetSensorsRetriever(JsonRetriever retriever) = 0;
  virtual void SetProcessesRetriever(JsonRetriever retriever) = 0;
  virtual void SetCpuProcessesRetriever(ProcessListRetriever retriever) = 0;
  virtual void SetMemoryProcessesRetriever(ProcessListRetriever retriever) = 0;
  virtual void SetGpuProcessesRetriever(ProcessListRetriever retriever) = 0;
  virtual void SetDiskProcessesRetriever(ProcessListRetriever retriever) = 0;
  virtual void SetNetworkProcessesRetriever(ProcessListRetriever retriever) = 0;
  virtual void SetTelemetryRetriever(JsonRetriever retriever) = 0;
  // The telemetry text handed out without a copy of its own: the retriever
  // gives a text that never changes (the shared snapshot's, printed once for
  // everyone who shares it) and keeps it alive as long as it is held.
  virtual void SetTelemetryTextRetriever(SharedJsonRetriever retriever) = 0;
  virtual void SetNetworkTelemetryRetriever(JsonRetriever retriever) = 0;
  virtual void SetInventoryRetriever(JsonRetriever retriever) = 0;
  virtual void SetDiskRefresher(JsonRetriever refresher) = 0;
  virtual void SetProcessVerifier(ProcessVerifier verifier) = 0;
  virtual void SetSystemStatusRetriever(JsonRetriever retriever) = 0;
  virtual void SetActiveViewSetter(ActiveViewSetter setter) = 0;
  virtual void SetHealthPredictionsRetriever(JsonRetriever retriever) = 0;

  virtual std::string GetSensors() = 0;
  virtual std::string GetProcesses() = 0;
  // The limit's 32 bits reach the retriever as an unsigned count.
  virtual std::string GetCpuProcesses(int limit) = 0;
  virtual std::string GetMemoryProcesses(int limit) = 0;
  virtual std::string GetGpuProcesses(int limit) = 0;
  virtual std::string GetDiskProcesses(int limit) = 0;
  virtual std::string GetNetworkProcesses(int limit) = 0;
  virtual std::string GetTelemetry() = 0;
  // The text of the telemetry text retriever when one is installed (a null
  // pointer from it stands for empty text), else GetTelemetry()'s.
  virtual std::shared_ptr<const std::string> GetTelemetryText() = 0;
  virtual std::string GetNetworkTelemetry() = 0;
  virtual std::string GetInventory() = 0;
  virtual std::string RefreshDisks() = 0;
  virtual std::string SetActiveView(const std::string& view) = 0;
  virtual std::string VerifyProcess(const std::string& processName, const std::string& filePath) = 0;
  virtual std::string GetSystemStatus() = 0;
  virtual std::string GetHealthPredictions() = 0;

  virtual void SetCHEStatusRetriever(JsonRetriever retriever) = 0;
  virtual void SetCHEStatisticsRetriever(JsonRetriever retriever) = 0;
  virtual void SetCHELearningProgressRetriever(JsonRetriever retriever) = 0;

  virtual std::string GetCHEStatus() = 0;
  virtual std::string GetCHEStatistics() = 0;
  virtual std::string GetCHELearningProgress() = 0;

  virtual void SetCHEv2EnsembleRetriever(JsonRetriever retriever) = 0;
  virtual void SetCHEv2PipelineRetriever(JsonRetriever retriever) = 0;
  virtual void SetCHEv2ThresholdsRetriever(JsonRetriever retriever) = 0;
  virtual void SetCHEv2FeedbackRetriever(JsonRetriever retriever) = 0;

  virtual std::string GetCHEv2Ensemble() = 0;
  virtual std::string GetCHEv2Pipeline() = 0;
  virtual std::string GetCHEv2Thresholds() = 0;
  virtual std::string GetCHEv2Feedback() = 0;
};

// A bridge whose retrievers are all empty.
std::unique_ptr<GrpcBridge> CreateGrpcBridge();

}  // namespace brenmoor::service
