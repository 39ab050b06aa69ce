// The update routes (check, apply, installed versions) and the update-event
// stream with its listener on the self-updater.
#include <cmath>
#include <cstdio>
#include <exception>
#include <set>
#include <vector>

#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Bridge/browser/http-server/sse_message.h"
#include "Bridge/browser/http-server/update_json.h"
#include "Core/service-engine/ui_folder/ui_folder.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/file_version/file_version.h"
#include "Platform/files/trusted_files.h"

namespace brenmoor::service {
namespace {

using Brenmoor::UpdateStage;
constexpr const char* kJson = "application/json";

std::chrono::system_clock::time_point FromTicks(std::int64_t ticks) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ticks * 100)));
}

std::string InstalledOf(const Brenmoor::InstalledVersions& installed, brenmoor::update::ComponentName name) {
  const auto found = installed.versions.find(name);
  return found == installed.versions.end() ? std::string() : StripBuildSuffix(found->second);
}

std::string EventBlock(const std::string& name, const std::string& json) {
  return "event: " + name + "\ndata: " + json + "\n\ndata: " + json + "\n\n";
}

}  // namespace

std::string StripBuildSuffix(const std::string& version) { return version.substr(0, version.find('+')); }

std::string SerializeUpdatePlan(const Brenmoor::UpdatePlan& plan) {
  std::string json = "{\"channel\":\"" + EscapeJson(plan.manifest.channel()) +
                     "\",\"timestampUnix\":" + std::to_string(plan.manifest.timestamp_unix()) + ",\"components\":[";
  bool first = true;
  for (const Brenmoor::PlannedComponent& planned : plan.components) {
    const auto& c = planned.component;
    if (!first) json += ",";
    first = false;
    json += "{\"name\":\"" + Brenmoor::ComponentNameToString(c.name()) + "\",\"installedVersion\":\"" +
            EscapeJson(StripBuildSuffix(planned.installedVersion)) + "\",\"availableVersion\":\"" +
            EscapeJson(StripBuildSuffix(c.version())) + "\",\"packageUrl\":\"" + EscapeJson(c.package_url()) +
            "\",\"installType\":\"" + EscapeJson(c.has_install() ? c.install().type() : std::string()) +
            "\",\"reloadUi\":" + (c.has_install() && c.install().reload_ui() ? "true" : "false") + "}";
  }
  return json + "]}";
}

const char* UpdateStageWord(UpdateStage stage) {
  switch (stage) {
    case UpdateStage::Checking:
      return "checking";
    case UpdateStage::Downloading:
      return "downloading";
    case UpdateStage::StoppingServices:
      return "stoppingServices";
    case UpdateStage::Preparing:
      return "preparing";
    case UpdateStage::Applying:
      return "applying";
    case UpdateStage::RestartingServices:
      return "restartingServices";
    case UpdateStage::Completed:
      return "completed";
    case UpdateStage::Failed:
      return "failed";
    default:
      return "idle";
  }
}

std::string SerializeUpdateEvent(const Brenmoor::UpdateEvent& event) {
  double progress = std::isnan(event.progress) ? 0.0 : event.progress;
  progress = progress < 0 ? 0 : (progress > 1 ? 1 : progress);
  char number[32];
  std::snprintf(number, sizeof number, "%g", progress);
  std::string json = std::string("{\"stage\":\"") + UpdateStageWord(event.stage) + "\",\"message\":\"" +
                     EscapeJson(event.message) + "\",\"progress\":" + number +
                     ",\"terminal\":" + (event.terminal ? "true" : "false") + ",\"timestamp\":\"" +
                     FormatIso8601Utc(FromTicks(event.timestamp)) + "\"";
  if (!event.componentId.empty()) json += ",\"componentId\":\"" + EscapeJson(event.componentId) + "\"";
  return json + "}";
}

