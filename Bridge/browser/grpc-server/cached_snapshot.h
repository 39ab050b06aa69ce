#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <mutex>

#include "telemetry.pb.h"

namespace brenmoor::service {

// One cache slot of the telemetry service: a partial snapshot, the time it
// was last replaced, and the slot's background refresh.
struct CachedSnapshot {
  CachedSnapshot() = default;
  // Waits for the slot's background refresh: the task writes into the slot.
  ~CachedSnapshot();
  CachedSnapshot(const CachedSnapshot&) = delete;
  CachedSnapshot& operator=(const CachedSnapshot&) = delete;

  // Held while `snapshot` or `last_update` is read or written.
  std::mutex lock;
  brenmoor::TelemetrySnapshot snapshot;  // no timestamp until first filled
  // The clock's epoch until first filled, so the first read counts it stale.
  std::chrono::steady_clock::time_point last_update{};

  // Whether the content at `now` is older than `limit`; call under `lock`.
  // An unfilled slot always is: the steady clock counts from boot, so right
  // after boot its epoch is not long ago.
  bool IsOlderThan(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds limit) const {
    return last_update == std::chrono::steady_clock::time_point{} || now - last_update > limit;
  }

  // Runs `task` on a thread of its own once the slot's previous background
  // refresh has finished; the caller waits for that one meanwhile. Triggers
  // come from the web server's threads, the rpc threads and the collector
  // at once, so the hand-over of the task handle has a lock of its own.
  // Throws when no thread can be started.
  void StartBackgroundUpdate(std::function<void()> task);
  // Waits until the slot's background refresh, if any, has finished.
  void WaitForBackgroundUpdate();

 private:
  std::mutex pending_lock_;
  std::future<void> pending_update_;
};

}  // namespace brenmoor::service
