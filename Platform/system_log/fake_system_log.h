/*
 * A system log for tests: constructing it redirects GetSystemLog() here, and reports are kept in
 * order under a mutex until read or cleared.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Platform/system_log/system_log.h"

namespace brenmoor::platform {

// Records reports in memory and installs itself for its lifetime.
class FakeSystemLog final : public SystemLog {
 public:
  struct Entry {
    std::string source;
    SystemLogType type;
    std::string text;
  };

  FakeSystemLog() { SetSystemLogForTesting(this); }
  // Clears the override instead of restoring an earlier one, so keep only one instance alive at a
  // time.
  ~FakeSystemLog() override { SetSystemLogForTesting(nullptr); }

  void Report(std::string_view source, SystemLogType type, std::string_view text) override {
    std::lock_guard lock(mutex_);
    entries_.push_back({std::string(source), type, std::string(text)});
  }

  // Returns a copy, so a test can walk it while other threads still report.
  std::vector<Entry> Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace brenmoor::platform