std::string SerializeUpdateSnapshot(const Brenmoor::InstalledVersions& installed, const Brenmoor::UpdatePlan& plan,
                                    std::chrono::system_clock::time_point now) {
  using namespace brenmoor::update;
  std::string json = "{\"installed\":{";
  const std::pair<const char*, ComponentName> rows[] = {
      {"Desktop", DESKTOP}, {"Service", SERVICE}, {"LHM", LHM}, {"UI", UI}, {"Updater", UPDATER}};
  for (const auto& [key, name] : rows) {
    json += std::string("\"") + key + "\":\"" + EscapeJson(InstalledOf(installed, name)) + "\",";
  }
  json += "\"updatedAt\":\"" + FormatIso8601Utc(now) + "\"},\"updates\":" + SerializeUpdatePlan(plan) + "}";
  return json;
}

std::string GetFileVersionString(const std::filesystem::path& file) {
  if (!std::filesystem::exists(file)) return {};
  const std::string text = platform::FileVersionText(file);
  return text == "0.0.0.0" ? std::string() : text;
}

Brenmoor::UpdateManager& HttpServer::updates() const {
  return options_.update_manager ? *options_.update_manager : Brenmoor::UpdateManager::GetInstance();
}

void HttpServer::SubscribeToUpdates() {
  try {
    update_subscription_id_ = updates().Subscribe([this](const Brenmoor::UpdateEvent& event) { OnUpdateEvent(event); });
  } catch (const std::exception& e) {
    BRENMOOR_LOG(HttpServer, Error, std::string("[HTTP] Update events unavailable: ") + e.what());
  }
}

void HttpServer::UnsubscribeFromUpdates() {
  if (update_subscription_id_) {
    // Waits for a listener call under way, which uses this object.
    updates().Unsubscribe(*update_subscription_id_);
    update_subscription_id_.reset();
  }
  std::lock_guard lock(update_cache_mutex_);
  last_update_json_.clear();
}

void HttpServer::OnUpdateEvent(const Brenmoor::UpdateEvent& event) {
  try {
    const std::string json = SerializeUpdateEvent(event);
    {
      std::lock_guard lock(update_cache_mutex_);
      // An event after a terminal one begins the next check or run: a new
      // client is told how this one goes, not how earlier ones ended.
      if (update_run_ended_) {
        last_update_json_.clear();
        last_update_json_by_component_.clear();
        last_update_json_global_.clear();
      }
      update_run_ended_ = event.terminal;
      last_update_json_ = json;
      if (!event.componentId.empty()) {
        last_update_json_by_component_[event.componentId] = json;
      } else {
        last_update_json_global_ = json;
      }
    }
    BroadcastEvent("update", json);
    if (event.stage != UpdateStage::Completed && event.stage != UpdateStage::Failed) return;
    // Whatever the run wrote, the folder served is judged again once it ends.
    struct Recheck {
      HttpServer* server;
      ~Recheck() { server->RecheckServedUiFolder(); }
    } recheck{this};
    if (event.stage != UpdateStage::Completed) return;
    try {
      bool has_ui = false;
      for (const auto& planned : updates().GetCachedPlan().components) {
        if (planned.component.name() == brenmoor::update::UI) has_ui = true;
      }
      const std::filesystem::path installed = updates().InstalledUiFolder();
      if (!has_ui && installed.empty()) return;
      // The page is served from the new files before the browser is told to
      // reload: the folder served so far may be another one, or the one the
      // update replaced (its old files are in "<folder>.bak" now). The new
      // folder is held to the rule the start applies: one that another
      // account could change is not served.
      const bool trusted = !installed.empty() && Brenmoor::IsTrustedUiSource(installed);
      if (trusted && Brenmoor::ValidateUiDirectory(installed) && installed.string() != UiRoot()) {
        SetUiRoot(installed.string());
        BRENMOOR_LOG(HttpServer, Info, "[HTTP] Serving UI from: " + installed.string());
      }
      const std::string control =
          "{\"type\":\"uiReload\",\"cacheBust\":\"" + EscapeJson(FormatIso8601Utc(runtime().SystemNow())) + "\"}";
      Broadcast(control);
      BroadcastEvent("control", control);
      try {
        const std::filesystem::path source = installed.empty() ? updates().GetInstallRoot() / "ui" : installed;
        if (!std::filesystem::exists(source / "index.html") || !Brenmoor::IsTrustedUiSource(source)) return;
        Brenmoor::CopyUiTree(source, updates().GetUpdaterDataDirectory() / "ui");
      } catch (...) {
      }
    } catch (...) {
    }
  } catch (...) {
  }
}

