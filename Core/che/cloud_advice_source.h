#pragma once

#include <string>

#include "Core/che/che_decision_records.h"

namespace Brenmoor::CHE {

// Advice of the cloud backend on one signal: a recommended action in English
// and Greek and, optionally, a tuned warning threshold.
class CloudAdviceSource {
 public:
  virtual ~CloudAdviceSource() = default;
  // True when advice is available; the outputs are written as far as the
  // answer goes. The decision manager calls it without holding its lock,
  // possibly from several threads at once, so an implementation guards its
  // own cache. It should not throw; a throw counts as no advice.
  virtual bool TryFetchCloudAdvice(const ProposedEvent& event, std::string& english, std::string& greek,
                                   double& warning, double& critical) = 0;
};

}  // namespace Brenmoor::CHE
