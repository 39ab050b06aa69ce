/*
 * Keeps one std::function per kind of answer and runs it when the matching getter is called. A
 * setter moves the callable into its member; a getter hands that member to Answer, which runs it
 * with the getter's arguments or returns the getter's fixed text. Nothing is cached, so a getter
 * runs its installed retriever again on every call, on the calling thread. GetTelemetryText
 * departs from this path, as it has two members to choose from.
 */
#include "Bridge/browser/http-server/grpc_bridge.h"

#include <utility>

namespace brenmoor::service {
namespace {

// Calls `retriever` when one is installed, else answers `unset`.
template <typename Retriever, typename... Args>
std::string Answer(const Retriever& retriever, const char* unset, Args&&... args) {
  // Calling an empty std::function throws std::bad_function_call; this test turns a retriever that
  // was not installed into an ordinary answer instead.
  if (!retriever) return unset;
  // Forwarding passes the view and process strings on as const references, so they are not copied
  // on the way to the callable.
  return retriever(std::forward<Args>(args)...);
}

}  // namespace

// The bridge proper: one callable per kind of answer, empty until its setter
// runs. No lock: the members are written only before the bridge is handed to
// the web server, and calling a const std::function changes nothing, so any
// number of connection threads may use the getters at once.
class GrpcBridgeImpl final : public GrpcBridge {
 public:
  // As in the other setters, a second call replaces the callable and does not add to it. The old
  // one is destroyed with whatever it captured, which is why no getter may be running in it at
  // that moment.
  void SetSensorsRetriever(JsonRetriever r) override { sensors_ = std::move(r); }
  void SetProcessesRetriever(JsonRetriever r) override { processes_ = std::move(r); }
  void SetCpuProcessesRetriever(ProcessListRetriever r) override { cpu_processes_ = std::move(r); }
  void SetMemoryProcessesRetriever(ProcessListRetriever r) override { memory_processes_ = std::move(r); }
  void SetGpuProcessesRetriever(ProcessListRetriever r) override { gpu_processes_ = std::move(r); }
  void SetDiskProcessesRetriever(ProcessListRetriever r) override { disk_processes_ = std::move(r); }
  void SetNetworkProcessesRetriever(ProcessListRetriever r) override { network_processes_ = std::move(r); }
  void SetTelemetryRetriever(JsonRetriever r) override { telemetry_ = std::move(r); }
  // Affects GetTelemetryText alone. Installing only this one leaves GetTelemetry answering its
  // error object.
  void SetTelemetryTextRetriever(SharedJsonRetriever r) override { telemetry_text_ = std::move(r); }
  void SetNetworkTelemetryRetriever(JsonRetriever r) override { network_telemetry_ = std::move(r); }
  void SetInventoryRetriever(JsonRetriever r) override { inventory_ = std::move(r); }
  void SetDiskRefresher(JsonRetriever r) override { disk_refresher_ = std::move(r); }
  void SetProcessVerifier(ProcessVerifier v) override { process_verifier_ = std::move(v); }
  void SetSystemStatusRetriever(JsonRetriever r) override { system_status_ = std::move(r); }
  void SetActiveViewSetter(ActiveViewSetter s) override { active_view_setter_ = std::move(s); }
  void SetHealthPredictionsRetriever(JsonRetriever r) override { health_predictions_ = std::move(r); }

  std::string GetSensors() override { return Answer(sensors_, R"({"error":"Sensors retriever not set"})"); }
  std::string GetProcesses() override { return Answer(processes_, R"({"error":"Processes retriever not set"})"); }
  std::string GetCpuProcesses(int limit) override {
    // The cast leaves 10 as 10 but turns -1 into 4294967295. No range is checked here or in the
    // other four process getters, so each list retriever has to cope with zero and with huge
    // counts.
    return Answer(cpu_processes_, R"({"error":"CPU processes retriever not set"})", static_cast<unsigned int>(limit));
  }
  std::string GetMemoryProcesses(int limit) override {
    return Answer(memory_processes_, R"({"error":"Memory processes retriever not set"})",
                  static_cast<unsigned int>(limit));
  }
  std::string GetGpuProcesses(int limit) override {
    return Answer(gpu_processes_, R"({"error":"GPU processes retriever not set"})", static_cast<unsigned int>(limit));
  }
  std::string GetDiskProcesses(int limit) override {
    return Answer(disk_processes_, R"({"error":"Disk processes retriever not set"})", static_cast<unsigned int>(limit));
  }
  std::string GetNetworkProcesses(int limit) override {
    return Answer(network_processes_, R"({"error":"Network processes retriever not set"})",
                  static_cast<unsigned int>(limit));
  }
  std::string GetTelemetry() override { return Answer(telemetry_, R"({"error":"Telemetry retriever not set"})"); }
  std::shared_ptr<const std::string> GetTelemetryText() override {
    // Tested first, so the shared text wins when both telemetry retrievers are installed. The
    // pointer is passed on untouched, null included, so the caller must check it before reading.
    if (telemetry_text_) return telemetry_text_();
    // The fallback allocates a new string on each call, so this branch never returns null; with
    // neither retriever installed, the string holds GetTelemetry's error object.
    return std::make_shared<const std::string>(GetTelemetry());
  }
  std::string GetNetworkTelemetry() override {
    return Answer(network_telemetry_, R"({"error":"Network telemetry retriever not set"})");
  }
  std::string GetInventory() override { return Answer(inventory_, R"({"error":"Inventory retriever not set"})"); }
  // The fixed text carries "status" and not "error", so a client that tests only for an "error"
  // member does not take this case for a failure.
  std::string RefreshDisks() override { return Answer(disk_refresher_, R"({"status":"Disk refresh not available"})"); }
  std::string SetActiveView(const std::string& view) override {
    // The callable's returned text is the answer; the bridge itself does not remember the view.
    return Answer(active_view_setter_, R"({"error":"Active view setter not available"})", view);
  }
  std::string VerifyProcess(const std::string& processName, const std::string& filePath) override {
    // Both arguments are strings, so swapping name and path would still compile; keep the order of
    // ProcessVerifier.
    return Answer(process_verifier_, R"({"error":"Process verifier not set"})", processName, filePath);
  }
  std::string GetSystemStatus() override {
    return Answer(system_status_, R"({"error":"System status retriever not set"})");
  }
  std::string GetHealthPredictions() override {
    return Answer(health_predictions_, R"({"error":"Health predictions retriever not set"})");
  }