void HttpServer::RecheckServedUiFolder() { ServedUiRoot(); }

std::string HttpServer::ServedUiRoot() {
  try {
    const std::string served = UiRoot();
    if (served.empty()) return served;
    const std::string why = ui_folder_check_.WhyNot(served);
    if (why.empty()) return served;
    {
      // Many requests may find it at once: one of them stops serving it and
      // says so, and an update that put another folder in its place meanwhile
      // keeps that one.
      std::lock_guard lock(ui_root_mutex_);
      if (ui_root_ != served) return {};
      ui_root_.clear();
    }
    BRENMOOR_LOG(HttpServer, Error, "[HTTP] No longer serving UI from " + served + ": " + why);
  } catch (...) {
  }
  return {};
}

void HttpServer::HandleApiUpdateCheck(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  try {
    std::string failure;
    const std::optional<Brenmoor::UpdatePlan> plan = updates().BuildAndCachePlan(&failure);
    if (plan) {
      SendResponse(*client, 200, kJson, "{\"updates\":" + SerializeUpdatePlan(*plan) + "}");
      return;
    }
    // A feed that could not be read is no feed without updates: the answer
    // says that the check failed, and why.
    const bool busy = failure == Brenmoor::kUpdateCheckBusy;
    SendResponse(*client, busy ? 409 : 502, kJson,
                 "{\"error\":\"" + std::string(busy ? "Update check already running" : "Update check failed") +
                     "\",\"reason\":\"" + EscapeJson(failure) + "\"}");
  } catch (const std::exception& e) {
    SendResponse(*client, 500, kJson, ErrorJson(e.what()));
  }
}

void HttpServer::HandleApiUpdateApply(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  try {
    Brenmoor::UpdatePlan plan = updates().GetCachedPlan();
    // The plan of a feed that the last check could not read is not applied:
    // the feed is asked again, and what it says now is what is applied.
    if (plan.components.empty() || updates().LastCheckFailure()) {
      std::string failure;
      std::optional<Brenmoor::UpdatePlan> built = updates().BuildAndCachePlan(&failure);
      if (!built && failure == Brenmoor::kUpdateCheckBusy) {
        SendResponse(*client, 409, kJson,
                     "{\"error\":\"Update check already running\",\"reason\":\"" + EscapeJson(failure) + "\"}");
        return;
      }
      if (!built) {
        SendResponse(*client, 400, kJson,
                     "{\"error\":\"No update plan available\",\"reason\":\"" + EscapeJson(failure) + "\"}");
        return;
      }
      if (built->components.empty()) {
        SendResponse(*client, 400, kJson, R"({"error":"No update plan available"})");
        return;
      }
      plan = std::move(*built);
    }
    // Taken here, so that the answer can say whether this request started
    // the run: one already under way refuses it.
    if (!updates().TryReserveApply()) {
      SendResponse(*client, 409, kJson,
                   R"({"error":"Update already running","reason":"Another update is already running"})");
      return;
    }
    updates().RequestManualApply();
    try {
      // The worker holds only the manager, which outlives the server, and
      // the plan of this answer: an apply run goes on to its end while the
      // server stops.
      Brenmoor::UpdateManager* manager = &updates();
      platform::RuntimeThread worker = runtime().StartThread("update-apply", [manager, plan] {
        try {
          manager->ApplyReserved(plan, Brenmoor::UpdateTrigger::Manual);
        } catch (const std::exception& e) {
          BRENMOOR_LOG(HttpServer, Error, std::string("[HTTP] Update run failed: ") + e.what());
        } catch (...) {
          BRENMOOR_LOG(HttpServer, Error, "[HTTP] Update run failed");
        }
      });
      worker.Detach();
    } catch (const std::exception& e) {
      updates().ReleaseApply();
      BRENMOOR_LOG(HttpServer, Error, std::string("[HTTP] Cannot start the update run: ") + e.what());
      SendResponse(*client, 500, kJson, ErrorJson(std::string("Cannot start the update run: ") + e.what()));
      return;
    }
    try {
      Brenmoor::UpdateEvent requested;
      requested.stage = UpdateStage::Checking;
      requested.message = "Manual update requested";
      requested.timestamp =
          std::chrono::duration_cast<std::chrono::nanoseconds>(runtime().SystemNow().time_since_epoch()).count() / 100;
      BroadcastEvent("update", SerializeUpdateEvent(requested));
    } catch (...) {
    }
    SendResponse(*client, 200, kJson, "{\"status\":\"started\",\"updates\":" + SerializeUpdatePlan(plan) + "}");
  } catch (const std::exception& e) {
    SendResponse(*client, 500, kJson, ErrorJson(e.what()));
  }
}

