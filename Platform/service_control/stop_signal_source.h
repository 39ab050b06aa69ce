#pragma once

#include <signal.h>

#include <optional>

#include "Platform/process/unique_fd.h"
#include "Platform/runtime/runtime.h"

namespace brenmoor::platform {

// Stop requests (SIGTERM, SIGINT, SIGHUP) as events a thread can wait for, together
// with a wake-up that other threads use to end that wait. The signals must
// be blocked in every thread (BlockStopSignals), or the kernel may end the
// process with them before they can be read here.
class StopSignalSource {
 public:
  enum class Event { StopSignal, Woken, Failed };

  // Empty on failure, with `error` set to the errno.
  static std::optional<StopSignalSource> Open(int& error);

  // Blocks until a stop signal arrives or Wake is called. For a stop signal,
  // `arrived` is `clock`'s time when it was seen, read before the signal is
  // taken from the kernel.
  Event Wait(const Runtime& clock, SteadyTime& arrived);

  // Ends a Wait in progress, or the next one. Safe from any thread.
  void Wake();

 private:
  StopSignalSource(UniqueFd signals, UniqueFd wake) : signals_(std::move(signals)), wake_(std::move(wake)) {}

  UniqueFd signals_;
  UniqueFd wake_;
};

// SIGTERM, SIGINT and SIGHUP.
void StopSignalSet(sigset_t& set);

}  // namespace brenmoor::platform
