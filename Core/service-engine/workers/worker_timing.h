#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace Brenmoor::Workers {

// The schedule of the six worker threads and the clock it is measured on.
// The defaults are the service's; tests scale the durations down or hand in
// a clock of their own, so that no test waits for real minutes.
struct WorkerTiming {
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;

  // Every wait is made of steps of this length, and the stop flags are
  // tested between steps, so no thread holds a wait longer than one step.
  Duration step = std::chrono::seconds(1);

  // BASELINE and ALERT first wait this many InterruptibleSleep calls of
  // `steps_per_initial_wait_call` steps each (five minutes).
  int initial_wait_calls = 5;
  int steps_per_initial_wait_call = 60;

  Duration smart_period = std::chrono::seconds(300);
  Duration baseline_period = std::chrono::minutes(60);
  Duration cleanup_period = std::chrono::seconds(60);
  int cleanup_wait_steps = 10;
  Duration minute_aggregation_period = std::chrono::seconds(60);
  Duration daily_aggregation_period = std::chrono::hours(24);
  int aggregation_wait_steps = 10;
  int software_monitor_wait_steps = 30;

  // The monotonic clock the periods are measured on, and the sleep of one step.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(Duration)> sleep = [](Duration d) { std::this_thread::sleep_for(d); };
};

}  // namespace Brenmoor::Workers
