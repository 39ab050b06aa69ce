#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

// How often one machine may send: `per_hour` on average, up to `burst` at
// once after a quiet spell. A machine reports a rollup per usage state once
// an hour, and a few more on its first start or when something stands out,
// so a limit well above that only ever stops a client that floods.

namespace brenmoor::cloud {

class MachineRateLimit {
 public:
  MachineRateLimit(int per_hour, int burst, std::size_t max_tracked = 100000);

  // Counts one request of `machine` at `now_ms` and returns 0 when it may be
  // served; otherwise counts nothing and returns the milliseconds until it
  // may (at least 1).
  std::int64_t Take(const std::string& machine, std::int64_t now_ms);

 private:
  const std::int64_t interval_ms_;  // the time one request's allowance takes to come back
  const std::int64_t tolerance_ms_;  // how far ahead of the average a burst may run
  const std::size_t max_tracked_;
  std::mutex mutex_;
  // Per machine, when its allowance is whole again; a machine whose time has
  // passed is as good as one never seen, so those are dropped when the table
  // grows.
  std::unordered_map<std::string, std::int64_t> full_at_ms_;
};

}  // namespace brenmoor::cloud
