#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/runtime/runtime.h"

// What the service's stop waits for at this moment, process-wide: every wait
// of a shut-down (a join, a child's end, a drain) enters itself here for as
// long as it lasts, so that a stop that runs out of time can say in the log
// what it was still waiting for, however deep in a component that wait is.

namespace Brenmoor::Logging {

struct StopWaitInProgress {
  std::string what;
  std::chrono::milliseconds waited{0};
};

// The waits in progress, the oldest first, with how long each has waited on
// `runtime`'s clock.
std::vector<StopWaitInProgress> StopWaitsInProgress(const brenmoor::platform::Runtime& runtime);

// "A (for 3200 ms); B (for 400 ms)", or "nothing named" when there is none.
std::string DescribeStopWaits(const brenmoor::platform::Runtime& runtime);

// A wait of the stop that lasts this long is said in the log when it ends.
inline constexpr std::chrono::milliseconds kLongStopWait{2000};

// Enters one wait for its lifetime. One that lasted kLongStopWait or more
// says at WARN what it waited for and how long ("Stopping: X took N ms"),
// whichever component it is in, unless its owner says that itself.
class NamedStopWait {
 public:
  enum class Said { WhenLong, ByOwner };

  NamedStopWait(const brenmoor::platform::Runtime& runtime, std::string what, Said said = Said::WhenLong);
  ~NamedStopWait();
  NamedStopWait(const NamedStopWait&) = delete;
  NamedStopWait& operator=(const NamedStopWait&) = delete;

 private:
  const brenmoor::platform::Runtime& runtime_;
  Said said_;
  std::uint64_t id_;
};

}  // namespace Brenmoor::Logging
