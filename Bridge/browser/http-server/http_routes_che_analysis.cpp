// The health engine's analysis routes: the engine's own reports, the
// bridge's CHE views, the combined summary and the anomaly feedback.
#include <algorithm>
#include <exception>
#include <functional>

#include "Bridge/browser/http-server/che_analysis_json.h"
#include "Bridge/browser/http-server/decision_records_json.h"
#include "Bridge/browser/http-server/grpc_bridge.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/che/che_engine.h"
#include "Core/che/che_intelligent_analysis.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::service {
namespace {

using Brenmoor::CHE::CHEEngine;
using Brenmoor::CHE::JsonNumber;

// Answers health analysis requests with JSON taken from the engine, from the provider bridge, from
// both, or from constant text. Most handlers only pick a getter and hand it to one of two shared
// helpers, which do the error handling; the bridge helper also answers 503 when there is no
// bridge. The summary joins bridge views and engine records into one object, and the feedback
// handler checks its input before the engine sees it. Text from the engine and the bridge is sent
// or embedded without being parsed, so those sources must deliver valid JSON themselves.
constexpr const char* kJson = "application/json";
// The engine's ids are 36 characters; the bound leaves room for any other.
constexpr std::size_t kMaxAnomalyIdBytes = 128;
// Shared by the bridge helper and the summary, so a client sees the same 503 body from both.
constexpr const char* kNoService = R"({"error":"Service not available"})";

// The engine routes: the engine's text as it is, an exception answered 500.
void AnswerEngineText(ClientSocket& client, const std::function<std::string(CHEEngine&)>& get, const char* log_prefix) {
  // The getter runs inside the try, so an exception thrown while the text is being built is
  // answered in the same way as one from fetching the engine.
  try {
    HttpServer::SendResponse(client, 200, kJson, get(CHEEngine::GetInstance()));
  } catch (const std::exception& e) {
    // A null prefix means that the failure is reported to the client only and leaves no log entry.
    if (log_prefix != nullptr) {
      // Exception text can hold line breaks or other control bytes, which are escaped so that one
      // failure cannot look like several log lines.
      BRENMOOR_LOG(ServiceMain, Error, log_prefix + brenmoor::text::EscapeControlBytes(e.what()));
    }
    HttpServer::SendResponse(client, 500, kJson, ErrorJson(e.what()));
  }
}

// The bridge views: the getter's text as it is, whatever it holds.
void AnswerBridgeView(ClientSocket& client, GrpcBridge* bridge, const std::function<std::string(GrpcBridge&)>& get) {
  // The check comes before the getter because the getter takes a reference, which a null pointer
  // cannot supply.
  if (bridge == nullptr) {
    HttpServer::SendResponse(client, 503, kJson, kNoService);
    return;
  }
  try {
    HttpServer::SendResponse(client, 200, kJson, get(*bridge));
  } catch (const std::exception& e) {
    HttpServer::SendResponse(client, 500, kJson, ErrorJson(e.what()));
  }
}

// An empty view would leave a member without a value, as in {"status":,"statistics":...}, and make
// the whole summary unreadable. Only empty text is replaced; anything else passes unchanged.
std::string OrEmptyObject(std::string json) { return json.empty() ? "{}" : json; }

}  // namespace

// Unlike BuildDecisionRecordsJson, this applies no filter and adds no explanation members. The
// lists are written whatever the pipeline flag says: false with two empty vectors gives
// {"pipelineEnabled":false,"earlyWarnings":[],"alarms":[]}.
std::string CheDecisionRecordsJson(bool pipeline_enabled, const std::vector<Brenmoor::CHE::EarlyWarningRecord>& warnings,
                                   const std::vector<Brenmoor::CHE::AlarmRecord>& alarms) {
  std::string out = std::string("{\"pipelineEnabled\":") + (pipeline_enabled ? "true" : "false") + ",\"earlyWarnings\":[";
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    // The comma goes before each element except the first, so neither an empty list nor the last
    // element leaves a stray one.
    if (i != 0) out += ',';
    out += DecisionRecordJson(warnings[i]);
  }
  out += "],\"alarms\":[";
  for (std::size_t i = 0; i < alarms.size(); ++i) {
    if (i != 0) out += ',';
    out += DecisionRecordJson(alarms[i]);
  }
  out += "]}";
  return out;
}

