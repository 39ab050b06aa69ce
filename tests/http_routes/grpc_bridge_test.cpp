// The provider bridge on its own: fixed texts for missing retrievers, and
// the retrievers' answers passed on untouched.
#include "Bridge/browser/http-server/grpc_bridge.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

namespace brenmoor::service {
namespace {

// One row pairs a getter with the answer it must give while its retriever is unset. The name is
// there to label a failed expectation.
struct Getter {
  std::string name;
  // Takes the bridge as an argument instead of capturing one, so the same table can be run against
  // the new bridge each test creates.
  std::function<std::string(GrpcBridge&)> call;
  std::string unset_text;
};

// The table is built on the first call and shared by the tests that walk it. A getter added to the
// bridge is covered by them once it has a row here and a matching setter call in InstallAll.
// GetTelemetryText has no row because it returns a shared pointer, and it has its own test below.
const std::vector<Getter>& AllGetters() {
  // The limit 10, the process name and the view are arbitrary here: an unset getter answers
  // without them and InstallAll's callables ignore them. RefreshDisks is the odd row, answering a
  // "status" object where the others answer an "error".
  static const std::vector<Getter> getters = {
      {"GetSensors", [](GrpcBridge& b) { return b.GetSensors(); }, R"({"error":"Sensors retriever not set"})"},
      {"GetProcesses", [](GrpcBridge& b) { return b.GetProcesses(); }, R"({"error":"Processes retriever not set"})"},
      {"GetCpuProcesses", [](GrpcBridge& b) { return b.GetCpuProcesses(10); },
       R"({"error":"CPU processes retriever not set"})"},
      {"GetMemoryProcesses", [](GrpcBridge& b) { return b.GetMemoryProcesses(10); },
       R"({"error":"Memory processes retriever not set"})"},
      {"GetGpuProcesses", [](GrpcBridge& b) { return b.GetGpuProcesses(10); },
       R"({"error":"GPU processes retriever not set"})"},
      {"GetDiskProcesses", [](GrpcBridge& b) { return b.GetDiskProcesses(10); },
       R"({"error":"Disk processes retriever not set"})"},
      {"GetNetworkProcesses", [](GrpcBridge& b) { return b.GetNetworkProcesses(10); },
       R"({"error":"Network processes retriever not set"})"},
      {"GetTelemetry", [](GrpcBridge& b) { return b.GetTelemetry(); }, R"({"error":"Telemetry retriever not set"})"},
      {"GetNetworkTelemetry", [](GrpcBridge& b) { return b.GetNetworkTelemetry(); },
       R"({"error":"Network telemetry retriever not set"})"},
      {"GetInventory", [](GrpcBridge& b) { return b.GetInventory(); }, R"({"error":"Inventory retriever not set"})"},
      {"RefreshDisks", [](GrpcBridge& b) { return b.RefreshDisks(); }, R"({"status":"Disk refresh not available"})"},
      {"VerifyProcess", [](GrpcBridge& b) { return b.VerifyProcess("a.exe", ""); },
       R"({"error":"Process verifier not set"})"},
      {"GetSystemStatus", [](GrpcBridge& b) { return b.GetSystemStatus(); },
       R"({"error":"System status retriever not set"})"},
      {"SetActiveView", [](GrpcBridge& b) { return b.SetActiveView("cpu"); },
       R"({"error":"Active view setter not available"})"},
      {"GetHealthPredictions", [](GrpcBridge& b) { return b.GetHealthPredictions(); },
       R"({"error":"Health predictions retriever not set"})"},
      {"GetCHEStatus", [](GrpcBridge& b) { return b.GetCHEStatus(); }, R"({"error":"CHE status retriever not set"})"},
      {"GetCHEStatistics", [](GrpcBridge& b) { return b.GetCHEStatistics(); },
       R"({"error":"CHE statistics retriever not set"})"},
      {"GetCHELearningProgress", [](GrpcBridge& b) { return b.GetCHELearningProgress(); },
       R"({"error":"CHE learning progress retriever not set"})"},
      {"GetCHEv2Ensemble", [](GrpcBridge& b) { return b.GetCHEv2Ensemble(); },
       R"({"error":"CHE v2 ensemble retriever not set"})"},
      {"GetCHEv2Pipeline", [](GrpcBridge& b) { return b.GetCHEv2Pipeline(); },
       R"({"error":"CHE v2 pipeline retriever not set"})"},
      {"GetCHEv2Thresholds", [](GrpcBridge& b) { return b.GetCHEv2Thresholds(); },
       R"({"error":"CHE v2 thresholds retriever not set"})"},
      {"GetCHEv2Feedback", [](GrpcBridge& b) { return b.GetCHEv2Feedback(); },
       R"({"error":"CHE v2 feedback retriever not set"})"},
  };
  return getters;
}

// Installs, for every retriever, a callable that answers `text`.
void InstallAll(GrpcBridge& bridge, const std::string& text) {
  // The text is captured by value because the bridge keeps the callables after this function
  // returns, when a temporary passed as `text`, such as "{}", is already gone.
  const auto plain = [text] { return text; };
  // Fits the five process lists, whose retrievers take a row limit. The limit is dropped so that
  // each getter gives the same answer.
  const auto list = [text](unsigned int) { return text; };
  bridge.SetSensorsRetriever(plain);
  bridge.SetProcessesRetriever(plain);
  bridge.SetCpuProcessesRetriever(list);
  bridge.SetMemoryProcessesRetriever(list);
  bridge.SetGpuProcessesRetriever(list);
  bridge.SetDiskProcessesRetriever(list);
  bridge.SetNetworkProcessesRetriever(list);
  bridge.SetTelemetryRetriever(plain);
  bridge.SetNetworkTelemetryRetriever(plain);
  bridge.SetInventoryRetriever(plain);
  bridge.SetDiskRefresher(plain);
  bridge.SetProcessVerifier([text](const std::string&, const std::string&) { return text; });
  bridge.SetSystemStatusRetriever(plain);
  bridge.SetActiveViewSetter([text](const std::string&) { return text; });
  bridge.SetHealthPredictionsRetriever(plain);
  bridge.SetCHEStatusRetriever(plain);
  bridge.SetCHEStatisticsRetriever(plain);
  bridge.SetCHELearningProgressRetriever(plain);
  bridge.SetCHEv2EnsembleRetriever(plain);
  bridge.SetCHEv2PipelineRetriever(plain);
  bridge.SetCHEv2ThresholdsRetriever(plain);
  bridge.SetCHEv2FeedbackRetriever(plain);
}

// Walks the whole table on a bridge without any setter call, so a getter that threw or returned an
// empty text for a missing retriever would fail here.
TEST(GrpcBridgeTest, AFreshBridgeAnswersEveryGetterWithItsFixedText) {
  const auto bridge = CreateGrpcBridge();
  // Fails when the table gains or loses a row without this count being changed, so a getter cannot
  // drop out of the loops unnoticed.
  ASSERT_EQ(AllGetters().size(), 22u);
  for (const auto& getter : AllGetters()) EXPECT_EQ(getter.call(*bridge), getter.unset_text) << getter.name;
}

// The three texts are an error object, an empty string and something that is not JSON. The bridge
// must neither parse nor replace them; above all, an empty answer must not be taken for a missing
// retriever.
TEST(GrpcBridgeTest, PassesEachRetrieversAnswerOnUnchanged) {
  for (const std::string& text : {std::string(R"({"error":"retriever failed"})"), std::string(), std::string("not json")}) {
    const auto bridge = CreateGrpcBridge();
    InstallAll(*bridge, text);
    for (const auto& getter : AllGetters()) EXPECT_EQ(getter.call(*bridge), text) << getter.name;
  }
}

// Setters may be called again at any point of this test: the last callable wins, and an empty one
// puts the getter back into its unset state.
TEST(GrpcBridgeTest, AnEmptyFunctionRestoresTheFixedText) {
  const auto bridge = CreateGrpcBridge();
  InstallAll(*bridge, "{}");
  InstallAll(*bridge, "{\"second\":1}");  // a later setter call replaces the callable
  EXPECT_EQ(bridge->GetSensors(), "{\"second\":1}");
  // nullptr becomes an empty std::function. The three setters cleared here cover a plain
  // retriever, the differently worded disk refresher and a retriever that takes a limit.
  bridge->SetSensorsRetriever(nullptr);
  bridge->SetDiskRefresher(nullptr);
  bridge->SetCpuProcessesRetriever(nullptr);
  EXPECT_EQ(bridge->GetSensors(), R"({"error":"Sensors retriever not set"})");
  EXPECT_EQ(bridge->RefreshDisks(), R"({"status":"Disk refresh not available"})");
  EXPECT_EQ(bridge->GetCpuProcesses(3), R"({"error":"CPU processes retriever not set"})");
}

// All callables append to one list, so a single comparison shows that each getter reached its own
// retriever, once, with its own arguments and in call order. Two swapped process lists would show
// up as a wrong label.
TEST(GrpcBridgeTest, HandsItsArgumentsToTheRetrievers) {
  const auto bridge = CreateGrpcBridge();
  std::vector<std::string> seen;
  // Makes a callable labelled with its list. It holds `seen` by reference, which stays valid for
  // all the calls below, and the label as a pointer to a string literal.
  const auto record = [&seen](const char* view) {
    return [&seen, view](unsigned int limit) {
      seen.push_back(std::string(view) + "=" + std::to_string(limit));
      return std::string();
    };
  };
  bridge->SetCpuProcessesRetriever(record("cpu"));
  bridge->SetMemoryProcessesRetriever(record("memory"));
  bridge->SetGpuProcessesRetriever(record("gpu"));
  bridge->SetDiskProcessesRetriever(record("disk"));
  bridge->SetNetworkProcessesRetriever(record("network"));
  bridge->SetProcessVerifier([&seen](const std::string& name, const std::string& path) {
    seen.push_back(name + "|" + path);
    return std::string();
  });
  bridge->SetActiveViewSetter([&seen](const std::string& view) {
    seen.push_back("view " + view);
    return std::string();
  });
  bridge->GetCpuProcesses(-1);  // the int's bits as an unsigned count
  bridge->GetMemoryProcesses(0);
  bridge->GetGpuProcesses(40);
  // The smallest int is written as a subtraction because 2147483648 does not fit a 32-bit int, so
  // a plain negated literal would have a wider type. As an unsigned count it arrives as
  // 2147483648, just as -1 arrives as 4294967295.
  bridge->GetDiskProcesses(-2147483647 - 1);
  bridge->GetNetworkProcesses(2147483647);
  bridge->VerifyProcess("a.exe", "/opt/a");
  bridge->SetActiveView("network");
  EXPECT_EQ(seen, (std::vector<std::string>{"cpu=4294967295", "memory=0", "gpu=40", "disk=2147483648",
                                            "network=2147483647", "a.exe|/opt/a", "view network"}));
}

// The bridge does not turn an exception into an error text; that is left to the routes, which
// answer it with a 500.
TEST(GrpcBridgeTest, ARetrieversExceptionReachesTheCaller) {
  const auto bridge = CreateGrpcBridge();
  // The return type is spelled out because a lambda that only throws is deduced to return void,
  // which does not convert to a function returning a string.
  bridge->SetTelemetryRetriever([]() -> std::string { throw std::runtime_error("collector gone"); });
  EXPECT_THROW(bridge->GetTelemetry(), std::runtime_error);
}

// Follows the fallback step by step: neither retriever set, the string retriever alone, both set,
// the text retriever throwing, and the text retriever removed again.
TEST(GrpcBridgeTest, TheSharedTelemetryTextIsTheTextRetrieversOwnElseTheTelemetryGetters) {
  const auto bridge = CreateGrpcBridge();
  EXPECT_EQ(*bridge->GetTelemetryText(), R"({"error":"Telemetry retriever not set"})");
  bridge->SetTelemetryRetriever([] { return std::string(R"({"dataSources":{}})"); });
  EXPECT_EQ(*bridge->GetTelemetryText(), R"({"dataSources":{}})");

  const auto shared = std::make_shared<const std::string>(R"({"shared":true})");
  // Comparing shared pointers compares addresses, so the check after this passes only if the
  // bridge hands out this very object.
  bridge->SetTelemetryTextRetriever([shared] { return shared; });
  EXPECT_EQ(bridge->GetTelemetryText(), shared);  // the same text, not a copy
  EXPECT_EQ(bridge->GetTelemetry(), R"({"dataSources":{}})");  // the string getter keeps its own retriever
  bridge->SetTelemetryTextRetriever([]() -> std::shared_ptr<const std::string> { throw std::runtime_error("gone"); });
  // A text retriever that throws must not fall back to the string retriever, although one is
  // installed at this point.
  EXPECT_THROW(bridge->GetTelemetryText(), std::runtime_error);
  bridge->SetTelemetryTextRetriever(nullptr);
  EXPECT_EQ(*bridge->GetTelemetryText(), R"({"dataSources":{}})");
}

}  // namespace
}  // namespace brenmoor::service
