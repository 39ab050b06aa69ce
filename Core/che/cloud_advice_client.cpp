/*
 * Asks a cloud service for advice on an event and remembers the answers for a limited time.
 * TryFetchCloudAdvice drives it all: it reads state and cause from the engine, forms a cache key,
 * and on a miss builds a JSON body, posts it and picks the wanted fields out of the reply by text
 * search. The cache and the counters share mutex_, which is released before the request is sent,
 * so a slow server does not block other callers on it.
 */
#include "Core/che/cloud_advice_client.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <sstream>

#include "Core/che/che_engine.h"
#include "Core/database/inventory_readers.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Core/shared-utils/src/text/text.h"

namespace Brenmoor::CHE {
namespace {

constexpr char kAdvicePath[] = "/functions/v1/advice";
constexpr auto kAdvicePhase = std::chrono::milliseconds(800);
constexpr std::int64_t kDefaultLifetimeSeconds = 900;

// Plain nanoseconds let expiry times and latencies be worked out in integers.
std::int64_t SteadyNs(brenmoor::platform::SteadyTime time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// The stream's default notation: six significant digits.
std::string Number(double value) {
  std::ostringstream out;
  // JSON has no notation for NaN or infinity, hence the filter. A value of 1234567 is written as
  // 1.23457e+06, which JSON accepts.
  out << FiniteOrZero(value);
  return out.str();
}

// Rounds toward minus infinity, so nearby readings share a cache key: 71.23 and 71.28 both give
// 71.2, while -2.37 gives -2.4.
std::string TenthDown(double value) {
  std::ostringstream out;
  out << std::floor(value * 10.0) / 10.0;
  return out.str();
}

// Position just after `"name":` and the blanks and tabs that follow it.
std::size_t FindValue(const std::string& text, const std::string& name) {
  // The search is flat: it takes the first match at any nesting depth, and the colon must directly
  // follow the closing quote of the name.
  const std::string needle = "\"" + name + "\":";
  std::size_t at = text.find(needle);
  if (at == std::string::npos) return std::string::npos;
  at += needle.size();
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

}  // namespace

CloudAdviceClient::CloudAdviceClient(Options options)
    : options_(std::move(options)), runtime_(options_.runtime ? options_.runtime : brenmoor::platform::SystemRuntime()) {}

// Falls back to the configured connection both when no provider was set and when the provider
// returns null.
std::shared_ptr<const CloudConnection> CloudAdviceClient::Connection() const {
  auto connection = options_.connection ? options_.connection() : nullptr;
  return connection ? connection : CloudConnectionFromConfig();
}

CloudAdviceClient::Counters CloudAdviceClient::GetCounters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

bool CloudAdviceClient::ExtractJsonString(const std::string& text, const std::string& name, std::string& out) {
  std::size_t at = FindValue(text, name);
  // A value that does not open with a quote, such as null or a number, is refused and leaves out
  // unchanged.
  if (at == std::string::npos || at >= text.size() || text[at] != '"') return false;
  const std::size_t end = text.find('"', at + 1);
  if (end == std::string::npos) return false;
  out = text.substr(at + 1, end - at - 1);
  return true;
}

bool CloudAdviceClient::ExtractJsonNumber(const std::string& text, const std::string& name, double& out) {
  std::size_t at = FindValue(text, name);
  if (at == std::string::npos) return false;
  std::size_t end = at;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '-' || text[end] == '.')) ++end;
  if (end == at) return false;
  // The copy ends where the run of digits, signs and dots ends, so strtod cannot read on into the
  // rest of the answer.
  const std::string run = text.substr(at, end - at);
  char* stop = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // reject a good number.
  errno = 0;
  const double value = std::strtod(run.c_str(), &stop);
  if (stop == run.c_str() || errno == ERANGE || !std::isfinite(value)) return false;
  out = value;
  return true;
}

// The usage names depend on the component: GPU with "usage" becomes "gpu_usage", but a component
// other than these three keeps its metric name. The speed names are mapped whatever the component.
std::string CloudAdviceClient::MapMetricName(const std::string& component, const std::string& metric) {
  if (metric == "utilization" || metric == "utilization_percent" || metric == "usage") {
    if (component == "CPU") return "cpu_usage";
    if (component == "GPU") return "gpu_usage";
    if (component == "Memory") return "memory_usage";
    return metric;
  }
  if (metric == "download_mbps" || metric == "network_mbps") return "nic_throughput";
  if (metric == "read_speed" || metric == "write_speed" || metric == "disk_io_rate") return "disk_io";
  return metric;
}

std::string CloudAdviceClient::BuildAdviceRequestJson(const ProposedEvent& event, const std::string& state,
                                                      const std::string& topProcess) {
  std::string machine = "m_unknown";
  // A failed identity lookup must not cost the caller the advice; the request then goes out with
  // the placeholder id.
  try {
    if (auto identity = Database::LoadMachineIdentity(options_.database)) machine = identity->machine_id;
  } catch (...) {
  }
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(runtime_->SystemNow().time_since_epoch()).count();
  std::string body = "{\"version\":\"1.0\"";
  body += ",\"machine_hash\":\"" + brenmoor::text::EscapeJson(machine) + "\"";
  body += ",\"bucket_key\":\"" + brenmoor::text::EscapeJson(BuildHardwareBucketKey(options_.database)) + "\"";
  body += ",\"timestamp_ms\":" + std::to_string(now_ms);
  body += ",\"state\":\"" + brenmoor::text::EscapeJson(state) + "\"";
  body += ",\"component\":\"" + brenmoor::text::EscapeJson(event.componentType) + "\"";
  body += ",\"metric\":\"" + brenmoor::text::EscapeJson(MapMetricName(event.componentType, event.metricName)) + "\"";
  body += ",\"value\":" + Number(event.value);
  body += ",\"baseline\":" + Number(event.reference);
  body += ",\"persistence_s\":60";
  if (!topProcess.empty()) body += ",\"top_processes\":[{\"name\":\"" + brenmoor::text::EscapeJson(topProcess) + "\"}]";
  body += "}";
  return body;
}

bool CloudAdviceClient::PostJson(const std::string& url, const std::string& body, std::string& response) {
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return false;
  brenmoor::platform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.user_agent = "Brenmoor/CHE-Client";
  request.headers = {"Content-Type: application/json; charset=utf-8"};
  request.body = body;
  request.timeouts = {kAdvicePhase, kAdvicePhase, kAdvicePhase, kAdvicePhase};
  const brenmoor::platform::HttpResponse answer = Connection()->http->Send(request);
  // An empty body counts as failure even with a good status, since there would be nothing to
  // extract. The response argument is then left as it was.
  if (!answer.Ok() || answer.body.empty()) return false;
  response = answer.body;
  return true;
}

bool CloudAdviceClient::TryFetchCloudAdvice(const ProposedEvent& event, std::string& english, std::string& greek,
                                            double& warning, double& critical) {
  try {
    std::string state = "Idle";
    std::string cause;
    if (options_.engine != nullptr) {
      state = options_.engine->GetCurrentStateName();
      // The cause is optional: if the engine throws here, the request goes on without a process
      // name.
      try {
        cause = options_.engine->GetCauseProcess();
      } catch (...) {
        cause.clear();
      }
    }
    // The key holds what shapes the advice: component, metric, state, both figures and the cause.
    // Leaving one out would serve an answer meant for another situation.
    std::string key_text = event.componentType + "|" + event.metricName + "|" + state + "|" +
                           TenthDown(event.value) + "|" + TenthDown(event.reference);
    if (!cause.empty()) key_text += "|" + cause;
    const std::string key = HashKey64(key_text);
    // The steady clock keeps a change of the wall clock from extending or cutting short a cached
    // answer. The time is taken before the request, so the lifetime also covers the wait.
    const std::int64_t now = SteadyNs(runtime_->SteadyNow());
    {
      std::lock_guard lock(mutex_);
      auto found = cache_.find(key);
      if (found != cache_.end() && now < found->second.expiry) {
        english = found->second.english;
        greek = found->second.greek;
        warning = found->second.warning;
        critical = found->second.critical;
        ++counters_.cacheHits;
        if (options_.engine != nullptr) options_.engine->RecordAdviceResult(true, 0, true);
        return true;
      }
    }

    const std::string body = BuildAdviceRequestJson(event, state, cause);
    std::int32_t calls = 0;
    {
      std::lock_guard lock(mutex_);
      // Keeps this call's own number, taken under the lock, so that among concurrent calls just
      // one sees each multiple of 50 below.
      calls = ++counters_.calls;
    }
    const std::int64_t t0 = SteadyNs(runtime_->SteadyNow());
    std::string answer;
    if (!PostJson(Connection()->Url(kAdvicePath), body, answer)) {
      {
        std::lock_guard lock(mutex_);
        // Counts every failed post, not just slow ones: a bad URL scheme or an empty body lands
        // here too.
        ++counters_.timeouts;
      }
      if (options_.engine != nullptr) options_.engine->RecordAdviceResult(false, 0, false);
      return false;
    }

    std::string en, el;
    const bool has_en = ExtractJsonString(answer, "recommended_action_en", en);
    const bool has_el = ExtractJsonString(answer, "recommended_action_el", el);
    double number = 0.0;
    std::int64_t lifetime = kDefaultLifetimeSeconds;
    if (ExtractJsonNumber(answer, "cache_ttl_s", number)) {
      // The clamp keeps the cast defined and the later product within 64 bits: 1e9 s times 1e9 ns
      // is 1e18, below the limit of about 9.2e18.
      lifetime = static_cast<std::int64_t>(std::clamp(number, -1e9, 1e9));
    }
    double warn = 0.0, crit = 0.0;
    if (!ExtractJsonNumber(answer, "warn", warn)) warn = 0.0;
    if (answer.find("\"tuned_thresholds\"") == std::string::npos || !ExtractJsonNumber(answer, "crit", crit)) {
      crit = 0.0;
    }
    // One language is enough for success. A reply with neither is not cached and adds to calls,
    // but to neither successes nor timeouts.
    const bool found = has_en || has_el;
    if (found) {
      if (has_en) english = en;
      if (has_el) greek = el;
      {
        std::lock_guard lock(mutex_);
        ++counters_.successes;
        // A lifetime of zero or less stores an entry that has already expired, because a hit needs
        // now to be below expiry; the next equal request asks again.
        cache_[key] = Entry{en, el, now + lifetime * 1'000'000'000, warn, crit};
      }
      const auto latency = (SteadyNs(runtime_->SteadyNow()) - t0) / 1'000'000;
      if (options_.engine != nullptr) options_.engine->RecordAdviceResult(true, static_cast<int>(latency), false);
    }
    if (calls % 50 == 0) {
      const Counters c = GetCounters();
      BRENMOOR_LOG(CheEngine, Debug,
                   "[CHE Advice] calls=" + std::to_string(c.calls) + ", success=" + std::to_string(c.successes) +
                       ", timeouts=" + std::to_string(c.timeouts) + ", cache_hits=" + std::to_string(c.cacheHits));
    }
    // Set even when no text was found, so a false return can still have changed both; after a
    // failed post they are untouched.
    warning = warn;
    critical = crit;
    return found;
  } catch (const std::exception& e) {
    BRENMOOR_LOG(CheEngine, Warn, std::string("CHE cloud advice error: ") + e.what());
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace Brenmoor::CHE
