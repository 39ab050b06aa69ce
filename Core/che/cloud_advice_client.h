#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Core/che/che_decision_records.h"
#include "Core/che/cloud_advice_source.h"
#include "Core/che/cloud_connection.h"
#include "Platform/runtime/runtime.h"

namespace Brenmoor::Database {
class DbOperationsHandler;
}

namespace Brenmoor::CHE {

class CHEEngine;

struct CloudAdviceClientOptions {
  std::shared_ptr<brenmoor::platform::Runtime> runtime = brenmoor::platform::SystemRuntime();
  // The backend, asked at every request; null: CloudConnectionFromConfig.
  std::function<std::shared_ptr<const CloudConnection>()> connection;
  // State, cause process and the advice counters; null: "Idle", no cause,
  // nothing counted.
  CHEEngine* engine = nullptr;
  // Identity and inventory; null: the process-wide facade.
  Database::DbOperationsHandler* database = nullptr;
};

// Asks the backend's advice function and keeps each answer for the time the
// backend grants, so repeated raises of one signal ask once. The request
// blocks the caller for at most 800 ms per phase; no lock is held across it.
class CloudAdviceClient final : public CloudAdviceSource {
 public:
  using Options = CloudAdviceClientOptions;

  explicit CloudAdviceClient(Options options = {});

  bool TryFetchCloudAdvice(const ProposedEvent& event, std::string& english, std::string& greek, double& warning,
                           double& critical) override;

  std::string BuildAdviceRequestJson(const ProposedEvent& event, const std::string& state,
                                     const std::string& topProcess);
  // One POST; true with the body of a whole 2xx answer that is not empty.
  bool PostJson(const std::string& url, const std::string& body, std::string& response);

  // The answer's readers: the first "name": in the text, wherever it
  // stands; escapes are not decoded.
  static bool ExtractJsonString(const std::string& text, const std::string& name, std::string& out);
  static bool ExtractJsonNumber(const std::string& text, const std::string& name, double& out);
  // The metric as the backend names it.
  static std::string MapMetricName(const std::string& component, const std::string& metric);

  struct Counters {
    std::int32_t calls = 0;
    std::int32_t successes = 0;
    std::int32_t timeouts = 0;
    std::int32_t cacheHits = 0;
  };
  Counters GetCounters() const;

 private:
  struct Entry {
    std::string english;
    std::string greek;
    std::int64_t expiry = 0;  // steady ns
    double warning = 0.0;
    double critical = 0.0;
  };

  std::shared_ptr<const CloudConnection> Connection() const;

  Options options_;
  std::shared_ptr<brenmoor::platform::Runtime> runtime_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> cache_;  // under mutex_
  Counters counters_;                             // under mutex_
};

}  // namespace Brenmoor::CHE
