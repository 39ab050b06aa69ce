#pragma once

#include <atomic>
#include <chrono>

#include "Bridge/browser/grpc-server/service_clock.h"

namespace brenmoor::service {

// Clocks that stand still until the test advances them. The steady clock
// starts well past its epoch, as a real one does, so that "never updated"
// (the epoch) is very old from the first reading on.
class FakeServiceClock final : public ServiceClock {
 public:
  FakeServiceClock() = default;
  // A steady clock that reads `since_epoch` at first, e.g. a machine that
  // booted moments ago.
  explicit FakeServiceClock(std::chrono::nanoseconds since_epoch) : steady_ns_(since_epoch.count()) {}

  std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady_ns_.load()));
  }
  std::chrono::system_clock::time_point SystemNow() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(system_ns_.load())));
  }
  void Advance(std::chrono::nanoseconds step) {
    steady_ns_ += step.count();
    system_ns_ += step.count();
  }

 private:
  // 1000 hours after the steady epoch; 2024-06-01 12:00:00.5 UTC.
  std::atomic<long long> steady_ns_{3'600'000'000'000'000LL};
  std::atomic<long long> system_ns_{1'717'243'200'500'000'000LL};
};

}  // namespace brenmoor::service