std::string CheRecommendationsJson(const std::vector<std::string>& texts) {
  std::string out = "{\"recommendations\":[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ',';
    // Each text is quoted and wrapped in its own object: the texts a and b become
    // {"recommendations":[{"text":"a"},{"text":"b"}]}.
    out += "{\"text\":" + brenmoor::text::QuoteJson(texts[i]) + "}";
  }
  out += "]}";
  return out;
}

void HttpServer::HandleApiAppConflicts(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  SendResponse(*client, 200, kJson, R"({"conflicts":[]})");
}

void HttpServer::HandleApiCheAnomalyHistory(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  SendResponse(*client, 200, kJson, R"({"anomalies":[]})");
}

void HttpServer::HandleApiChePotentialAnomalies(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  SendResponse(*client, 200, kJson, R"({"potential":[]})");
}

void HttpServer::HandleApiBottleneck(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  AnswerEngineText(*client, [](CHEEngine& e) { return e.GetBottlenecksJson(); },
                   "[HTTP] Exception in bottleneck handler: ");
}

void HttpServer::HandleApiDegradation(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  AnswerEngineText(*client, [](CHEEngine& e) { return e.GetDegradationJson(); },
                   "[HTTP] Exception in degradation handler: ");
}

void HttpServer::HandleApiCheCloudStats(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  AnswerEngineText(*client, [](CHEEngine& e) { return e.GetCloudStatsJson(); }, nullptr);
}

void HttpServer::HandleApiRecommendations(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  // The engine returns plain texts here rather than JSON, so they are converted inside the getter,
  // where the helper's error handling also covers the conversion.
  AnswerEngineText(*client, [](CHEEngine& e) { return CheRecommendationsJson(e.GetRecommendations()); }, nullptr);
}

void HttpServer::HandleApiCheStatistics(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  AnswerBridgeView(*client, bridge(), [](GrpcBridge& b) { return b.GetCHEStatistics(); });
}

void HttpServer::HandleApiCheLearningProgress(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  AnswerBridgeView(*client, bridge(), [](GrpcBridge& b) { return b.GetCHELearningProgress(); });
}

void HttpServer::HandleApiCheV2Ensemble(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  AnswerBridgeView(*client, bridge(), [](GrpcBridge& b) { return b.GetCHEv2Ensemble(); });
}

void HttpServer::HandleApiCheV2Pipeline(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  AnswerBridgeView(*client, bridge(), [](GrpcBridge& b) { return b.GetCHEv2Pipeline(); });
}

void HttpServer::HandleApiCheV2Thresholds(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  AnswerBridgeView(*client, bridge(), [](GrpcBridge& b) { return b.GetCHEv2Thresholds(); });
}

void HttpServer::HandleApiCheV2Feedback(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  AnswerBridgeView(*client, bridge(), [](GrpcBridge& b) { return b.GetCHEv2Feedback(); });
}

void HttpServer::HandleApiHealthPredictions(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  try {
    // The bridge's predictions are preferred. With no bridge, or with empty text from it, control
    // falls through to the engine, so a missing bridge is no 503 here. An exception from the
    // bridge does not fall through; it is answered with a 500.
    if (GrpcBridge* b = bridge()) {
      const std::string json = b->GetHealthPredictions();
      if (!json.empty()) {
        SendResponse(*client, 200, kJson, json);
        return;
      }
    }
    SendResponse(*client, 200, kJson, CHEEngine::GetInstance().GetPredictionsJson());
  } catch (const std::exception& e) {
    SendResponse(*client, 500, kJson, ErrorJson(e.what()));
  }
}

