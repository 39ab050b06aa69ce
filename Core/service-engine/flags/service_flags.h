#pragma once

#include <atomic>

#include "Platform/runtime/runtime.h"

namespace Brenmoor {

// Process-wide stop flags of the service host. StopRequested starts false and
// is only ever set; KeepRunning starts true and is only ever cleared. The
// crash handlers read them to tell a crash during shut-down from any other.
// Set them through RequestStop / ClearKeepRunning, which also request the
// ServiceStopSignal, so that every wait of the host ends at once.
extern std::atomic<bool> StopRequested;
extern std::atomic<bool> KeepRunning;

// What every wait of the host waits on: requested as soon as StopRequested is
// set or KeepRunning cleared.
brenmoor::platform::StopSignal ServiceStopSignal();

// Sets StopRequested and requests the stop signal.
void RequestStop();
// Clears KeepRunning and requests the stop signal.
void ClearKeepRunning();

// StopRequested set or KeepRunning cleared.
bool ServiceStopping();

// Back to the state the process loads: flags as they start and a fresh
// signal. For tests that run the host more than once; never while it runs.
void ResetServiceStop();

}  // namespace Brenmoor
