#pragma once

#include <atomic>

namespace Brenmoor {

// Process-wide stop flags of the service host. StopRequested starts false and
// is only ever set; KeepRunning starts true and is only ever cleared. Every
// loop of the host tests them between sleeps of at most one second, and the
// crash handlers read them to tell a crash during shut-down from any other.
extern std::atomic<bool> StopRequested;
extern std::atomic<bool> KeepRunning;

}  // namespace Brenmoor
