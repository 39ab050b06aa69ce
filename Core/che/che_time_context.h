#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/runtime/runtime.h"

namespace Brenmoor::CHE {

struct TimeContext {
  std::string timeOfDay;  // "work_hours", "early_morning", "evening" or "night"
  std::string dayType;    // "weekday" or "weekend"
  bool valid = true;
  std::vector<std::string> tags;
  std::int32_t hour = 0;     // local, 0..23
  std::int32_t weekday = 0;  // 0 = Sunday .. 6 = Saturday
};

// The local hour and weekday of a moment.
struct LocalClock {
  std::int32_t hour = 0;
  std::int32_t weekday = 0;
};
LocalClock LocalClockAt(brenmoor::platform::SystemTime when);

// The time-of-day context of the current moment, in local time.
class TimeContextProvider {
 public:
  explicit TimeContextProvider(std::shared_ptr<brenmoor::platform::Runtime> runtime =
                                   brenmoor::platform::SystemRuntime());

  TimeContext GetCurrentContext() const;

  static TimeContext ContextFor(LocalClock clock);

 private:
  std::shared_ptr<brenmoor::platform::Runtime> runtime_;
};

}  // namespace Brenmoor::CHE
