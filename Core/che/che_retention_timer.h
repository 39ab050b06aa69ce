#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/runtime/runtime.h"

namespace Brenmoor::CHE {

// Calls a function every interval on a thread of its own, on the runtime's
// steady clock, until stopped.
class PeriodicTimer {
 public:
  PeriodicTimer(std::string thread_name, std::chrono::nanoseconds interval)
      : thread_name_(std::move(thread_name)), interval_(interval) {}
  virtual ~PeriodicTimer() { Stop(); }

  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // Starts the timer thread; `run` is called every interval until Stop. A
  // second Start while it runs changes nothing.
  void Start(std::shared_ptr<brenmoor::platform::Runtime> runtime, std::function<void()> run);
  // Ends the wait at once and joins the thread.
  void Stop();

 private:
  const std::string thread_name_;
  const std::chrono::nanoseconds interval_;
  std::mutex lock_;
  brenmoor::platform::StopSignal stop_;        // under lock_; new for every start
  brenmoor::platform::RuntimeThread thread_;   // under lock_
};

// Runs the engine's table retention once a day for as long as the engine
// runs: a machine that is never off for a day would otherwise never prune.
class RetentionTimer : public PeriodicTimer {
 public:
  static constexpr std::chrono::hours kInterval{24};

  RetentionTimer() : PeriodicTimer("che-retention", kInterval) {}
};

}  // namespace Brenmoor::CHE
