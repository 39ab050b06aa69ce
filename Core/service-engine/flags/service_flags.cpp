/*
 * Keeps the host's two stop flags and its current stop signal, which is handed out and replaced
 * under a lock; each stop function sets its flag, then requests the signal.
 */
#include "Core/service-engine/flags/service_flags.h"

#include <mutex>

namespace Brenmoor {

std::atomic<bool> StopRequested{false};
std::atomic<bool> KeepRunning{true};

namespace {

std::mutex signal_lock;
brenmoor::platform::StopSignal& CurrentSignal() {
  static brenmoor::platform::StopSignal signal;
  return signal;
}

}  // namespace

brenmoor::platform::StopSignal ServiceStopSignal() {
  std::lock_guard lock(signal_lock);
  return CurrentSignal();
}

void RequestStop() {
  // Set before the request, so that a wait ended by it already finds ServiceStopping true.
  StopRequested.store(true);
  ServiceStopSignal().Request();
}

void ClearKeepRunning() {
  KeepRunning.store(false);
  ServiceStopSignal().Request();
}

bool ServiceStopping() { return StopRequested.load() || !KeepRunning.load(); }

void ResetServiceStop() {
  std::lock_guard lock(signal_lock);
  StopRequested.store(false);
  KeepRunning.store(true);
  CurrentSignal() = brenmoor::platform::StopSignal();
}

}  // namespace Brenmoor
