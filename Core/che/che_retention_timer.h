#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "Platform/runtime/runtime.h"

namespace Brenmoor::CHE {

// Runs the engine's table retention once a day for as long as the engine
// runs: a machine that is never off for a day would otherwise never prune.
class RetentionTimer {
 public:
  static constexpr std::chrono::hours kInterval{24};

  RetentionTimer() = default;
  ~RetentionTimer() { Stop(); }

  RetentionTimer(const RetentionTimer&) = delete;
  RetentionTimer& operator=(const RetentionTimer&) = delete;

  // Starts the timer thread; `run` is called every interval until Stop. A
  // second Start while it runs changes nothing.
  void Start(std::shared_ptr<brenmoor::platform::Runtime> runtime, std::function<void()> run);
  // Ends the wait at once and joins the thread.
  void Stop();

 private:
  std::mutex lock_;
  brenmoor::platform::StopSignal stop_;        // under lock_; new for every start
  brenmoor::platform::RuntimeThread thread_;   // under lock_
};

}  // namespace Brenmoor::CHE
