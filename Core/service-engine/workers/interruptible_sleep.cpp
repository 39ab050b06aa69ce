#include "Core/service-engine/workers/interruptible_sleep.h"

#include <thread>

#include "Core/service-engine/flags/service_flags.h"

namespace Brenmoor {

void InterruptibleSleep(int seconds) {
  InterruptibleSleep(seconds, std::chrono::seconds(1),
                     [](std::chrono::steady_clock::duration step) { std::this_thread::sleep_for(step); });
}

void InterruptibleSleep(int steps, std::chrono::steady_clock::duration step,
                        const std::function<void(std::chrono::steady_clock::duration)>& sleep) {
  for (int i = 0; i < steps; ++i) {
    if (StopRequested.load() || !KeepRunning.load()) return;
    sleep(step);
  }
}

}  // namespace Brenmoor
