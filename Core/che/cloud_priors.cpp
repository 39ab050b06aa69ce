/*
 * Turns one backend answer into threshold priors and process lists for the engine.
 * FetchCloudPriors builds the URL from the hardware bucket key, HttpGetJson fetches the text, and
 * the parsed object is split in two: each threshold goes to the manager at once, while the process
 * names are first gathered per state and handed to the engine in one call at the end. Nothing is
 * kept between calls, and the manager and engine are touched only after the whole answer has
 * parsed as a JSON object.
 */
#include "Core/che/cloud_priors.h"

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "Core/che/adaptive_threshold_manager.h"
#include "Core/che/che_engine.h"

namespace Brenmoor::CHE {
namespace {

constexpr char kPriorsPath[] = "/functions/v1/priors";

// A whole number of the answer; a fraction is cut off, a value outside the
// 32-bit range is held at its edge, and anything that is not a number is
// `fallback`.
std::int32_t WholeNumber(const Json::Value& value, std::int32_t fallback) {
  // The separate test for booleans keeps a JSON true from being read as 1, however the library
  // classes it.
  if (!value.isNumeric() || value.isBool()) return fallback;
  const double number = value.asDouble();
  if (!std::isfinite(number)) return fallback;
  // The clamp comes before the cast because converting an out-of-range double to an integer is
  // undefined: 12.9 becomes 12 and 3e9 becomes 2147483647.
  return static_cast<std::int32_t>(std::clamp(std::trunc(number), -2147483648.0, 2147483647.0));
}

// A missing member reads as a JSON null here, so an absent figure, a text and a real 0 all come
// out as 0.
double Figure(const Json::Value& object, const char* name) {
  const Json::Value& value = object[name];
  if (!value.isNumeric() || value.isBool()) return 0.0;
  return FiniteOrZero(value.asDouble());
}

// The backend's "Conferencing" is the engine's STREAMING; a name not listed here counts as idle.
SystemState StateOf(const std::string& name) {
  if (name == "Working") return SystemState::WORKING;
  if (name == "Gaming") return SystemState::GAMING;
  if (name == "Conferencing") return SystemState::STREAMING;
  return SystemState::IDLE;
}

}  // namespace

std::string BuildPriorsBucketKey(Database::DbOperationsHandler* database) { return BuildHardwareBucketKey(database); }

bool HttpGetJson(const CloudConnection& connection, const std::string& url, std::string& body,
                 const brenmoor::platform::StopSignal& cancel) {
  // rfind with position 0 can match only at the start, which makes it a prefix test, and a
  // case-sensitive one.
  if (!connection.http || (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0)) return false;
  brenmoor::platform::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.user_agent = "Brenmoor/ZoreviRerazid";
  request.headers = {"Accept: application/json"};
  request.timeouts = {std::chrono::milliseconds(1000), std::chrono::milliseconds(1000),
                      std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)};
  request.cancel = cancel;
  const brenmoor::platform::HttpResponse response = connection.http->Send(request);
  // An error page (or a proxy's) must never replace the lists: only a whole
  // 2xx answer is read.
  if (!response.Ok() || response.body.empty()) return false;
  // Assigned only on success, so after a false return the caller's text is unchanged.
  body = response.body;
  return true;
}

bool FetchCloudPriors(AdaptiveThresholdManager* manager, CHEEngine& engine, const CloudConnection& connection,
                      Database::DbOperationsHandler* database, const brenmoor::platform::StopSignal& cancel) {
  if (manager == nullptr) return false;
  const std::string url =
      connection.Url(kPriorsPath) + "?bucket_key=" + BuildPriorsBucketKey(database) + "&days=7&top=20";
  std::string body;
  if (!HttpGetJson(connection, url, body, cancel)) return false;

  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(body);
  // An array or a bare value is refused too, because the lookups by member name below need an
  // object.
  if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) return false;

  const Json::Value thresholds = root["thresholds"];
  const std::int32_t ttl = root.isMember("ttl_s") ? WholeNumber(root["ttl_s"], 3600) : 3600;

  std::map<SystemState, std::set<std::string>> known;
  const Json::Value& lists = root["known_processes"];
  if (lists.isObject()) {
    const auto parse = [&lists, &known](const char* name, SystemState state) {
      const Json::Value& member = lists[name];
      if (!member.isArray()) return;
      std::set<std::string> names;
      for (const Json::Value& element : member) {
        if (element.isObject() && element["executable"].isString()) names.insert(element["executable"].asString());
      }
      // A state whose list is missing, empty or without a usable name gets no entry, rather than
      // an empty set.
      if (!names.empty()) known[state] = std::move(names);
    };
    parse("Idle", SystemState::IDLE);
    parse("Working", SystemState::WORKING);
    parse("Gaming", SystemState::GAMING);
    parse("Conferencing", SystemState::STREAMING);
  }

  if (thresholds.isArray()) {
    for (const Json::Value& element : thresholds) {
      if (!element.isObject()) continue;
      const std::string component = GetJsonStringMember(element, "component");
      const std::string metric = GetJsonStringMember(element, "metric");
      const std::string state = element["state"].isString() ? element["state"].asString() : "Idle";
      // Gaps in an element do not drop it: state "Gaming", warn 80 and n 12.7 without crit are
      // applied as GAMING, 80, 0 and 12.
      manager->ApplyCloudPrior(component, metric, StateOf(state), Figure(element, "warn"), Figure(element, "crit"),
                               WholeNumber(element["n"], 0));
    }
  }
  // The priors are already in the manager by now, so an exception from the engine does not turn
  // the result into false.
  try {
    engine.UpdateKnownProcesses(ttl, known);
  } catch (...) {
  }
  return true;
}

}  // namespace Brenmoor::CHE
