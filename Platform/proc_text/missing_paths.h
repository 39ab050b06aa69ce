#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Platform/runtime/runtime.h"

namespace brenmoor::platform::proc_text {

// Remembers files that were looked for and not there, so that a reader
// asked for them every second opens them only now and then: a machine
// without a cpufreq driver has none of its clock files, and trying each of
// them for every processor on every sample is most of what such a reader
// does. A remembered path is tried again after a while, so a driver loaded
// later is still noticed: after `skips` skipped asks, or, for a memo on a
// runtime, once `retry_after` has passed on its clock since the last try.
class MissingPaths {
 public:
  explicit MissingPaths(int skips = 30) : skips_(skips) {}
  MissingPaths(std::shared_ptr<Runtime> runtime, std::chrono::steady_clock::duration retry_after)
      : skips_(0), runtime_(std::move(runtime)), retry_after_(retry_after) {}

  // True when `path` is known to be missing and is not due for another try.
  bool Skip(const std::filesystem::path& path);
  // What the last try found.
  void Record(const std::filesystem::path& path, bool found);

 private:
  struct Miss {
    int skipped = 0;       // asks skipped since the last try
    SteadyTime tried{};    // time of the last try, on a runtime memo
  };

  const int skips_;
  const std::shared_ptr<Runtime> runtime_;  // null: counted skips
  const std::chrono::steady_clock::duration retry_after_{};
  std::mutex lock_;
  std::unordered_map<std::string, Miss> missing_;  // by path
};

// The memo of the readers of this process that share it: a missing path is
// tried again every 30 seconds.
MissingPaths& SharedMissingPaths();

}  // namespace brenmoor::platform::proc_text
