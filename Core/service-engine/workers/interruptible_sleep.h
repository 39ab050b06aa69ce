#pragma once

#include <chrono>
#include <functional>

namespace Brenmoor {

// Sleeps in one-second steps, at most `seconds` of them; before each step it
// returns as soon as StopRequested is set or KeepRunning is clear. A count of
// 0 or less returns at once.
void InterruptibleSleep(int seconds);

// The same with steps of `step`, each slept through `sleep`, for callers that
// run on a schedule of their own (and tests that scale it down).
void InterruptibleSleep(int steps, std::chrono::steady_clock::duration step,
                        const std::function<void(std::chrono::steady_clock::duration)>& sleep);

}  // namespace Brenmoor
