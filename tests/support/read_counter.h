#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "Platform/proc_text/proc_text.h"

namespace brenmoor::testing {

// Counts the files that the procfs and sysfs readers open while it lives,
// by path. One at a time: it takes the readers' process-wide observer.
class ReadCounter {
 public:
  ReadCounter() {
    platform::proc_text::ObserveReadsForTests([this](const std::filesystem::path& path) {
      std::lock_guard lock(mutex_);
      ++counts_[path.lexically_normal().string()];
    });
  }
  ~ReadCounter() { platform::proc_text::ObserveReadsForTests({}); }
  ReadCounter(const ReadCounter&) = delete;
  ReadCounter& operator=(const ReadCounter&) = delete;

  int Count(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    const auto found = counts_.find(path.lexically_normal().string());
    return found == counts_.end() ? 0 : found->second;
  }

  // Opens of every path that ends with `suffix` ("/topology/core_id").
  int CountEndingWith(std::string_view suffix) const {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [path, count] : counts_) {
      if (std::string_view(path).ends_with(suffix)) total += count;
    }
    return total;
  }

  void Reset() {
    std::lock_guard lock(mutex_);
    counts_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> counts_;
};

}  // namespace brenmoor::testing
