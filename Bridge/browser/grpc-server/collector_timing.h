#pragma once

#include <chrono>
#include <cstdint>

namespace brenmoor::service {

// A configured poll interval brought into 100..60000 ms.
std::uint32_t ClampPollInterval(std::uint32_t interval_ms);

// The collector's pause after a cycle: it aims at a new cycle every
// interval - 50 ms (never below 100 ms) and always pauses at least 100 ms,
// so that an overrunning collection cannot take the whole processor.
struct CollectorPause {
  std::chrono::milliseconds sleep{0};
  std::chrono::milliseconds target{0};
  bool overran = false;  // the collection took longer than the target
};

CollectorPause ComputeCollectorPause(std::uint32_t interval_ms, std::chrono::milliseconds collection_time);

}  // namespace brenmoor::service
