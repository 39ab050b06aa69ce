#include "Bridge/browser/grpc-server/collector_timing.h"

#include <algorithm>

namespace brenmoor::service {

std::uint32_t ClampPollInterval(std::uint32_t interval_ms) { return std::clamp<std::uint32_t>(interval_ms, 100, 60000); }

CollectorPause ComputeCollectorPause(std::uint32_t interval_ms, std::chrono::milliseconds collection_time) {
  using std::chrono::milliseconds;
  CollectorPause pause;
  const long long interval = interval_ms;
  pause.target = milliseconds(std::max<long long>(100, interval > 50 ? interval - 50 : 100));
  pause.sleep = pause.target - collection_time;
  if (pause.sleep < milliseconds(100)) {
    pause.sleep = milliseconds(100);
    pause.overran = collection_time > pause.target;
  }
  return pause;
}

}  // namespace brenmoor::service
