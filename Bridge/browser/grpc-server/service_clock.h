#pragma once

#include <chrono>
#include <memory>

// The two clocks of the telemetry service: the steady clock for cache ages
// and cycle timing, the system clock for snapshot time stamps. A constructor
// argument, so that tests move time by hand instead of waiting for it.

namespace brenmoor::service {

class ServiceClock {
 public:
  virtual ~ServiceClock() = default;
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
  virtual std::chrono::system_clock::time_point SystemNow() const = 0;
};

// The real clocks.
std::shared_ptr<ServiceClock> RealServiceClock();

}  // namespace brenmoor::service
