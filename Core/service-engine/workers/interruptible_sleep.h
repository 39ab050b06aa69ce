#pragma once

#include <chrono>

#include "Platform/runtime/runtime.h"

namespace Brenmoor {

// Waits `steps` steps of `step` on `runtime`, ending at once when the service
// stops (StopRequested set or KeepRunning cleared, before or during the
// wait). A count of 0 or less returns at once.
void InterruptibleSleep(brenmoor::platform::Runtime& runtime, int steps,
                        std::chrono::nanoseconds step = std::chrono::seconds(1));

// The same for `seconds` one-second steps on the system runtime.
void InterruptibleSleep(int seconds);

}  // namespace Brenmoor
