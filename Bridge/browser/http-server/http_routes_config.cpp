// The configuration routes: the settings page reads a fixed schema with the
// current raw values of its keys, and posts changed values of those keys back.
#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <charconv>
#include <memory>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/shared-utils/src/config/config_manager.h"

namespace brenmoor::service {
namespace {

constexpr const char* kJson = "application/json";
// The settings page posts a few short values; a body or a configuration file
// beyond this is no settings change but an attempt to fill the disk or the
// manager's memory.
constexpr std::size_t kMaxConfigBytes = 64 * 1024;

struct SettingsOption {
  std::string_view key;
  std::string_view section;
  std::string_view type;
  std::string_view label_key;
  std::string_view tooltip_key;
  std::string_view default_value;
  std::vector<std::string_view> choices;  // the allowed values of an "enum"
};

constexpr std::string_view kSections =
    R"([{"id":"general","titleKey":"settings.general","descriptionKey":"settings.applicationConfiguration"},)"
    R"({"id":"monitoring","titleKey":"settings.monitoring","descriptionKey":"settings.applicationConfiguration"},)"
    R"({"id":"alerts","titleKey":"settings.alerts","descriptionKey":"settings.applicationConfiguration"},)"
    R"({"id":"appearance","titleKey":"settings.appearance","descriptionKey":"settings.applicationConfiguration"}])";

const std::vector<SettingsOption>& SettingsOptions() {
  static const std::vector<SettingsOption> options = {
      {"LANGUAGE", "appearance", "enum", "settings.language", "settings.language", "en", {"en", "el"}},
      {"TEMP_UNIT", "appearance", "enum", "settings.temperatureUnit", "settings.temperatureUnit", "c", {"c", "f"}},
      {"DATE_FORMAT", "appearance", "enum", "config.dateFormat.label", "config.dateFormat.tooltip", "dmy",
       {"dmy", "mdy", "ymd"}},
      {"START_WITH_WINDOWS", "general", "boolean", "settings.startWithWindows", "settings.startWithWindows", "true", {}},
      {"SHOW_TRAY_ICON", "appearance", "boolean", "settings.showInTray", "settings.showInTray", "true", {}},
      {"MINIMIZE_TO_TRAY", "appearance", "boolean", "settings.minimizeToTray", "settings.minimizeToTray", "true", {}},
      {"SHOW_TOOLTIPS", "appearance", "boolean", "settings.showTooltips", "settings.showTooltips", "true", {}},
      {"ENABLE_ALERTS", "alerts", "boolean", "settings.enableAlerts", "settings.enableAlerts", "true", {}},
      {"CPU_TEMP_THRESHOLD", "alerts", "int", "settings.cpuTempThreshold", "settings.cpuTempThreshold", "80", {}},
      {"GPU_TEMP_THRESHOLD", "alerts", "int", "settings.gpuTempThreshold", "settings.gpuTempThreshold", "85", {}},
      {"HARDWARE_POLL_MS", "monitoring", "int", "settings.updateInterval", "settings.updateInterval", "1000", {}},
  };
  return options;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string OptionJson(const SettingsOption& option) {
  std::string json = "{\"key\":" + Quoted(option.key) + ",\"section\":" + Quoted(option.section) +
                     ",\"type\":" + Quoted(option.type) + ",\"labelKey\":" + Quoted(option.label_key) +
                     ",\"tooltipKey\":" + Quoted(option.tooltip_key) + ",\"defaultValue\":" +
                     Quoted(option.default_value);
  if (option.type == "enum") {
    json += ",\"options\":[";
    for (std::size_t i = 0; i < option.choices.size(); ++i) {
      if (i > 0) json += ",";
      json += Quoted(option.choices[i]);
    }
    json += "]";
  }
  return json + "}";
}

// The schema with the raw values the manager holds now; a key that the file
// does not set shows its default. Values come from a file anyone with access
// may edit, so they are escaped.
std::string SettingsDocument(Brenmoor::ConfigManager& manager) {
  std::string json = "{\"sections\":" + std::string(kSections) + ",\"options\":[";
  const auto& options = SettingsOptions();
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i > 0) json += ",";
    json += OptionJson(options[i]);
  }
  json += "],\"values\":{";
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i > 0) json += ",";
    const std::optional<std::string> value = manager.GetValue(options[i].key);
    json += Quoted(options[i].key) + ":\"" + EscapeJson(value ? *value : std::string(options[i].default_value)) + "\"";
  }
  return json + "},\"updatedKeys\":[]}";
}

// Answers of the configuration routes can reach a page in any order: each
// carries the number of saves this run has made before it (read and saved
// under one lock, so the values always belong to that number) and when this
// run began, so that the page keeps the newest whatever order they come in.
struct ConfigRevision {
  std::mutex lock;
  std::uint64_t saves = 0;
  std::int64_t run = 0;  // ms since the epoch at the first answer of this run
};

ConfigRevision& Revision(platform::Runtime& runtime) {
  static ConfigRevision revision;
  static std::once_flag started;
  std::call_once(started, [&runtime] {
    revision.run = std::chrono::duration_cast<std::chrono::milliseconds>(runtime.SystemNow().time_since_epoch()).count();
  });
  return revision;
}

std::string WithRevision(std::string document, const ConfigRevision& revision) {
  document.pop_back();
  return document + ",\"revision\":" + std::to_string(revision.saves) + ",\"run\":" + std::to_string(revision.run) + "}";
}

