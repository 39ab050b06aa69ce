/*
 * Supplies the real steady and system clocks through one shared object, which RealServiceClock
 * makes on its first call and hands to its callers from then on.
 */
#include "Bridge/browser/grpc-server/service_clock.h"

namespace brenmoor::service {
namespace {

class RealClock final : public ServiceClock {
 public:
  std::chrono::steady_clock::time_point SteadyNow() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point SystemNow() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::shared_ptr<ServiceClock> RealServiceClock() {
  // Initialized once, even with several threads calling; each caller shares ownership of it.
  static const auto clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace brenmoor::service
