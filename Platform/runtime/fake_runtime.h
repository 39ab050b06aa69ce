#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/runtime/runtime.h"

namespace brenmoor::platform {

// A runtime for tests: a manual clock, and waits that either return at once
// (moving the clock by what they waited) or block until the test moves the
// clock past their end. Threads are real threads, started through the same
// border as the system runtime's and counted, so a test can tell how many a
// component started and whether they have ended.
class FakeRuntime final : public Runtime {
 public:
  enum class Waits {
    FollowClock,   // a wait ends when Advance moves the clock past its end, or on a stop
    ReturnAtOnce,  // a wait moves the clock by its duration itself and returns
  };

  explicit FakeRuntime(Waits waits = Waits::FollowClock);
  ~FakeRuntime() override;

  SteadyTime SteadyNow() const override;
  SystemTime SystemNow() const override;
  bool WaitFor(std::chrono::nanoseconds duration, const StopSignal& stop) override;
  RuntimeThread StartThread(std::string name, std::function<void()> body) override;

  // Moves both clocks forward and wakes the waits it ends.
  void Advance(std::chrono::nanoseconds step);
  void SetSystemNow(SystemTime now);

  // How many waits are blocked now; a test waits for a worker to park
  // before moving the clock past it.
  int BlockedWaits() const;
  // Blocks (in real time, at most `limit`) until at least `count` waits are
  // blocked; false when that did not happen in time.
  bool AwaitBlockedWaits(int count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Names of every thread started, in order, and how many still run.
  std::vector<std::string> StartedThreads() const;
  int RunningThreads() const;
  // Blocks (in real time, at most `limit`) until no started thread runs.
  bool AwaitAllThreadsEnded(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // What escaped thread bodies, "<name>: <what>" each.
  std::vector<std::string> Escapes() const;

 private:
  // One blocked wait: its own entry, so that two waits on one stop signal
  // are told apart, and so that the clock can release it by itself.
  struct BlockedWait {
    std::uint64_t id;
    std::chrono::nanoseconds end;
    StopSignal stop;
  };

  void WakeReleasedWaits(const std::vector<BlockedWait>& released);

  const Waits waits_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;  // any count below changed
  std::chrono::nanoseconds elapsed_{0};
  SystemTime system_start_;
  std::vector<BlockedWait> blocked_;  // the waits blocked now
  std::uint64_t next_wait_id_ = 0;
  std::vector<std::string> started_;
  int running_ = 0;
  std::vector<std::string> escapes_;
};

}  // namespace brenmoor::platform