// The members of the body, which must be exactly one JSON object: nothing
// before or after it, no member named twice. A string member gives its
// text, a number its JSON text, a boolean "true" or "false"; anything else
// (null, an array, an object) gives no value, which no setting takes.
// JSON writes no '+' before a number, but the parser takes one ("+500"); a
// '+' outside a string is allowed only in an exponent ("1e+5").
bool HasSignedNumber(const std::string& body) {
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '+' && (i == 0 || (body[i - 1] != 'e' && body[i - 1] != 'E'))) {
      return true;
    }
  }
  return false;
}

std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> ParseMembers(const std::string& body) {
  if (HasSignedNumber(body)) return std::nullopt;
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["allowSpecialFloats"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors) || !root.isObject()) return std::nullopt;
  std::vector<std::pair<std::string, std::optional<std::string>>> members;
  for (auto it = root.begin(); it != root.end(); ++it) {
    const Json::Value& value = *it;
    std::optional<std::string> text;
    if (value.isString()) {
      text = value.asString();
    } else if (value.isBool()) {
      text = value.asBool() ? "true" : "false";
    } else if (value.isIntegral()) {
      text = std::to_string(value.asLargestInt());
    } else if (value.isDouble()) {
      Json::StreamWriterBuilder writer;
      text = Json::writeString(writer, value);
    }
    members.emplace_back(it.name(), std::move(text));
  }
  return members;
}

// An integer setting is stored as the plain decimal number ("+0500" as
// "500"), so that the file reads the same whoever wrote it; nothing for text
// that is no integer (a fraction included: the page's schema says "int").
std::optional<std::string> CanonicalInteger(const std::string& value) {
  std::string_view digits = value;
  while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) digits.remove_prefix(1);
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  long long number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return std::to_string(number);
}

// The configuration file holds one KEY=VALUE per line: a key of other
// characters, or a value with a line break or NUL, would add or cut lines.
bool IsValidKey(const std::string& key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool IsValidValue(const std::string& value) { return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

// Any local account can reach this route, so it changes only the page's own
// settings. Keys that choose where data goes, what is trusted or what is
// logged (the cloud backend and its certificates, file logging, developer
// switches) change only in the file, which only root can write. The file's
// keys do not depend on case.
const SettingsOption* FindPageSetting(const std::string& key) {
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto& options = SettingsOptions();
  const auto found =
      std::find_if(options.begin(), options.end(), [&upper](const SettingsOption& option) { return option.key == upper; });
  return found == options.end() ? nullptr : &*found;
}

}  // namespace

void HttpServer::HandleApiConfigGet(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  try {
    ConfigRevision& revision = Revision(runtime());
    std::string document;
    {
      const std::lock_guard<std::mutex> hold(revision.lock);
      document = WithRevision(SettingsDocument(Brenmoor::ConfigManager::GetInstance()), revision);
    }
    SendResponse(*client, 200, kJson, document);
  } catch (const std::exception& e) {
    SendResponse(*client, 500, kJson, ErrorJson(e.what()));
  }
}

void HttpServer::HandleApiConfigPost(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request) {
  try {
    if (request.body.empty()) {
      SendResponse(*client, 400, kJson, R"({"error":"Empty body"})");
      return;
    }
    if (request.body.size() > kMaxConfigBytes) {
      SendResponse(*client, 413, kJson, R"({"error":"Request too large"})");
      return;
    }
    const auto members = ParseMembers(request.body);
    if (!members) {
      SendResponse(*client, 400, kJson, R"({"error":"The body must be one JSON object"})");
      return;
    }
    Brenmoor::ConfigManager::Overrides overrides;
    for (const auto& [key, given] : *members) {
      // Refused as a whole: nothing is written when one member is bad.
      if (!IsValidKey(key)) {
        SendResponse(*client, 400, kJson, R"({"error":"Invalid configuration key"})");
        return;
      }
      const SettingsOption* option = FindPageSetting(key);
      if (option == nullptr) {
        SendResponse(*client, 400, kJson, ErrorJson("Setting " + key + " can only be changed in the configuration file"));
        return;
      }
      std::optional<std::string> value = given;
      if (value && option->type == "int") value = CanonicalInteger(*value);
      // A value that the typed configuration would not take is refused here,
      // where the user can still be told, rather than stored and ignored.
      if (!value || !IsValidValue(*value) || Brenmoor::ConfigManager::ValidateValue(key, *value)) {
        SendResponse(*client, 400, kJson, ErrorJson("Invalid value for " + key));
        return;
      }
      overrides[key] = std::move(*value);
    }
    Brenmoor::ConfigManager& manager = Brenmoor::ConfigManager::GetInstance();
    ConfigRevision& revision = Revision(runtime());
    std::unique_lock<std::mutex> hold(revision.lock);
    std::string reason;
    const auto outcome = manager.WriteCanonicalConfigWithin(overrides, kMaxConfigBytes, &reason);
    if (outcome == Brenmoor::ConfigManager::WriteOutcome::TooLarge) {
      SendResponse(*client, 413, kJson, R"({"error":"Configuration too large"})");
      return;
    }
    // The file is unchanged (a full disk, a folder gone, a file that could
    // not be read): the settings were not saved, and the answer says why.
    if (outcome != Brenmoor::ConfigManager::WriteOutcome::Written) {
      SendResponse(*client, 500, kJson, ErrorJson(reason));
      return;
    }
    manager.Reload();
    ++revision.saves;
    const std::string document = WithRevision(SettingsDocument(manager), revision);
    hold.unlock();
    SendResponse(*client, 200, kJson, document);
  } catch (const std::exception& e) {
    SendResponse(*client, 500, kJson, ErrorJson(e.what()));
  }
}

}  // namespace brenmoor::service
