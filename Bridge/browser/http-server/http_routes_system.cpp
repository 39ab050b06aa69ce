// The version, view and status routes: the service's own file version and
// last update time, the view the browser shows, the bridge's system status
// and the liveness answer.
#include <exception>
#include <mutex>
#include <optional>

#include "Bridge/browser/http-server/grpc_bridge.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Core/shared-utils/src/text/text.h"
#include "Platform/file_version/file_version.h"
#include "Platform/paths/paths.h"
#include "Platform/registry/registry.h"

namespace brenmoor::service {
namespace {

constexpr const char* kJson = "application/json";

// The running program does not change its version while it runs, and after
// an update has replaced the file on disk the old version is still the one
// running; so it is read once.
const std::string& RunningProgramVersion() {
  static const std::string version = platform::FileVersionText(platform::ExecutablePath());
  return version;
}

// The time of the last update as the self-updater stored it; empty when
// there is none or the registry cannot be read.
std::string ReadUpdatedAt() {
  try {
    const auto key =
        platform::Registry::Machine().OpenKey(platform::RegistryRoot::LocalMachine, "SOFTWARE\\Brenmoor");
    if (!key) return {};
    const std::optional<std::string> value = key->ReadString("UpdatedAt");
    if (!value) return {};
    return value->substr(0, value->find('\0'));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

void HttpServer::HandleApiAppVersion(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  std::string json = "{\"version\":\"" + EscapeJson(RunningProgramVersion()) + "\"";
  const std::string updated_at = ReadUpdatedAt();
  if (!updated_at.empty()) json += ",\"updatedAt\":\"" + EscapeJson(updated_at) + "\"";
  SendResponse(*client, 200, kJson, json + "}");
}

void HttpServer::HandleApiSetView(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request) {
  try {
    const std::string view = ExtractJsonStringField(request.body, "view");
    if (view.empty()) {
      SendResponse(*client, 400, kJson, R"({"error":"Missing view"})");
      return;
    }
    BRENMOOR_LOG(ServiceMain, Info, "HTTP <- IN [Set View] - View: " + brenmoor::text::EscapeControlBytes(view));
    {
      // Kept also with a bridge installed: the service host replays the
      // latest view into a bridge that arrives later.
      std::lock_guard lock(view_mutex_);
      pending_view_ = view;
    }
    GrpcBridge* const provider = bridge();
    if (provider == nullptr) {
      SendResponse(*client, 200, kJson, R"({"success":true,"queued":true})");
      return;
    }
    try {
      const std::string answer = provider->SetActiveView(view);
      BRENMOOR_LOG(ServiceMain, Info, "HTTP -> OUT [Set View] - View: " + brenmoor::text::EscapeControlBytes(view));
      SendResponse(*client, 200, kJson, answer);
    } catch (const std::exception& e) {
      BRENMOOR_LOG(ServiceMain, Error, "[HTTP] Error setting active view: " + brenmoor::text::EscapeControlBytes(e.what()));
      SendResponse(*client, 500, kJson, ErrorJson(e.what()));
    }
  } catch (const std::exception& e) {
    BRENMOOR_LOG(ServiceMain, Error, "[HTTP] Exception in set-view handler: " + brenmoor::text::EscapeControlBytes(e.what()));
    SendResponse(*client, 500, kJson, ErrorJson(e.what()));
  }
}

void HttpServer::HandleApiSystemStatus(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  GrpcBridge* const provider = bridge();
  if (provider == nullptr) {
    SendResponse(*client, 503, kJson, R"({"error":"Service not available"})");
    return;
  }
  try {
    const std::string json = provider->GetSystemStatus();
    if (json.empty()) {
      SendResponse(*client, 500, kJson, R"({"error":"Failed to get system status"})");
      return;
    }
    SendResponse(*client, 200, kJson, json);
  } catch (const std::exception& e) {
    BRENMOOR_LOG(ServiceMain, Error, "[HTTP] Exception in system status handler: " + brenmoor::text::EscapeControlBytes(e.what()));
    SendResponse(*client, 500, kJson, ErrorJson(e.what()));
  }
}

void HttpServer::HandleHealth(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  // A liveness answer a probe can compare with "ok": it reads nothing, so it
  // answers the same on a full disk. The data folder's space and the
  // database's state are in the system status.
  SendResponse(*client, 200, "text/plain", "ok");
}

}  // namespace brenmoor::service