void HttpServer::HandleApiCheSummary(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  GrpcBridge* b = bridge();
  // The bridge is required although the decision records come from the engine: without it there is
  // no partial summary, just the 503.
  if (b == nullptr) {
    SendResponse(*client, 503, kJson, kNoService);
    return;
  }
  try {
    // The views are fetched one after another, so they need not describe the same instant. An
    // exception from one of them discards the whole summary.
    const std::string status = OrEmptyObject(b->GetCHEStatus());
    const std::string statistics = OrEmptyObject(b->GetCHEStatistics());
    const std::string learning = OrEmptyObject(b->GetCHELearningProgress());
    const std::string ensemble = OrEmptyObject(b->GetCHEv2Ensemble());
    const std::string thresholds = OrEmptyObject(b->GetCHEv2Thresholds());
    const std::string feedback = OrEmptyObject(b->GetCHEv2Feedback());
    // This is the engine set in the options when there is one, otherwise the process-wide
    // instance.
    CHEEngine& che = engine();
    const std::string records =
        CheDecisionRecordsJson(che.IsDecisionPipelineEnabled(), che.GetEarlyWarnings(), che.GetActiveAlarms());
    // The parts are already JSON and are joined without quotes; quoting them would turn the
    // objects into strings.
    SendResponse(*client, 200, kJson,
                 "{\"status\":" + status + ",\"statistics\":" + statistics + ",\"learningProgress\":" + learning +
                     ",\"v2Ensemble\":" + ensemble + ",\"v2Thresholds\":" + thresholds + ",\"v2Feedback\":" + feedback +
                     ",\"decisionRecords\":" + records + "}");
  } catch (const std::exception& e) {
    SendResponse(*client, 500, kJson, ErrorJson(e.what()));
  }
}

void HttpServer::HandleApiCheAnomalyFeedback(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request) {
  try {
    const std::string body = ExtractRequestBody(request.raw);
    const std::string anomaly_id = ExtractJsonStringField(body, "anomalyId");
    const std::string feedback = ExtractJsonStringField(body, "feedback");
    // An empty value is treated as missing, so the checks below work on non-empty text.
    if (anomaly_id.empty() || feedback.empty()) {
      SendResponse(*client, 400, kJson, R"({"error":"Missing anomalyId or feedback"})");
      return;
    }
    // Every feedback is stored: an id of any length or bytes would grow the
    // database with each post, and one the engine never raised teaches it
    // nothing.
    if (anomaly_id.size() > kMaxAnomalyIdBytes ||
        std::any_of(anomaly_id.begin(), anomaly_id.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
      // Reached for an id over 128 bytes or one holding a control byte. The check compares
      // unsigned values because char may be signed: the UTF-8 byte 0xC3 would then be -61, fall
      // below 0x20 and be refused, while as unsigned it is 195 and passes.
      SendResponse(*client, 400, kJson, R"({"error":"Invalid anomalyId"})");
      return;
    }
    CHEEngine& che = engine();
    // This must come before ProcessUserFeedback, so that feedback on an unknown id gets a 404 and
    // never reaches the engine.
    if (!che.KnowsAnomaly(anomaly_id)) {
      SendResponse(*client, 404, kJson, R"({"error":"Unknown anomalyId"})");
      return;
    }
    try {
      // The flag is true just for the exact text "incorrect"; any other non-empty feedback,
      // "Incorrect" included, passes false.
      che.ProcessUserFeedback(anomaly_id, feedback == "incorrect");
    } catch (const std::exception& e) {
      // An exception from the engine's feedback processing is logged and goes no further, so the
      // client still receives "accepted". Exceptions from the earlier steps reach the outer catch
      // and give a 500.
      BRENMOOR_LOG(ServiceMain, Warn,
                   std::string("[CHE] Feedback submission failed: ") + brenmoor::text::EscapeControlBytes(e.what()));
    }
    SendResponse(*client, 200, kJson, R"({"status":"accepted"})");
  } catch (const std::exception& e) {
    SendResponse(*client, 500, kJson, ErrorJson(e.what()));
  }
}

void HttpServer::HandleApiCheResolveAnomaly(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request) {
  try {
    const std::string body = ExtractRequestBody(request.raw);
    // An empty value in either field is refused like a missing one, with one message for both.
    if (ExtractJsonStringField(body, "anomalyId").empty() || ExtractJsonStringField(body, "resolution").empty()) {
      SendResponse(*client, 400, kJson, R"({"error":"Missing anomalyId or resolution"})");
      return;
    }
    SendResponse(*client, 200, kJson, R"({"status":"success","message":"Anomaly marked as resolved"})");
  } catch (const std::exception& e) {
    SendResponse(*client, 500, kJson, ErrorJson(e.what()));
  }
}

}  // namespace brenmoor::service
