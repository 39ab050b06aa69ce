/*
 * Turns a moment into local hour and weekday, and those into the labels for time of day and kind
 * of day.
 */
#include "Core/che/che_time_context.h"

#include <ctime>

namespace Brenmoor::CHE {

LocalClock LocalClockAt(brenmoor::platform::SystemTime when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // localtime_r fills the caller's own struct, so threads share no buffer. A failed conversion
  // yields hour 0 and weekday 0.
  if (localtime_r(&seconds, &local) == nullptr) return {};
  return LocalClock{local.tm_hour, local.tm_wday};
}

TimeContextProvider::TimeContextProvider(std::shared_ptr<brenmoor::platform::Runtime> runtime)
    : runtime_(runtime ? std::move(runtime) : brenmoor::platform::SystemRuntime()) {}

TimeContext TimeContextProvider::GetCurrentContext() const { return ContextFor(LocalClockAt(runtime_->SystemNow())); }

TimeContext TimeContextProvider::ContextFor(LocalClock clock) {
  TimeContext context;
  context.hour = clock.hour;
  context.weekday = clock.weekday;
  // Both bounds are inclusive whole hours: 16:59 is still work_hours and 17:00 is evening. What
  // the three ranges leave, 21 to 5, is night.
  if (clock.hour >= 9 && clock.hour <= 16) {
    context.timeOfDay = "work_hours";
  } else if (clock.hour >= 6 && clock.hour <= 8) {
    context.timeOfDay = "early_morning";
  } else if (clock.hour >= 17 && clock.hour <= 20) {
    context.timeOfDay = "evening";
  } else {
    context.timeOfDay = "night";
  }
  context.dayType = (clock.weekday == 0 || clock.weekday == 6) ? "weekend" : "weekday";
  return context;
}

}  // namespace Brenmoor::CHE