  void SetCHEStatusRetriever(JsonRetriever r) override { che_status_ = std::move(r); }
  void SetCHEStatisticsRetriever(JsonRetriever r) override { che_statistics_ = std::move(r); }
  void SetCHELearningProgressRetriever(JsonRetriever r) override { che_learning_progress_ = std::move(r); }

  std::string GetCHEStatus() override { return Answer(che_status_, R"({"error":"CHE status retriever not set"})"); }
  std::string GetCHEStatistics() override {
    return Answer(che_statistics_, R"({"error":"CHE statistics retriever not set"})");
  }
  std::string GetCHELearningProgress() override {
    return Answer(che_learning_progress_, R"({"error":"CHE learning progress retriever not set"})");
  }

  void SetCHEv2EnsembleRetriever(JsonRetriever r) override { che_v2_ensemble_ = std::move(r); }
  void SetCHEv2PipelineRetriever(JsonRetriever r) override { che_v2_pipeline_ = std::move(r); }
  void SetCHEv2ThresholdsRetriever(JsonRetriever r) override { che_v2_thresholds_ = std::move(r); }
  void SetCHEv2FeedbackRetriever(JsonRetriever r) override { che_v2_feedback_ = std::move(r); }

  // The v2 getters have members of their own and do not fall back to the CHE ones above: with only
  // che_status_ installed, this still answers its error object.
  std::string GetCHEv2Ensemble() override {
    return Answer(che_v2_ensemble_, R"({"error":"CHE v2 ensemble retriever not set"})");
  }
  std::string GetCHEv2Pipeline() override {
    return Answer(che_v2_pipeline_, R"({"error":"CHE v2 pipeline retriever not set"})");
  }
  std::string GetCHEv2Thresholds() override {
    return Answer(che_v2_thresholds_, R"({"error":"CHE v2 thresholds retriever not set"})");
  }
  std::string GetCHEv2Feedback() override {
    return Answer(che_v2_feedback_, R"({"error":"CHE v2 feedback retriever not set"})");
  }

 private:
  // A further kind of answer needs a member here, a setter and a getter above, and both declared
  // in GrpcBridge.
  JsonRetriever sensors_;
  JsonRetriever processes_;
  // These five share one type, so a setter or getter that names the wrong one compiles without
  // complaint.
  ProcessListRetriever cpu_processes_;
  ProcessListRetriever memory_processes_;
  ProcessListRetriever gpu_processes_;
  ProcessListRetriever disk_processes_;
  ProcessListRetriever network_processes_;
  JsonRetriever telemetry_;
  SharedJsonRetriever telemetry_text_;
  JsonRetriever network_telemetry_;
  JsonRetriever inventory_;
  JsonRetriever disk_refresher_;
  ProcessVerifier process_verifier_;
  JsonRetriever system_status_;
  ActiveViewSetter active_view_setter_;
  JsonRetriever health_predictions_;
  JsonRetriever che_status_;
  JsonRetriever che_statistics_;
  JsonRetriever che_learning_progress_;
  JsonRetriever che_v2_ensemble_;
  JsonRetriever che_v2_pipeline_;
  JsonRetriever che_v2_thresholds_;
  JsonRetriever che_v2_feedback_;
};

// The caller owns the bridge and sees only the interface; deleting it through GrpcBridge works
// because that destructor is virtual.
std::unique_ptr<GrpcBridge> CreateGrpcBridge() { return std::make_unique<GrpcBridgeImpl>(); }

}  // namespace brenmoor::service
