#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/runtime/runtime.h"
#include "Platform/runtime/runtime_worker.h"
#include "telemetry.pb.h"

namespace brenmoor::service {

// One cache slot of the telemetry service: a partial snapshot, the time it
// was last replaced, and the slot's background refresh.
struct CachedSnapshot {
  // Where the slot's background refreshes run.
  enum class Refreshes {
    kThreadEach,     // on a thread started for each
    kLastingThread,  // on one thread kept for all: for a slot refreshed every few seconds
  };

  explicit CachedSnapshot(Refreshes refreshes = Refreshes::kThreadEach) : refreshes_(refreshes) {}
  // Waits for the slot's background refresh: the task writes into the slot.
  ~CachedSnapshot();
  CachedSnapshot(const CachedSnapshot&) = delete;
  CachedSnapshot& operator=(const CachedSnapshot&) = delete;

  // Held while `snapshot` or `last_update` is read or written.
  std::mutex lock;
  brenmoor::TelemetrySnapshot snapshot;  // no timestamp until first filled
  // The clock's epoch until first filled, so the first read counts it stale.
  platform::SteadyTime last_update{};

  // Whether the content at `now` is older than `limit`; call under `lock`.
  // An unfilled slot always is: the steady clock counts from boot, so right
  // after boot its epoch is not long ago.
  bool IsOlderThan(platform::SteadyTime now, std::chrono::nanoseconds limit) const {
    return last_update == platform::SteadyTime{} || now - last_update > limit;
  }

  // Runs `task` on a thread of `runtime` called `name` once the slot's
  // previous background refresh has finished; the caller waits for that one
  // meanwhile. Triggers come from the web server's threads, the rpc threads
  // and the collector at once, so the hand-over of the task handle has a
  // lock of its own. Throws when no thread can be started.
  void StartBackgroundUpdate(platform::Runtime& runtime, std::string name, std::function<void()> task);
  // Waits until the slot's background refresh, if any, has finished.
  void WaitForBackgroundUpdate();
  // Waits as above, then ends the lasting thread; the next refresh starts
  // it again.
  void StopLastingThread();

 private:
  const Refreshes refreshes_;
  std::mutex pending_lock_;
  platform::BackgroundTask<void> pending_update_;
  // Made with the first refresh, from its runtime and name; under pending_lock_.
  std::unique_ptr<platform::RuntimeWorker> worker_;
};

}  // namespace brenmoor::service
