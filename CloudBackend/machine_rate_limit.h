#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

// How often one sender may do one thing: one each `interval_ms` on average,
// up to `burst` at once after a quiet spell. A machine reports a rollup per
// usage state once an hour, and a few more on its first start or when
// something stands out, so a limit well above that only ever stops a client
// that floods. The same shape limits an address's reads and the signatures
// it sends.

namespace brenmoor::cloud {

class MachineRateLimit {
 public:
  MachineRateLimit(int per_hour, int burst, std::size_t max_tracked = 100000);

  // `count` in `period_ms`, up to `burst` at once.
  static MachineRateLimit Per(int count, std::int64_t period_ms, int burst, std::size_t max_tracked = 100000);

  MachineRateLimit(MachineRateLimit&& other) noexcept;

  // Counts one request of `key` at `now_ms` and returns 0 when it may be
  // served; otherwise counts nothing and returns the milliseconds until it
  // may (at least 1).
  std::int64_t Take(const std::string& key, std::int64_t now_ms);

  // The milliseconds until `key` may send again (0: now), counting nothing.
  std::int64_t Peek(const std::string& key, std::int64_t now_ms);

  std::size_t tracked();

 private:
  MachineRateLimit(std::int64_t interval_ms, int burst, std::size_t max_tracked, bool);

  struct Entry {
    std::int64_t full_at_ms;
    std::list<std::string>::iterator place;
  };

  const std::int64_t interval_ms_;   // the time one request's allowance takes to come back
  const std::int64_t tolerance_ms_;  // how far ahead of the average a burst may run
  const std::size_t max_tracked_;
  std::mutex mutex_;
  // Per key, when its allowance is whole again. When the table is full the
  // key used least recently is forgotten, one at a time: a key whose time
  // has passed is as good as one never seen, and one still held back has
  // been quiet longer than every other.
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> recency_;  // most recently used first
};

}  // namespace brenmoor::cloud
