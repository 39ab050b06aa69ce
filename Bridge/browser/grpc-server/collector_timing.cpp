/*
 * Works out the pauses of the collector and the streams from plain numbers, reading no clock and
 * keeping no state.
 */
#include "Bridge/browser/grpc-server/collector_timing.h"

#include <algorithm>

namespace brenmoor::service {

std::uint32_t ClampPollInterval(std::uint32_t interval_ms) { return std::clamp<std::uint32_t>(interval_ms, 100, 60000); }

CollectorPause ComputeCollectorPause(std::uint32_t interval_ms, std::chrono::milliseconds collection_time) {
  using std::chrono::milliseconds;
  CollectorPause pause;
  const long long interval = interval_ms;
  pause.target = milliseconds(std::max<long long>(100, interval > 50 ? interval - 50 : 100));
  // Interval 1000 gives a target of 950: a collection of 300 sleeps 650, while one of 900 sleeps
  // the minimum 100 without counting as overrun.
  pause.sleep = pause.target - collection_time;
  if (pause.sleep < milliseconds(100)) {
    pause.sleep = milliseconds(100);
    pause.overran = collection_time > pause.target;
  }
  return pause;
}

std::chrono::milliseconds StreamInterval(std::uint32_t requested_ms, std::uint32_t configured_ms) {
  const std::chrono::milliseconds interval(requested_ms != 0 ? requested_ms : configured_ms);
  return std::max(interval, kMinStreamInterval);
}

}  // namespace brenmoor::service
