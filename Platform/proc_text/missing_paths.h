#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

namespace brenmoor::platform::proc_text {

// Remembers files that were looked for and not there, so that a reader
// asked for them every second opens them only now and then: a machine
// without a cpufreq driver has none of its clock files, and trying each of
// them for every processor on every sample is most of what such a reader
// does. A remembered path is skipped `skips` times, then tried again, so a
// driver loaded later is still noticed.
class MissingPaths {
 public:
  explicit MissingPaths(int skips = 30) : skips_(skips) {}

  // True when `path` is known to be missing and is not due for another try.
  bool Skip(const std::filesystem::path& path);
  // What the last try found.
  void Record(const std::filesystem::path& path, bool found);

 private:
  const int skips_;
  std::mutex lock_;
  std::unordered_map<std::string, int> skipped_;  // missing path -> skips since its last try
};

// The memo of the readers of this process that share it.
MissingPaths& SharedMissingPaths();

}  // namespace brenmoor::platform::proc_text
