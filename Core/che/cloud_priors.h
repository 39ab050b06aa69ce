#pragma once

#include <string>

#include "Core/che/cloud_connection.h"

namespace Brenmoor::Database {
class DbOperationsHandler;
}

namespace Brenmoor::CHE {

class AdaptiveThresholdManager;
class CHEEngine;

// The hardware bucket key the priors are asked for.
std::string BuildPriorsBucketKey(Database::DbOperationsHandler* database = nullptr);

// One GET; true with the body of a whole 2xx answer that is not empty (at
// most about 1 MiB).
bool HttpGetJson(const CloudConnection& connection, const std::string& url, std::string& body,
                 const brenmoor::platform::StopSignal& cancel = brenmoor::platform::StopSignal::Never());

// Asks the backend for the threshold priors and known-process lists of this
// machine's hardware bucket, applies the priors to `manager` and hands the
// lists to `engine`. True when an answer object was applied; an error answer
// changes nothing. `cancel` ends the request early (shut-down).
bool FetchCloudPriors(AdaptiveThresholdManager* manager, CHEEngine& engine, const CloudConnection& connection,
                      Database::DbOperationsHandler* database = nullptr,
                      const brenmoor::platform::StopSignal& cancel = brenmoor::platform::StopSignal::Never());

}  // namespace Brenmoor::CHE
