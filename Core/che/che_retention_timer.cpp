#include "Core/che/che_retention_timer.h"

#include <utility>

namespace Brenmoor::CHE {

void RetentionTimer::Start(std::shared_ptr<brenmoor::platform::Runtime> runtime, std::function<void()> run) {
  std::lock_guard hold(lock_);
  if (thread_.Joinable() || !runtime || !run) return;
  stop_ = brenmoor::platform::StopSignal();
  brenmoor::platform::StopSignal stop = stop_;
  brenmoor::platform::Runtime* clock = runtime.get();
  thread_ = clock->StartThread("che-retention", [runtime = std::move(runtime), run = std::move(run), stop] {
    while (runtime->WaitFor(kInterval, stop)) {
      try {
        run();
      } catch (...) {
        // One failed day must not end the timer; the next day tries again.
      }
    }
  });
}

void RetentionTimer::Stop() {
  brenmoor::platform::RuntimeThread thread;
  {
    std::lock_guard hold(lock_);
    stop_.Request();
    thread = std::move(thread_);
  }
  thread.Join();
}

}  // namespace Brenmoor::CHE
