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

// Each stream collects a full snapshot per interval on its own thread, so a
// client cannot ask for more than ten a second.
inline constexpr std::chrono::milliseconds kMinStreamInterval{100};

// A stream's pause between writes: the requested interval, or the
// configured HARDWARE_POLL_MS when the request asks for 0 (without the
// collector's clamp), never below kMinStreamInterval.
std::chrono::milliseconds StreamInterval(std::uint32_t requested_ms, std::uint32_t configured_ms);

}  // namespace brenmoor::service
