/*
 * Runs a function at a fixed interval on its own thread, with a fresh stop signal for every start.
 */
#include "Core/che/che_retention_timer.h"

#include <utility>

namespace Brenmoor::CHE {

void PeriodicTimer::Start(std::shared_ptr<brenmoor::platform::Runtime> runtime, std::function<void()> run) {
  std::lock_guard hold(lock_);
  if (thread_.Joinable() || !runtime || !run) return;
  stop_ = brenmoor::platform::StopSignal();
  brenmoor::platform::StopSignal stop = stop_;
  brenmoor::platform::Runtime* clock = runtime.get();
  const std::chrono::nanoseconds interval = interval_;
  // The thread works on its own copies and touches no member, so it needs no lock.
  thread_ = clock->StartThread(thread_name_, [runtime = std::move(runtime), run = std::move(run), stop, interval] {
    while (runtime->WaitFor(interval, stop)) {
      try {
        run();
      } catch (...) {
        // One failed run must not end the timer; the next one tries again.
      }
    }
  });
}

void PeriodicTimer::Stop() {
  brenmoor::platform::RuntimeThread thread;
  {
    std::lock_guard hold(lock_);
    stop_.Request();
    // Taken out under the lock but joined after it, so a long run does not hold lock_.
    thread = std::move(thread_);
  }
  thread.Join();
}

}  // namespace Brenmoor::CHE
