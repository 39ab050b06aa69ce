#include "CloudBackend/machine_rate_limit.h"

#include <algorithm>

namespace brenmoor::cloud {

MachineRateLimit::MachineRateLimit(int per_hour, int burst, std::size_t max_tracked)
    : interval_ms_(3600000 / std::max(per_hour, 1)),
      tolerance_ms_(interval_ms_ * (std::max(burst, 1) - 1)),
      max_tracked_(std::max<std::size_t>(max_tracked, 1)) {}

std::int64_t MachineRateLimit::Take(const std::string& machine, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  auto found = full_at_ms_.find(machine);
  if (found == full_at_ms_.end()) {
    if (full_at_ms_.size() >= max_tracked_) {
      std::erase_if(full_at_ms_, [now_ms](const auto& entry) { return entry.second <= now_ms; });
      // Still full: so many machines are sending at once that forgetting
      // them all costs less than refusing newcomers.
      if (full_at_ms_.size() >= max_tracked_) full_at_ms_.clear();
    }
    found = full_at_ms_.emplace(machine, now_ms).first;
  }
  std::int64_t& full_at = found->second;
  // A clock set back would otherwise hold a machine off for as long.
  if (full_at - now_ms > tolerance_ms_ + interval_ms_) full_at = now_ms;
  const std::int64_t start = std::max(full_at, now_ms);
  if (start - now_ms > tolerance_ms_) return std::max<std::int64_t>(start - now_ms - tolerance_ms_, 1);
  full_at = start + interval_ms_;
  return 0;
}

}  // namespace brenmoor::cloud
