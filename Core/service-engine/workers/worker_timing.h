#pragma once

#include <chrono>

namespace Brenmoor::Workers {

// The schedule of the six worker threads, measured on the steady clock of
// the runtime they are started with. The defaults are the service's.
struct WorkerTiming {
  using Duration = std::chrono::nanoseconds;

  // Every wait is a whole number of steps of this length; a stop ends any
  // wait at once.
  Duration step = std::chrono::seconds(1);

  // BASELINE and ALERT first wait this many InterruptibleSleep calls of
  // `steps_per_initial_wait_call` steps each (five minutes).
  int initial_wait_calls = 5;
  int steps_per_initial_wait_call = 60;

  Duration smart_period = std::chrono::seconds(300);
  Duration baseline_period = std::chrono::minutes(60);
  Duration cleanup_period = std::chrono::seconds(60);
  Duration minute_aggregation_period = std::chrono::seconds(60);
  Duration daily_aggregation_period = std::chrono::hours(24);
  int software_monitor_wait_steps = 30;
};

}  // namespace Brenmoor::Workers