void HttpServer::HandleApiVersion(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  try {
    using namespace brenmoor::update;
    std::set<int> pending;
    for (const auto& planned : updates().GetCachedPlan().components) pending.insert(planned.component.name());
    const Brenmoor::InstalledVersions installed = updates().GetInstalledVersions();
    const std::filesystem::path exe = updates().GetExeDirectory();
    struct Row {
      const char* key;
      ComponentName name;
      std::vector<const char*> files;
    };
    // The programs' Linux names: no ".exe", libraries as "lib<name>.so".
    const Row rows[] = {
        {"desktop", DESKTOP, {"Brenmoor"}},
        {"service", SERVICE, {"BrenmoorService"}},
        {"lhm", LHM, {"BrenmoorLHMService"}},
        {"ui", UI, {}},
        {"dlls", DLLS, {"libjsoncpp.so", "libprotobuf.so"}},
        {"smartctl", SMARTCTL, {"smartctl"}},
        {"updater", UPDATER, {"BrenmoorUpdater"}},
    };
    std::string json = "{";
    for (const Row& row : rows) {
      std::string version = InstalledOf(installed, row.name);
      for (const char* file : row.files) {
        if (!version.empty()) break;
        version = GetFileVersionString(exe / file);
      }
      json += std::string("\"") + row.key + "\":{\"installed\":\"" + EscapeJson(version) +
              "\",\"isLatest\":" + (pending.count(row.name) ? "false" : "true") + "},";
    }
    json += "\"checkedAt\":\"" + FormatIso8601Utc(runtime().SystemNow()) + "\"}";
    SendResponse(*client, 200, kJson, json);
  } catch (const std::exception& e) {
    SendResponse(*client, 500, kJson, ErrorJson(e.what()));
  }
}

void HttpServer::HandleApiUpdateEvents(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  try {
    client->PrepareForStreaming();
    if (!client->SendAll(kEventStreamHead) || !client->SendAll(kRetryHint)) return;
    const std::string snapshot =
        SerializeUpdateSnapshot(updates().GetInstalledVersions(), updates().GetCachedPlan(), runtime().SystemNow());
    client->SendAll(EventBlock("snapshot", snapshot));
  } catch (const std::exception& e) {
    BRENMOOR_LOG(HttpServer, Warn, std::string("[HTTP] Update stream not opened: ") + e.what());
    return;
  }
  // Registered before the replay, so that an event published meanwhile
  // reaches this client as a push instead of falling between the two.
  if (!running_.load() || !AddUpdateEventClient(client)) return;
  try {
    std::vector<std::string> replay;
    {
      std::lock_guard lock(update_cache_mutex_);
      if (!last_update_json_global_.empty()) replay.push_back(last_update_json_global_);
      for (const auto& [id, json] : last_update_json_by_component_) replay.push_back(json);
      if (!last_update_json_.empty()) replay.push_back(last_update_json_);
    }
    for (const std::string& json : replay) client->SendAll(EventBlock("update", json));
  } catch (...) {
  }
}

}  // namespace brenmoor::service
