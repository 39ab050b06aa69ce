/*
 * Folds a count of steps into one wait on the runtime that the service's stop signal can end, with
 * no wake-up between steps.
 */
#include "Core/service-engine/workers/interruptible_sleep.h"

#include "Core/service-engine/flags/service_flags.h"

namespace Brenmoor {

void InterruptibleSleep(brenmoor::platform::Runtime& runtime, int steps, std::chrono::nanoseconds step) {
  if (steps <= 0 || ServiceStopping()) return;
  runtime.WaitFor(step * steps, ServiceStopSignal());
}

void InterruptibleSleep(int seconds) { InterruptibleSleep(*brenmoor::platform::SystemRuntime(), seconds); }

}  // namespace Brenmoor
