/*
 * Limits each key with one stored time that moves an interval ahead per served request, so no
 * counter or timer is needed. Take refuses once that time runs past the burst tolerance, and Peek
 * does the same sum without storing anything. The map and the recency list hold the same keys and
 * change together under the mutex.
 */
#include "CloudBackend/machine_rate_limit.h"

#include <algorithm>

namespace brenmoor::cloud {

MachineRateLimit::MachineRateLimit(int per_hour, int burst, std::size_t max_tracked)
    : MachineRateLimit(3600000 / std::max(per_hour, 1), burst, max_tracked, true) {}

// An interval of 120000 ms with a burst of 3 gives a tolerance of 240000 ms; a burst of 1 gives
// none.
MachineRateLimit::MachineRateLimit(std::int64_t interval_ms, int burst, std::size_t max_tracked, bool)
    : interval_ms_(std::max<std::int64_t>(interval_ms, 1)),
      tolerance_ms_(interval_ms_ * (std::max(burst, 1) - 1)),
      max_tracked_(std::max<std::size_t>(max_tracked, 1)) {}

MachineRateLimit MachineRateLimit::Per(int count, std::int64_t period_ms, int burst, std::size_t max_tracked) {
  return MachineRateLimit(period_ms / std::max(count, 1), burst, max_tracked, true);
}

MachineRateLimit::MachineRateLimit(MachineRateLimit&& other) noexcept
    : interval_ms_(other.interval_ms_), tolerance_ms_(other.tolerance_ms_), max_tracked_(other.max_tracked_) {
  std::lock_guard lock(other.mutex_);
  // Moving a list keeps its iterators valid, so each entry's place still points into the moved
  // list.
  entries_ = std::move(other.entries_);
  recency_ = std::move(other.recency_);
}

std::int64_t MachineRateLimit::Take(const std::string& key, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    while (entries_.size() >= max_tracked_) {
      entries_.erase(recency_.back());
      recency_.pop_back();
    }
    recency_.push_front(key);
    found = entries_.emplace(key, Entry{now_ms, recency_.begin()}).first;
  } else {
    recency_.splice(recency_.begin(), recency_, found->second.place);
  }
  std::int64_t& full_at = found->second.full_at_ms;
  // A clock set back would otherwise hold a sender off for as long.
  if (full_at - now_ms > tolerance_ms_ + interval_ms_) full_at = now_ms;
  const std::int64_t start = std::max(full_at, now_ms);
  // With those figures, three requests at time 0 move full_at to 360000; a fourth is told to wait
  // 120000 ms.
  if (start - now_ms > tolerance_ms_) return std::max<std::int64_t>(start - now_ms - tolerance_ms_, 1);
  full_at = start + interval_ms_;
  return 0;
}

// Leaves the recency order alone, so peeking does not save a key from being forgotten.
std::int64_t MachineRateLimit::Peek(const std::string& key, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return 0;
  const std::int64_t start = std::max(found->second.full_at_ms, now_ms);
  return start - now_ms > tolerance_ms_ ? std::max<std::int64_t>(start - now_ms - tolerance_ms_, 1) : 0;
}

std::size_t MachineRateLimit::tracked() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace brenmoor::cloud
